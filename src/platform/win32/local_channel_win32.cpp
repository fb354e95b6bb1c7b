/*
 * Carries a local channel over Windows named pipes. A listener creates owner-only pipe instances
 * under \\.\pipe\<name> and hands each connected instance to a PipeConnection, while connect_local
 * opens an existing instance as a client. Both sides use overlapped I/O so that every read, write
 * and accept keeps to a deadline: finish waits on the operation's event and cancels it on timeout
 * or wake. PipeListener keeps one waiting instance in pipe_, and a connect left pending by a
 * timed-out accept carries over to the next call. interrupt sets a manual-reset event that is
 * never reset, so it makes the current accept and every later one return null.
 */
#include "platform/local_channel.h"

// windows.h before sddl.h, which needs its declarations.
#include <windows.h>

#include <sddl.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "platform/common/bounded_line.h"
#include "platform/win32/win32_util.h"

namespace qm::platform {
namespace {

using Clock = std::chrono::steady_clock;
using win32::UniqueHandle;

constexpr DWORD PIPE_BUFFER_BYTES = 4096;

// Throws a runtime_error with the system's text for `error` appended to `what`.
[[noreturn]] void fail(const std::string& what, DWORD error) {
    throw std::runtime_error(what + ": " + win32::system_message(error));
}

// The name is checked before the path is built, so "qm" becomes \\.\pipe\qm.
std::wstring pipe_path(const std::string& name) {
    common::check_endpoint_name(name);
    return L"\\\\.\\pipe\\" + win32::widen(name);
}

// Full access for this user's account, nobody else (the system's default also lets everyone
// read).
class OwnerOnly {
  public:
    // Reads the user SID from the process token and builds the SDDL string "D:P(A;;GA;;;<sid>)", a
    // protected access list granting generic-all to that SID alone. It converts that string into
    // descriptor_ and throws if any step fails.
    OwnerOnly() {
        HANDLE raw = nullptr;
        if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) {
            fail("cannot read this process's account", ::GetLastError());
        }
        const UniqueHandle token(raw);
        DWORD size = 0;
        ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
        // The first GetTokenInformation call only reports the needed size; if it fails, size stays
        // 0, and the check below catches that.
        std::vector<unsigned char> user(size);
        wchar_t* sid = nullptr;
        if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, user.data(), size, &size) ||
            !::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid)) {
            fail("cannot read this process's account", ::GetLastError());
        }
        const std::wstring sddl = L"D:P(A;;GA;;;" + std::wstring(sid) + L")";
        ::LocalFree(sid);
        if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                    &descriptor_, nullptr)) {
            fail("cannot describe the pipe's access", ::GetLastError());
        }
        // attributes_ points at descriptor_, which this object frees; copying is deleted so the
        // descriptor is freed only once.
        attributes_.nLength = sizeof attributes_;
        attributes_.lpSecurityDescriptor = descriptor_;
        attributes_.bInheritHandle = FALSE;
    }
    ~OwnerOnly() { ::LocalFree(descriptor_); }
    OwnerOnly(const OwnerOnly&) = delete;
    OwnerOnly& operator=(const OwnerOnly&) = delete;

    // Valid only while this object lives; every pipe instance the listener creates is given it.
    SECURITY_ATTRIBUTES* get() { return &attributes_; }

  private:
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
    SECURITY_ATTRIBUTES attributes_{};
};

// One overlapped operation on `handle`, waited for up to `deadline` (or until `wake` is set).
// The operation is cancelled and finished before this returns, so `overlapped` may go.
// The byte count when it completed, or nothing with the reason in `error`.
bool finish(HANDLE handle, OVERLAPPED& overlapped, BOOL started, Clock::time_point deadline,
            HANDLE wake, DWORD& transferred, DWORD& error) {
    // A false `started` means GetLastError still holds the ReadFile or WriteFile error; anything
    // other than "pending" fails at once.
    if (!started && ::GetLastError() != ERROR_IO_PENDING) {
        error = ::GetLastError();
        return false;
    }
    const HANDLE events[2] = {overlapped.hEvent, wake};
    // With no wake event, only the operation's event is waited on.
    const DWORD waited = ::WaitForMultipleObjects(
        wake != nullptr ? 2 : 1, events, FALSE, static_cast<DWORD>(common::remaining_ms(deadline)));
    // A timeout, a wake or a failed wait cancels the operation. The blocking GetOverlappedResult
    // then waits for the cancel to land, so `overlapped` is no longer in use on return.
    if (waited != WAIT_OBJECT_0) {
        ::CancelIoEx(handle, &overlapped);
    }
    if (::GetOverlappedResult(handle, &overlapped, &transferred, TRUE)) {
        return true;
    }
    error = ::GetLastError();
    // An operation cancelled because the deadline passed is reported as WAIT_TIMEOUT, so callers
    // can tell a timeout apart from other aborts.
    if (error == ERROR_OPERATION_ABORTED) {
        error = waited == WAIT_TIMEOUT ? WAIT_TIMEOUT : ERROR_OPERATION_ABORTED;
    }
    return false;
}

class PipeConnection final : public LocalConnection {
  public:
    // A manual-reset event shared by this connection's reads and writes, reset before each
    // operation.
    explicit PipeConnection(UniqueHandle pipe)
        : pipe_(std::move(pipe)), event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
        if (!event_) {
            fail("cannot make an event", ::GetLastError());
        }
    }

    // Returns a line already buffered in line_ if there is one. Otherwise it reads as many bytes
    // as line_.room allows for max_bytes and the 256-byte chunk, appends them and loops. One
    // deadline covers every read of the call.
    LineResult read_line(std::size_t max_bytes, std::chrono::milliseconds timeout) override {
        const Clock::time_point deadline = Clock::now() + timeout;
        for (;;) {
            if (auto result = line_.take(max_bytes)) {
                return *std::move(result);
            }
            char chunk[256];
            const DWORD wanted = static_cast<DWORD>(line_.room(max_bytes, sizeof chunk));
            OVERLAPPED overlapped{};
            overlapped.hEvent = event_.get();
            ::ResetEvent(event_.get());
            DWORD got = 0;
            DWORD error = 0;
            const BOOL started = ::ReadFile(pipe_.get(), chunk, wanted, nullptr, &overlapped);
            if (!finish(pipe_.get(), overlapped, started, deadline, nullptr, got, error)) {
                // A timeout maps to timed_out; any other failure, such as a broken pipe, maps to
                // closed.
                return {error == WAIT_TIMEOUT ? LineRead::timed_out : LineRead::closed, {}};
            }
            // A read that completes with zero bytes is treated as the peer having closed.
            if (got == 0) {
                return {LineRead::closed, {}};
            }
            line_.append(chunk, got);
        }
    }

    // Writes in pieces of at most 1 MiB (1 << 20), dropping what each write took, under one
    // deadline. False on failure, timeout or a zero-byte write, when part of `data` may already
    // have been sent.
    bool write(std::string_view data, std::chrono::milliseconds timeout) override {
        const Clock::time_point deadline = Clock::now() + timeout;
        while (!data.empty()) {
            OVERLAPPED overlapped{};
            overlapped.hEvent = event_.get();
            ::ResetEvent(event_.get());
            DWORD written = 0;
            DWORD error = 0;
            const DWORD size = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1 << 20));
            const BOOL started = ::WriteFile(pipe_.get(), data.data(), size, nullptr, &overlapped);
            if (!finish(pipe_.get(), overlapped, started, deadline, nullptr, written, error) ||
                written == 0) {
                return false;
            }
            data.remove_prefix(written);
        }
        return true;
    }

  private:
    UniqueHandle pipe_;
    UniqueHandle event_;
    common::BoundedLine line_;
};

class PipeListener final : public LocalListener {
  public:
    explicit PipeListener(std::wstring path)
        : path_(std::move(path)),
          connected_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
          wake_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
        if (!connected_ || !wake_) {
            fail("cannot make an event", ::GetLastError());
        }
        // The first instance: when another process already owns this name, it is not ours.
        pipe_ = make_instance(FILE_FLAG_FIRST_PIPE_INSTANCE);
    }

    // A pending connect still uses overlapped_ and connected_, so it is cancelled and waited for
    // before the members are destroyed.
    ~PipeListener() override {
        if (pending_) {
            ::CancelIoEx(pipe_.get(), &overlapped_);
            DWORD ignored = 0;
            ::GetOverlappedResult(pipe_.get(), &overlapped_, &ignored, TRUE);
        }
    }

    std::unique_ptr<LocalConnection> accept(std::chrono::milliseconds timeout) override {
        const Clock::time_point deadline = Clock::now() + timeout;
        if (::WaitForSingleObject(wake_.get(), 0) == WAIT_OBJECT_0) {
            return nullptr;
        }
        if (!pending_) {
            overlapped_ = OVERLAPPED{};
            overlapped_.hEvent = connected_.get();
            ::ResetEvent(connected_.get());
            // A connect that succeeds at once hands the instance over right away.
            if (::ConnectNamedPipe(pipe_.get(), &overlapped_)) {
                return take();
            }
            const DWORD error = ::GetLastError();
            // A client that connected between the instance's creation and this call gives this
            // error, with the event left unsignalled, yet the pipe is connected.
            if (error == ERROR_PIPE_CONNECTED) {
                return take();
            }
            if (error != ERROR_IO_PENDING) {
                // The client left between its connect and ours: start over with a new instance.
                pipe_ = make_instance(0);
                return nullptr;
            }
            pending_ = true;
        }
        // A connect still waiting from an earlier call stays pending; only its end counts.
        const HANDLE events[2] = {wake_.get(), connected_.get()};
        // wake_ comes first, so an interrupt wins when both events are set. A timeout leaves
        // pending_ set, and the next call waits on the same connect.
        if (::WaitForMultipleObjects(2, events, FALSE,
                                     static_cast<DWORD>(common::remaining_ms(deadline))) !=
            WAIT_OBJECT_0 + 1) {
            return nullptr;
        }
        pending_ = false;
        DWORD ignored = 0;
        // A connect that ended in failure gives up its instance for a fresh one.
        if (!::GetOverlappedResult(pipe_.get(), &overlapped_, &ignored, FALSE)) {
            pipe_ = make_instance(0);
            return nullptr;
        }
        return take();
    }

    void interrupt() override { ::SetEvent(wake_.get()); }

  private:
    // Only the constructor passes FILE_FLAG_FIRST_PIPE_INSTANCE, so a name already in use makes
    // construction throw; later instances pass 0. Instances are byte-mode with 4096-byte buffers
    // and refuse remote clients.
    UniqueHandle make_instance(DWORD first) {
        HANDLE pipe = ::CreateNamedPipeW(
            path_.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | first,
            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
            PIPE_UNLIMITED_INSTANCES, PIPE_BUFFER_BYTES, PIPE_BUFFER_BYTES, 0, access_.get());
        if (pipe == INVALID_HANDLE_VALUE) {
            fail("cannot listen on " + win32::narrow(path_), ::GetLastError());
        }
        return UniqueHandle(pipe);
    }

    // The connected instance goes to the caller; a new one waits for the next client.
    std::unique_ptr<LocalConnection> take() {
        // The replacement is made before the swap, so a throw here leaves the connected instance
        // in pipe_.
        UniqueHandle next = make_instance(0);
        std::swap(next, pipe_);
        return std::make_unique<PipeConnection>(std::move(next));
    }

    std::wstring path_;
    // Initialized before the constructor body, which hands it to the first instance.
    OwnerOnly access_;
    UniqueHandle connected_;
    UniqueHandle wake_;
    UniqueHandle pipe_;
    OVERLAPPED overlapped_{};
    // True while a connect started by accept has not yet been seen to finish.
    bool pending_ = false;
};

}  // namespace

// Construction creates the first instance, so a failure to listen throws here.
std::unique_ptr<LocalListener> listen_local(const std::string& name) {
    return std::make_unique<PipeListener>(pipe_path(name));
}

// Retries while every instance is busy, waiting at least 1 ms and at most 100 ms per round until
// the deadline. With 250 ms left the wait is 100 ms; once the deadline passes, null is returned.
// Any other error, such as no listener, returns null at once.
std::unique_ptr<LocalConnection> connect_local(const std::string& name,
                                               std::chrono::milliseconds timeout) {
    const std::wstring path = pipe_path(name);
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        // Opened overlapped, so the PipeConnection's deadlines apply to the client side too.
        HANDLE pipe = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        if (pipe != INVALID_HANDLE_VALUE) {
            return std::make_unique<PipeConnection>(UniqueHandle(pipe));
        }
        // Every instance is taken for the moment: wait for one, as long as time is left.
        if (::GetLastError() != ERROR_PIPE_BUSY || Clock::now() >= deadline) {
            return nullptr;
        }
        ::WaitNamedPipeW(
            path.c_str(),
            std::max<DWORD>(
                1, std::min<DWORD>(100, static_cast<DWORD>(common::remaining_ms(deadline)))));
    }
}

}  // namespace qm::platform
