#pragma once

#include "base/result.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace velk {

// Writes `bytes`, flushed, as `name` in `folder`: first to a temporary file of this process
// alone (created new, owner-only on POSIX, never through a link), then moved over `name`. A
// file or link planted under `name` is replaced, never written through, and a reader sees
// the old file or the whole new one. Paths stay in the native form (wide on Windows), so
// folders named in any script work. Answers the written path, or why it failed.
Result<std::filesystem::path, std::string>
replaceFile(const std::filesystem::path& folder, std::string_view name, std::string_view bytes);

} // namespace velk
