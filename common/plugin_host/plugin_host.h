// Loads a plugin library, registers it and runs its channel calls one at a time on one
// dedicated thread, in the order they were sent. Qt-free: the app wraps it for its event
// loop; test hosts use it as is.
#pragma once

#include "base/result.h"
#include "channel/registrar_abi.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velk::plugin_host {

inline constexpr const char* kRegisterExport = "VelkTunnelWindowsRegisterWithRegistrar";

enum class CallStatus {
    Replied,   // the handler replied (an empty reply is "not implemented")
    NoHandler, // nothing handles the channel
    NoReply,   // the handler returned without replying
    Cancelled, // the host closed before the call ran
};

struct CallResult {
    CallStatus status = CallStatus::Cancelled;
    std::vector<std::uint8_t> reply;
};

// Runs on the call thread. Must not call back into the host's destructor.
using ReplyCallback = std::function<void(CallResult)>;

class PluginHost {
public:
    // Loads `library` and calls its registration export on the call thread.
    static Result<std::unique_ptr<PluginHost>>
    load(const std::filesystem::path& library, const std::string& exportName = kRegisterExport);
    // The same with a registration function of this process.
    static Result<std::unique_ptr<PluginHost>> fromFunction(VelkRegisterWithRegistrarFunction fn);

    PluginHost(const PluginHost&) = delete;
    PluginHost& operator=(const PluginHost&) = delete;
    // Closes, lets the call in flight finish, destroys the plugins on the call thread and
    // unloads the library.
    ~PluginHost();

    // Queues one message; false (and no callback) once the host is closed.
    bool send(std::string channel, std::vector<std::uint8_t> message, ReplyCallback onReply);

    // Stops accepting calls; calls still queued are delivered as Cancelled. Does not wait.
    void close();

    bool callInFlight() const { return m_inFlight.load(); }
    std::size_t queuedCalls() const;
    // Channels with a handler (read on the caller's thread; handlers change only on the
    // call thread, under the lock).
    std::vector<std::string> channels() const;

private:
    struct Library;
    struct Call {
        std::string channel;
        std::vector<std::uint8_t> message;
        ReplyCallback onReply;
    };
    struct Handler {
        VelkMessageHandler fn = nullptr;
        void* context = nullptr;
    };
    struct Owned {
        void* object = nullptr;
        VelkDestroyFunction destroy = nullptr;
    };

    PluginHost();
    bool start(VelkRegisterWithRegistrarFunction fn);
    void run(VelkRegisterWithRegistrarFunction fn, std::promise<void>& registered);
    CallResult runCall(Call& call);
    void destroyPlugins();

    static std::int32_t setMessageHandler(void* host, const char* channel,
                                          VelkMessageHandler handler, void* context);
    static void adoptPlugin(void* host, void* plugin, VelkDestroyFunction destroy);

    std::unique_ptr<Library> m_library; // released after the thread has ended
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Call> m_queue;
    bool m_closed = false;
    std::map<std::string, Handler> m_handlers;
    std::vector<Owned> m_owned; // touched on the call thread only
    std::atomic<bool> m_inFlight{false};
    std::thread m_thread;
};

} // namespace velk::plugin_host
