#pragma once

// Feishu's long connection (Boost.Beast over OpenSSL) is a module of its own, loaded from
// beside the program when the first connection is made. Until then neither TLS library is in
// the process.

#include <memory>

#include "core/feishu_client/long_connection.h"
#include "core/modules.h"

namespace qm::feishu {

// What the module exports under kConnectionEntryName: a function returning this table.
struct ConnectionModuleApi {
    modules::TableHead head;
    std::unique_ptr<LongConnection::Engine> (*make_engine)(AppCredentials credentials,
                                                           LongConnection::EventHandler on_event,
                                                           LongConnection::Log log,
                                                           LongConnection::Options options);
};

// Bumped whenever the table or a type it passes changes: a module of another build is refused.
inline constexpr int kConnectionModuleVersion = 1;
inline constexpr const char* kConnectionEntryName = "qm_feishu_connection_module_api";

// The engine inside the module (long_connection.cpp).
std::unique_ptr<LongConnection::Engine> make_beast_engine(AppCredentials credentials,
                                                          LongConnection::EventHandler on_event,
                                                          LongConnection::Log log,
                                                          LongConnection::Options options);

// Loads the module on the first call (any thread) and returns its table. std::runtime_error
// with a message for the user when it is missing or from another build; a later call tries
// again.
const ConnectionModuleApi& connection_module();

}  // namespace qm::feishu
