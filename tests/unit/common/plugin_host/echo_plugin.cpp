// A minimal plugin library for the host tests: the channel "test/echo" answers with the
// message's bytes reversed; "count" answers how many calls this plugin object has seen.
#include "channel/registrar_abi.h"

#include <string>
#include <vector>

namespace {

struct Echo {
    int calls = 0;
};

void handle(void* context, const std::uint8_t* message, std::size_t size, VelkReplyFunction reply,
            void* replyContext) {
    auto* echo = static_cast<Echo*>(context);
    ++echo->calls;
    const std::string text(reinterpret_cast<const char*>(message), size);
    if (text == "count") {
        const std::string n = std::to_string(echo->calls);
        reply(replyContext, reinterpret_cast<const std::uint8_t*>(n.data()), n.size());
        return;
    }
    std::vector<std::uint8_t> reversed(message, message + size);
    for (std::size_t i = 0; i < reversed.size() / 2; ++i)
        std::swap(reversed[i], reversed[reversed.size() - 1 - i]);
    reply(replyContext, reversed.data(), reversed.size());
}

} // namespace

extern "C" VELK_PLUGIN_EXPORT void
VelkTunnelWindowsRegisterWithRegistrar(VelkPluginRegistrar* registrar) {
    if (registrar == nullptr || registrar->structSize < sizeof(VelkPluginRegistrar))
        return;
    auto* echo = new Echo();
    registrar->setMessageHandler(registrar->hostContext, "test/echo", &handle, echo);
    registrar->adoptPlugin(registrar->hostContext, echo,
                           [](void* p) { delete static_cast<Echo*>(p); });
}
