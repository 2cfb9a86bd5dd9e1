// Acceptance rules for the engine document that the unprivileged client stages, and its
// promotion into the configuration file that only the service writes.
#pragma once

#include "base/result.h"
#include "platform/files.h"

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace velk::service {

// Deeper documents are refused before parsing: scan, serialisation and destruction
// recurse, and the input comes from an unprivileged user.
inline constexpr int kMaxNesting = 256;

// Keys refused anywhere in the document, compared folded (foldKey); so are keys ending in
// "_path" or "_directory".
inline constexpr std::array kDeniedKeys = {"external_ui",
                                           "external_ui_download_url",
                                           "external_ui_download_detour",
                                           "cache_file",
                                           "cache_id",
                                           "rule_set",
                                           "download_url",
                                           "download_detour",
                                           "acme",
                                           "listen",
                                           "listen_port",
                                           "command",
                                           "exec"};

// Reads the staged file, validates it, forces the log settings, writes `config` through
// "<config>.tmp" and deletes the staged file. A refused file stays where it is. With `owner`
// (the staging user named in the start request), a staged file owned by anyone else is
// refused.
Result<void> validateAndPromote(const Path& staging, const Path& config,
                                const std::optional<std::string>& owner = std::nullopt);

// The staged bytes re-serialised (compact, keys sorted), or the first rule they break.
Result<std::string> validateConfig(std::string_view bytes);

// Forces "log": level "warn", disabled false, keeping its other keys.
Result<std::string> clampLogLevel(std::string_view bytes);

// The deep key check: every object key anywhere must be ASCII and not a denied one.
Result<void> scan(const nlohmann::json& value);

// A double-quoted string with quotes, backslashes and control characters escaped.
std::string quote(std::string_view text);

// A key as the engine's decoder compares it, for ASCII letters: lower case, with the two
// non-ASCII runes that the decoder folds onto ASCII letters (so "LISTEN" and "li\u017Ften"
// both read as "listen"). The engine's decoder (sing's contextjson, a fork of Go's
// encoding/json) matches a field by foldName: ASCII upper case, and for any other rune the
// smallest rune of its unicode.SimpleFold orbit. Only U+017F (long s -> S) and U+212A
// (Kelvin sign -> K) land on ASCII that way; U+0130 and U+0131 are orbits of their own in
// Go's tables. Keys holding any non-ASCII character are refused by scan() anyway.
std::string foldKey(std::string_view key);

// Whether a key holds a byte outside ASCII.
bool hasNonAscii(std::string_view key);

} // namespace velk::service
