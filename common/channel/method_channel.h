// The plugin's side of the registrar ABI in C++: a base for plugin objects the registrar
// owns, the one-shot reply of a method call, and the glue that installs a method handler
// for a channel. Nothing here lets an exception reach the C boundary.
#pragma once

#include "channel/method_codec.h"
#include "channel/registrar_abi.h"

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace velk::channel {

// What a registrar owns. Only the destructor is virtual.
class Plugin {
public:
    Plugin() = default;
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;
    virtual ~Plugin() = default;
};

// The reply of one method call; only the first reply is sent.
class MethodResult {
public:
    using Sink = std::function<void(const Bytes&)>;
    explicit MethodResult(Sink sink)
        : m_sink(std::move(sink)) {}

    // A reply the codec cannot write (a size over 4 GiB) goes out as an internal error.
    void success(const Value& result = {}) {
        auto bytes = encodeSuccess(result);
        if (!bytes.ok())
            return error("internal_error", bytes.error());
        send(bytes.value());
    }
    void error(std::string_view code, std::string_view message) {
        auto bytes = encodeError(code, message);
        if (!bytes.ok())
            bytes = encodeError("internal_error", "reply too large to encode");
        send(bytes.value());
    }
    void notImplemented() { send(encodeNotImplemented()); }
    bool replied() const { return m_replied; }

private:
    void send(const Bytes& bytes) {
        if (m_replied)
            return;
        m_replied = true;
        m_sink(bytes);
    }

    Sink m_sink;
    bool m_replied = false;
};

namespace detail {

// Decodes one message and hands it to `P::handleCall(const MethodCall&, MethodResult&)`.
template <typename P>
void dispatchMessage(void* handlerContext, const std::uint8_t* message, std::size_t size,
                     VelkReplyFunction reply, void* replyContext) {
    MethodResult result(
        [&](const Bytes& bytes) { reply(replyContext, bytes.data(), bytes.size()); });
    try {
        auto call = decodeMethodCall(std::span<const std::uint8_t>(message, size));
        // A message that is no method call cannot be answered by name: "not implemented".
        if (!call.ok())
            result.notImplemented();
        else
            static_cast<P*>(handlerContext)->handleCall(call.value(), result);
    } catch (const std::exception& e) {
        result.error("internal_error", e.what());
    } catch (...) {
        result.error("internal_error", "unknown failure");
    }
    if (!result.replied())
        result.notImplemented();
}

template <typename P>
void destroyPlugin(void* plugin) {
    delete static_cast<P*>(plugin);
}

} // namespace detail

// Creates the plugin, installs its handleCall as the handler of `channel` and hands the
// plugin to the registrar. Returns false (and keeps nothing) when the registrar is unusable.
template <typename P, typename Make>
bool registerPlugin(VelkPluginRegistrar* registrar, const char* channel, Make make) {
    static_assert(std::is_base_of_v<Plugin, P>);
    if (registrar == nullptr || registrar->structSize < sizeof(VelkPluginRegistrar) ||
        registrar->abiVersion != VELK_REGISTRAR_ABI_VERSION ||
        registrar->setMessageHandler == nullptr || registrar->adoptPlugin == nullptr)
        return false;
    try {
        std::unique_ptr<P> plugin = make();
        if (!plugin)
            return false;
        if (registrar->setMessageHandler(registrar->hostContext, channel,
                                         &detail::dispatchMessage<P>, plugin.get()) != 0)
            return false;
        registrar->adoptPlugin(registrar->hostContext, plugin.release(), &detail::destroyPlugin<P>);
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace velk::channel
