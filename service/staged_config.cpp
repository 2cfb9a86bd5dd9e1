#include "staged_config.h"

#include <array>
#include <cmath>
#include <cstdio>

namespace velk::service {

using nlohmann::json;

namespace {

constexpr std::array kAllowedTopLevel = {"log",       "dns",   "inbounds",
                                         "outbounds", "route", "experimental"};

constexpr std::array kAllowedOutbounds = {
    "vless",  "vmess",    "trojan",    "shadowsocks", "shadowtls", "socks",
    "http",   "hysteria", "hysteria2", "tuic",        "wireguard", "anytls",
    "direct", "block",    "dns",       "selector",    "urltest"};

template <std::size_t N>
bool contains(const std::array<const char*, N>& set, std::string_view value) {
    for (const char* item : set)
        if (value == item)
            return true;
    return false;
}

bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string asciiLower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool deniedKey(std::string_view folded) {
    return contains(kDeniedKeys, folded) || (folded.size() >= 5 && endsWith(folded, "_path")) ||
           (folded.size() >= 10 && endsWith(folded, "_directory"));
}

// Counts bracket depth outside strings; exact for valid JSON, and invalid JSON is refused
// by the parser anyway.
bool nestedTooDeep(std::string_view bytes) {
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : bytes) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            if (++depth > kMaxNesting)
                return true;
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return false;
}

Result<json> parseObject(std::string_view bytes) {
    // The parser takes a NUL byte for the end of input and would ignore what follows; valid
    // JSON never holds a raw one.
    if (const auto nul = bytes.find('\0'); nul != std::string_view::npos)
        return fail("NUL byte at offset " + std::to_string(nul));
    if (nestedTooDeep(bytes))
        return fail("document nested deeper than " + std::to_string(kMaxNesting) + " levels");
    json doc;
    try {
        doc = json::parse(bytes.begin(), bytes.end());
    } catch (const json::exception& e) {
        return fail(std::string(e.what()));
    }
    if (!doc.is_object())
        return fail(std::string("document is not a JSON object"));
    return doc;
}

// Numbers are doubles for the engine's reader: an integral double within 2^53 is written as
// an integer ("443", never "443.0"); integers the parser read exactly stay exact.
void normaliseNumbers(json& value) {
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) <= 9007199254740992.0)
            value = static_cast<std::int64_t>(d);
        return;
    }
    if (value.is_structured())
        for (auto& child : value)
            normaliseNumbers(child);
}

std::string serialise(const json& doc) {
    return doc.dump(-1, ' ', false, json::error_handler_t::strict);
}

std::string typeOf(const json& element) {
    const auto it = element.find("type");
    return it != element.end() && it->is_string() ? it->get<std::string>() : std::string();
}

} // namespace

bool hasNonAscii(std::string_view key) {
    for (char c : key)
        if (static_cast<unsigned char>(c) >= 0x80)
            return true;
    return false;
}

std::string foldKey(std::string_view key) {
    std::string out;
    out.reserve(key.size());
    for (std::size_t i = 0; i < key.size(); ++i) {
        const auto c = static_cast<unsigned char>(key[i]);
        if (c >= 'A' && c <= 'Z') {
            out += static_cast<char>(c - 'A' + 'a');
        } else if (c == 0xC5 && i + 1 < key.size() &&
                   static_cast<unsigned char>(key[i + 1]) == 0xBF) {
            out += 's'; // U+017F LATIN SMALL LETTER LONG S folds to s
            i += 1;
        } else if (c == 0xE2 && i + 2 < key.size() &&
                   static_cast<unsigned char>(key[i + 1]) == 0x84 &&
                   static_cast<unsigned char>(key[i + 2]) == 0xAA) {
            out += 'k'; // U+212A KELVIN SIGN folds to k
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string quote(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        const auto c = static_cast<unsigned char>(ch);
        // C1 controls (U+0080..U+009F) are two bytes in UTF-8: C2 80..C2 9F.
        if (c == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                char buf[7];
                std::snprintf(buf, sizeof buf, "\\u%04x", next);
                out += buf;
                ++i;
                continue;
            }
        }
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\a':
            out += "\\a";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\v':
            out += "\\v";
            break;
        default:
            if (c < 0x20 || c == 0x7F) {
                char buf[5];
                std::snprintf(buf, sizeof buf, "\\x%02x", c);
                out += buf;
            } else {
                out += ch;
            }
        }
    }
    out += '"';
    return out;
}

Result<void> scan(const json& value) {
    if (value.is_object()) {
        for (const auto& [key, child] : value.items()) {
            // No engine option name has a non-ASCII character, and which of them the engine's
            // decoder folds onto ASCII letters is its business: none reaches it.
            if (hasNonAscii(key))
                return fail("non-ASCII config key " + quote(key));
            if (deniedKey(foldKey(key)))
                return fail("denied config key " + quote(key));
            if (auto r = scan(child); !r)
                return r;
        }
    } else if (value.is_array()) {
        for (const auto& child : value)
            if (auto r = scan(child); !r)
                return r;
    }
    return {};
}

namespace {

// The members of `object` whose key the engine reads as `name`.
template <typename F>
void forEachFolded(const json& object, std::string_view name, F&& visit) {
    if (!object.is_object())
        return;
    for (const auto& [key, value] : object.items())
        if (foldKey(key) == name)
            visit(value);
}

bool hasFoldedKey(const json& object, std::string_view name) {
    bool found = false;
    forEachFolded(object, name, [&](const json&) { found = true; });
    return found;
}

// Options named plainly "path" that make the engine (running as the service) open a file
// the user chose: a hosts file on a DNS server (a UNC path authenticates the machine account
// to a remote host), and the geoip/geosite databases (older engines download to them).
// "path" stays allowed elsewhere: transports carry a URL path there.
Result<void> checkEnginePathOptions(const json& doc) {
    bool dnsPath = false;
    if (const auto dns = doc.find("dns"); dns != doc.end())
        forEachFolded(*dns, "servers", [&](const json& servers) {
            if (servers.is_array())
                for (const auto& server : servers)
                    dnsPath = dnsPath || hasFoldedKey(server, "path");
        });
    if (dnsPath)
        return fail(std::string("dns.servers[].path not allowed"));
    if (const auto route = doc.find("route"); route != doc.end()) {
        for (const char* database : {"geoip", "geosite"}) {
            bool refused = false;
            forEachFolded(*route, database, [&](const json& options) {
                refused = refused || hasFoldedKey(options, "path");
            });
            if (refused)
                return fail("route." + std::string(database) + ".path not allowed");
        }
    }
    return {};
}

// The rules on a parsed document; its numbers are normalised when it passes.
Result<void> checkDocument(json& doc) {
    for (const auto& [key, _] : doc.items())
        if (!contains(kAllowedTopLevel, key))
            return fail("disallowed top-level key " + quote(key));

    // The engine matches keys without regard to case, so "Output" is "output" to it.
    if (const auto log = doc.find("log"); log != doc.end() && log->is_object())
        for (const auto& [key, _] : log->items())
            if (foldKey(key) == "output")
                return fail(std::string("log.output not allowed"));

    if (const auto exp = doc.find("experimental"); exp != doc.end() && exp->is_object()) {
        for (const auto& [key, _] : exp->items())
            if (key != "clash_api")
                return fail("experimental." + key + " not allowed");
        if (const auto api = exp->find("clash_api"); api != exp->end() && api->is_object()) {
            for (const auto& [key, value] : api->items()) {
                if (foldKey(key) != "external_controller" || !value.is_string())
                    continue;
                const auto& address = value.get_ref<const std::string&>();
                if (address.rfind("127.0.0.1:", 0) != 0 && address.rfind("[::1]:", 0) != 0)
                    return fail(std::string("clash_api.external_controller must be loopback"));
            }
        }
    }

    if (const auto inbounds = doc.find("inbounds"); inbounds != doc.end() && inbounds->is_array()) {
        for (const auto& inbound : *inbounds) {
            if (!inbound.is_object())
                return fail(std::string("malformed inbound"));
            const std::string type = typeOf(inbound);
            if (type != "tun")
                return fail("inbound type " + quote(type) + " not allowed (only tun)");
        }
    }

    if (const auto outbounds = doc.find("outbounds");
        outbounds != doc.end() && outbounds->is_array()) {
        for (const auto& outbound : *outbounds) {
            if (!outbound.is_object())
                return fail(std::string("malformed outbound"));
            const std::string type = typeOf(outbound);
            if (!contains(kAllowedOutbounds, asciiLower(type)))
                return fail("outbound type " + quote(type) + " not allowed");
            // A shadowsocks plugin's options name files the engine opens ("cert=" of
            // v2ray-plugin, a UNC path too); the client never emits a plugin.
            for (const char* option : {"plugin", "plugin_opts"})
                if (hasFoldedKey(outbound, option))
                    return fail("outbounds[]." + std::string(option) + " not allowed");
        }
    }

    if (auto r = checkEnginePathOptions(doc); !r)
        return r;

    if (auto r = scan(doc); !r)
        return fail(r.error());

    normaliseNumbers(doc);
    return {};
}

void clampLog(json& doc) {
    json log = json::object();
    if (const auto it = doc.find("log"); it != doc.end() && it->is_object())
        log = *it;
    // Case variants would reach the engine's decoder as the same field: only ours remain.
    for (auto it = log.begin(); it != log.end();) {
        const std::string folded = foldKey(it.key());
        if (folded == "level" || folded == "disabled")
            it = log.erase(it);
        else
            ++it;
    }
    log["level"] = "warn";
    log["disabled"] = false;
    doc["log"] = std::move(log);
}

} // namespace

Result<std::string> validateConfig(std::string_view bytes) {
    auto parsed = parseObject(bytes);
    if (!parsed)
        return fail("parse staging: " + parsed.error());
    if (auto r = checkDocument(*parsed); !r)
        return fail(r.error());
    return serialise(*parsed);
}

Result<std::string> clampLogLevel(std::string_view bytes) {
    auto parsed = parseObject(bytes);
    if (!parsed)
        return fail("clamp log level: " + parsed.error());
    clampLog(*parsed);
    return serialise(*parsed);
}

Result<void> validateAndPromote(const Path& staging, const Path& config,
                                const std::optional<std::string>& owner) {
    auto staged = StagedFile::open(staging, owner);
    if (!staged)
        return fail("read staging: " + staged.error());
    auto bytes = (*staged)->readAll();
    if (!bytes)
        return fail("read staging: " + bytes.error());
    // One parse: the checked tree is the one clamped and written.
    auto parsed = parseObject(*bytes);
    if (!parsed)
        return fail("parse staging: " + parsed.error());
    if (auto r = checkDocument(*parsed); !r)
        return fail(r.error());
    clampLog(*parsed);
    const std::string promoted = serialise(*parsed);
    Path tmp = config;
    tmp += ".tmp";
    if (auto w = writeServiceOnlyFile(tmp, promoted); !w)
        return fail("write config: " + w.error());
    if (auto r = replaceFile(tmp, config); !r)
        return fail(r.error());
    (*staged)->remove();
    return {};
}

} // namespace velk::service
