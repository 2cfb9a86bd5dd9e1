/*
 * Converts in two passes: the first call measures the result, the second fills a string of that
 * size. A failed measurement gives an empty string. The length must fit an int.
 */
#pragma once

// UTF-8 <-> UTF-16 for the Win32 wide APIs; Windows builds only.
#ifdef _WIN32

#include <windows.h>

#include <string>
#include <string_view>

namespace velk {

inline std::wstring widen(std::string_view utf8) {
    // The API treats a zero length as an error, so empty input returns early.
    if (utf8.empty())
        return {};
    const int size = static_cast<int>(utf8.size());
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, out.data(), n);
    return out;
}

inline std::string narrow(std::wstring_view utf16) {
    if (utf16.empty())
        return {};
    const int size = static_cast<int>(utf16.size());
    // The explicit length means no terminator is needed or counted.
    const int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, out.data(), n, nullptr, nullptr);
    return out;
}

} // namespace velk

#endif
