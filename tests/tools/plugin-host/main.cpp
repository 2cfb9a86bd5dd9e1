// velk-plugin-host: loads a plugin library through the host core and sends it method calls
// on "com.velk.vpn/tunnel", one at a time, printing one JSON line per reply.
//   velk-plugin-host LIBRARY CALL...      CALL: METHOD or METHOD=JSON-ARGUMENTS
// Exit status: 0 when every call got a reply, 1 when loading or a call failed, 2 on usage.
#include "channel/method_codec.h"
#include "plugin_host/plugin_host.h"

#include <chrono>
#include <cstdio>
#include <future>
#include <nlohmann/json.hpp>
#include <string>

namespace {

using nlohmann::json;
using namespace velk::channel;

// Converts parsed JSON recursively into the codec's Value, so nested arrays and objects keep their
// shape.
Value toValue(const json& j) {
    if (j.is_boolean())
        return Value(j.get<bool>());
    if (j.is_number_integer())
        return Value(j.get<std::int64_t>());
    // Integers have to be taken out first because is_number() is true for them too: 3 goes out as
    // an int64, 3.0 as a double.
    if (j.is_number())
        return Value(j.get<double>());
    if (j.is_string())
        return Value(j.get<std::string>());
    if (j.is_array()) {
        List list;
        for (const auto& item : j)
            list.push_back(toValue(item));
        return Value(std::move(list));
    }
    if (j.is_object()) {
        Map map;
        for (const auto& [k, v] : j.items())
            map.emplace_back(Value(k), toValue(v));
        return Value(std::move(map));
    }
    // JSON null matches none of the tests above and becomes a default-constructed Value.
    return Value();
}

json toJson(const Value& v) {
    return std::visit(
        [](const auto& x) -> json {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return nullptr;
            } else if constexpr (std::is_same_v<T, List>) {
                json a = json::array();
                for (const auto& item : x)
                    a.push_back(toJson(item));
                return a;
            } else if constexpr (std::is_same_v<T, Map>) {
                json o = json::object();
                // JSON object keys must be strings, so a key of another type is written as its
                // JSON text: integer 7 becomes "7". If that equals another key's text, the later
                // entry wins.
                for (const auto& [k, value] : x)
                    o[k.template is<std::string>() ? *k.template get<std::string>()
                                                   : toJson(k).dump()] = toJson(value);
                return o;
            } else if constexpr (std::is_same_v<T, std::string>) {
                // Lenient on output too: the plugin's texts (logs) are not always UTF-8.
                return json(x);
            } else {
                return json(x);
            }
        },
        v.v);
}

int usage() {
    std::fputs("usage: velk-plugin-host LIBRARY CALL...  (CALL: METHOD or METHOD=JSON)\n", stderr);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3)
        return usage();
    auto host = velk::plugin_host::PluginHost::load(argv[1]);
    if (!host.ok()) {
        std::fprintf(stderr, "%s\n", host.error().c_str());
        return 1;
    }
    // Once set to 1 it stays so; a later successful call does not clear it.
    int status = 0;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        // Only the first '=' splits, so log="a=b" gives method log and the JSON string "a=b".
        // Without one, substr(0, npos) yields the whole argument and args stays
        // default-constructed.
        const auto eq = arg.find('=');
        const std::string method = arg.substr(0, eq);
        Value args;
        if (eq != std::string::npos) {
            // With exceptions off, bad JSON comes back as a discarded value. "METHOD=" with
            // nothing after it counts as bad JSON too, and ends the run with status 2 even if
            // earlier calls went through.
            const json parsed = json::parse(arg.substr(eq + 1), nullptr, false);
            if (parsed.is_discarded())
                return usage();
            args = toValue(parsed);
        }
        auto message = encodeMethodCall(method, args);
        if (!message.ok()) {
            std::fprintf(stderr, "%s: %s\n", method.c_str(), message.error().c_str());
            return 1;
        }
        // The callback holds a reference to this stack object, so the iteration must not end
        // before the reply has arrived.
        std::promise<velk::plugin_host::CallResult> promise;
        auto future = promise.get_future();
        host.value()->send(
            "com.velk.vpn/tunnel", message.value(),
            [&promise](velk::plugin_host::CallResult r) { promise.set_value(std::move(r)); });
        // "stats" is bounded by its HTTP time-outs; this only guards against a stuck plugin.
        if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            std::fprintf(stderr, "%s: no reply\n", method.c_str());
            std::fflush(stderr);
            // Leaving normally would destroy the promise that a late callback still refers to, and
            // would run the host's destructor while the plugin may be stuck. _Exit runs no
            // destructors.
            std::_Exit(1);
        }
        const auto result = future.get();
        // The chain decodes the envelope only after a Replied status; e stays in scope for the
        // branches below it.
        json line = {{"method", method}};
        if (result.status != velk::plugin_host::CallStatus::Replied) {
            line["reply"] = "none";
            status = 1;
        } else if (auto e = decodeEnvelope(result.reply); !e.ok()) {
            line["reply"] = "malformed";
            status = 1;
        } else if (e->kind == Envelope::Kind::Success) {
            line["reply"] = "success";
            line["value"] = toJson(e->result);
        } else if (e->kind == Envelope::Kind::Error) {
            // An error or not_implemented envelope is still a reply, so neither touches the exit
            // status.
            line["reply"] = "error";
            line["code"] = e->error.code;
            line["message"] = e->error.message ? json(*e->error.message) : json(nullptr);
        } else {
            line["reply"] = "not_implemented";
        }
        // Strings were copied without checking their encoding, and dump() would throw on invalid
        // UTF-8; the replace handler substitutes U+FFFD instead. Indent -1 keeps each reply on one
        // line.
        std::printf("%s\n", line.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
    }
    std::fflush(stdout);
    return status;
}
