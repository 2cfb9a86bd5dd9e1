/*
 * Runs a plugin's registration function and then its message handlers on one thread, so the plugin
 * needs no locking between its own calls. Callers push messages into a queue guarded by m_mutex;
 * the call thread takes them out one by one, looks up the channel's handler, collects the reply in
 * a stack slot and passes the result to the sender's callback. Closing stops the loop, cancels
 * what is still queued and destroys the adopted plugins on that same thread. The library is
 * unloaded last, because handlers and destroy functions are code inside it.
 */
#include "plugin_host/plugin_host.h"

#include <cstring>
#include <exception>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace velk::plugin_host {

// An open library; unloaded with the object.
struct PluginHost::Library {
#ifdef _WIN32
    HMODULE handle = nullptr;
    ~Library() {
        if (handle != nullptr)
            FreeLibrary(handle);
    }
    VelkRegisterWithRegistrarFunction symbol(const std::string& name) const {
        FARPROC proc = GetProcAddress(handle, name.c_str());
        // Through the generic function pointer type, which casts to any other.
        return reinterpret_cast<VelkRegisterWithRegistrarFunction>(
            reinterpret_cast<void (*)()>(proc));
    }
#else
    void* handle = nullptr;
    ~Library() {
        if (handle != nullptr)
            dlclose(handle);
    }
    VelkRegisterWithRegistrarFunction symbol(const std::string& name) const {
        void* sym = dlsym(handle, name.c_str());
        VelkRegisterWithRegistrarFunction fn = nullptr;
        // dlsym returns an object pointer, so its bits are copied into the function pointer
        // instead of cast; that works only if both have the same size.
        static_assert(sizeof fn == sizeof sym);
        std::memcpy(&fn, &sym, sizeof fn);
        return fn;
    }
#endif
};

namespace {

#ifdef _WIN32
std::string lastErrorText() {
    return "error " + std::to_string(GetLastError());
}
#else
std::string lastErrorText() {
    // dlerror clears the pending error as it returns it, so the result is kept and tested instead
    // of asking twice.
    const char* e = dlerror();
    return e != nullptr ? e : "unknown error";
}
#endif

} // namespace

PluginHost::PluginHost() = default;

Result<std::unique_ptr<PluginHost>> PluginHost::load(const std::filesystem::path& library,
                                                     const std::string& exportName) {
    auto lib = std::make_unique<Library>();
#ifdef _WIN32
    // An absolute path is loaded with its dependencies searched only in its own folder and
    // System32, never the current folder or PATH. Test hosts may still pass a bare name.
    if (library.is_absolute())
        lib->handle =
            LoadLibraryExW(library.wstring().c_str(), nullptr,
                           LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    else
        lib->handle = LoadLibraryW(library.wstring().c_str());
#else
    // RTLD_NOW makes an unresolved symbol fail here instead of in the middle of a later call;
    // RTLD_LOCAL keeps the plugin's symbols from resolving those of other libraries.
    lib->handle = dlopen(library.string().c_str(), RTLD_NOW | RTLD_LOCAL);
#endif
    if (lib->handle == nullptr)
        return fail("cannot load " + library.string() + ": " + lastErrorText());
    const VelkRegisterWithRegistrarFunction fn = lib->symbol(exportName);
    // Returning here destroys `lib`, which unloads the library again.
    if (fn == nullptr)
        return fail("no " + exportName + " in " + library.string());
    std::unique_ptr<PluginHost> host(new PluginHost());
    // The host takes the library before the thread starts, so the code stays loaded for as long as
    // the thread may run it.
    host->m_library = std::move(lib);
    if (!host->start(fn))
        return fail("cannot start the plugin call thread");
    return host;
}

Result<std::unique_ptr<PluginHost>> PluginHost::fromFunction(VelkRegisterWithRegistrarFunction fn) {
    if (fn == nullptr)
        return fail("no registration function");
    std::unique_ptr<PluginHost> host(new PluginHost());
    if (!host->start(fn))
        return fail("cannot start the plugin call thread");
    return host;
}

// Returns once the registration function has finished, so handlers it installed are already
// visible to channels() and send() when the caller gets the host. False means the thread could not
// be created.
bool PluginHost::start(VelkRegisterWithRegistrarFunction fn) {
    std::promise<void> registered;
    auto done = registered.get_future();
    try {
        m_thread = std::thread([this, fn, p = std::move(registered)]() mutable { run(fn, p); });
    } catch (...) {
        return false;
    }
    done.wait();
    return true;
}

PluginHost::~PluginHost() {
    close();
    // Not joinable when start() failed to create the thread.
    if (m_thread.joinable())
        m_thread.join();
    m_library.reset();
}

void PluginHost::close() {
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
    }
    m_wake.notify_all();
}

bool PluginHost::send(std::string channel, std::vector<std::uint8_t> message,
                      ReplyCallback onReply) {
    {
        std::lock_guard lock(m_mutex);
        if (m_closed)
            return false;
        m_queue.push_back(Call{std::move(channel), std::move(message), std::move(onReply)});
    }
    m_wake.notify_one();
    return true;
}

// Leaves out the call being run, which is popped before its handler starts.
std::size_t PluginHost::queuedCalls() const {
    std::lock_guard lock(m_mutex);
    return m_queue.size();
}

std::vector<std::string> PluginHost::channels() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> names;
    for (const auto& [name, handler] : m_handlers)
        names.push_back(name);
    return names;
}

// Called by the plugin through the registrar. Exceptions become -1, since they must not cross the
// C boundary. Removing a channel that has no handler still returns 0, and a second handler for a
// channel replaces the first.
std::int32_t PluginHost::setMessageHandler(void* hostContext, const char* channel,
                                           VelkMessageHandler handler, void* context) {
    if (hostContext == nullptr || channel == nullptr)
        return -1;
    auto* host = static_cast<PluginHost*>(hostContext);
    try {
        std::lock_guard lock(host->m_mutex);
        if (handler == nullptr)
            host->m_handlers.erase(channel);
        else
            host->m_handlers[channel] = Handler{handler, context};
        return 0;
    } catch (...) {
        return -1;
    }
}

void PluginHost::adoptPlugin(void* hostContext, void* plugin, VelkDestroyFunction destroy) {
    if (hostContext == nullptr || plugin == nullptr || destroy == nullptr)
        return;
    auto* host = static_cast<PluginHost*>(hostContext);
    try {
        // No lock: m_owned belongs to the call thread, so plugins must be adopted from there.
        host->m_owned.push_back(Owned{plugin, destroy});
    } catch (...) {
        destroy(plugin); // cannot keep it, so it must not leak
    }
}

namespace {

struct ReplySlot {
    bool replied = false;
    std::vector<std::uint8_t> bytes;
};

void receiveReply(void* context, const std::uint8_t* data, std::size_t size) {
    auto* slot = static_cast<ReplySlot*>(context);
    if (slot == nullptr || slot->replied)
        return;
    // Set before the copy, so if the copy runs out of memory the call still counts as replied,
    // with an empty reply.
    slot->replied = true;
    try {
        if (size > 0 && data != nullptr)
            slot->bytes.assign(data, data + size);
    } catch (...) {
        slot->bytes.clear();
    }
}

void deliver(const ReplyCallback& onReply, CallResult result) {
    if (!onReply)
        return;
    try {
        onReply(std::move(result));
    } catch (...) {
        // A failing receiver must not end the call thread.
    }
}

} // namespace

CallResult PluginHost::runCall(Call& call) {
    Handler handler;
    {
        // The handler is copied out and called without the lock, so it can itself install or
        // remove handlers, and other threads can keep sending while it runs.
        std::lock_guard lock(m_mutex);
        const auto it = m_handlers.find(call.channel);
        if (it != m_handlers.end())
            handler = it->second;
    }
    CallResult result;
    if (handler.fn == nullptr) {
        result.status = CallStatus::NoHandler;
    } else {
        ReplySlot slot;
        handler.fn(handler.context, call.message.data(), call.message.size(), &receiveReply, &slot);
        result.status = slot.replied ? CallStatus::Replied : CallStatus::NoReply;
        result.reply = std::move(slot.bytes);
    }
    return result;
}

void PluginHost::run(VelkRegisterWithRegistrarFunction fn, std::promise<void>& registered) {
    VelkPluginRegistrar registrar{};
    registrar.structSize = sizeof registrar;
    registrar.abiVersion = VELK_REGISTRAR_ABI_VERSION;
    registrar.hostContext = this;
    registrar.setMessageHandler = &PluginHost::setMessageHandler;
    registrar.adoptPlugin = &PluginHost::adoptPlugin;
    try {
        fn(&registrar);
    } catch (...) {
        // A C export must not throw; if one does, the host goes on without its handlers.
    }
    // Reached even when the export threw; otherwise start() would wait forever, as the promise
    // lives as long as this thread's function.
    registered.set_value();

    for (;;) {
        Call call;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_closed || !m_queue.empty(); });
            // Checked before the queue, so closing wins: with three calls waiting, none of them
            // runs and all three are cancelled below.
            if (m_closed)
                break;
            call = std::move(m_queue.front());
            m_queue.pop_front();
            // Set under the same lock as the pop, so a caller that sees the queue empty does not
            // then miss a call that is still running.
            m_inFlight.store(true);
        }
        CallResult result = runCall(call);
        // The call is over once the handler has returned; the receiver may send the next.
        m_inFlight.store(false);
        deliver(call.onReply, std::move(result));
    }

    std::deque<Call> cancelled;
    {
        // send() refuses once m_closed is set, so this one swap takes everything. The callbacks
        // run after the lock is released and may therefore call the host's locking methods.
        std::lock_guard lock(m_mutex);
        cancelled.swap(m_queue);
    }
    for (auto& call : cancelled)
        deliver(call.onReply, CallResult{CallStatus::Cancelled, {}});
    destroyPlugins();
}

// Handlers go first, so no channel points at a plugin that is being destroyed. Plugins adopted as
// A, B, C are destroyed as C, B, A.
void PluginHost::destroyPlugins() {
    {
        std::lock_guard lock(m_mutex);
        m_handlers.clear();
    }
    // Last adopted first, like members of one object.
    while (!m_owned.empty()) {
        const Owned owned = m_owned.back();
        m_owned.pop_back();
        owned.destroy(owned.object);
    }
}

} // namespace velk::plugin_host
