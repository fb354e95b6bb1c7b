#pragma once

// Outgoing frames of one WebSocket. Beast allows a single write at a time, so frames wait in a
// queue that one writer drains. `Connection` holds `ws` (a Beast WebSocket stream) and the
// members of FrameQueue.

#include <deque>
#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qm::feishu {

struct FrameQueue {
    std::deque<std::string> outbox;
    bool writing = false;
    bool open = true;  // false once the connection is gone: nothing more is queued
};

template <class Connection>
boost::asio::awaitable<void> write_queued(std::shared_ptr<Connection> connection) {
    while (connection->open && !connection->outbox.empty()) {
        const std::string bytes = std::move(connection->outbox.front());
        connection->outbox.pop_front();
        auto [error, written] = co_await connection->ws.async_write(
            boost::asio::buffer(bytes), boost::asio::as_tuple(boost::asio::use_awaitable));
        if (error)
            break;  // the reader sees the broken connection
    }
    connection->writing = false;
}

// Call on the connection's executor only.
template <class Connection>
void queue_frame(const std::shared_ptr<Connection>& connection, std::string bytes) {
    if (!connection->open)
        return;
    connection->outbox.push_back(std::move(bytes));
    if (!connection->writing) {
        connection->writing = true;
        boost::asio::co_spawn(connection->ws.get_executor(), write_queued(connection),
                              boost::asio::detached);
    }
}

}  // namespace qm::feishu
