// Acceptance rules for the engine document that the unprivileged client stages, and its
// promotion into the configuration file that only the service writes.
#pragma once

#include "base/result.h"
#include "platform/files.h"

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace velk::service {

// Deeper documents are refused before parsing: scan, serialisation and destruction
// recurse, and the input comes from an unprivileged user.
inline constexpr int kMaxNesting = 256;

// Reads the staged file, validates it, forces the log settings, writes `config` through
// "<config>.tmp" and deletes the staged file. A refused file stays where it is.
Result<void> validateAndPromote(const Path& staging, const Path& config);

// The staged bytes re-serialised (compact, keys sorted), or the first rule they break.
Result<std::string> validateConfig(std::string_view bytes);

// Forces "log": level "warn", disabled false, keeping its other keys.
Result<std::string> clampLogLevel(std::string_view bytes);

// The deep key check.
Result<void> scan(const nlohmann::json& value);

// A double-quoted string with quotes, backslashes and control characters escaped.
std::string quote(std::string_view text);

// A key as the engine's decoder compares it: lower case under simple case folding (so
// "LISTEN" and "li\u017Ften" both read as "listen").
std::string foldKey(std::string_view key);

} // namespace velk::service
