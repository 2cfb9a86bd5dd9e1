/*
 * Converts bytes to Base64 text and back, both ways through a 24-bit number that holds three bytes
 * or four 6-bit digits. Encoding cannot be refused, while decoding reports malformed text as a
 * failed Result. Empty input gives empty output in both directions.
 */
#pragma once

// Base64 with the standard alphabet and padding (RFC 4648, section 4).
#include "base/result.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace velk::base64 {

namespace detail {

inline constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The digit's 6-bit value, or -1 for anything else, '=' included; decode relies on that to reject
// misplaced padding.
inline int valueOf(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

} // namespace detail

inline std::string encode(std::string_view bytes) {
    using detail::kAlphabet;
    std::string out;
    // The exact output length: 5 bytes give 7 / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Each char goes through uint8_t first, since a signed char of 0x80 or more would
        // otherwise spread its sign over the higher bits.
        const auto n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                       (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) |
                       std::uint32_t(std::uint8_t(bytes[i + 2]));
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += kAlphabet[n & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // Missing bytes count as zero bits: the single byte "M" (0x4D) gives the digits 19 and 16,
        // hence "TQ==".
        std::uint32_t n = std::uint32_t(std::uint8_t(bytes[i])) << 16;
        if (rest == 2)
            n |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Strict: the length a multiple of 4, padding only at the very end, nothing outside the
// alphabet (no blanks, no line breaks, no URL-safe characters). Bits left over by the padding
// are ignored.
inline Result<std::string> decode(std::string_view text) {
    if (text.size() % 4 != 0)
        return fail("base64: length is not a multiple of 4");
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        // Padding is counted in the last group only; an '=' in an earlier one fails as a bad
        // character.
        const int pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=') : 0;
        // Catches a group such as "ab=c", where a digit follows the padding.
        if (pad == 1 && text[i + 2] == '=')
            return fail("base64: bad padding");
        std::uint32_t n = 0;
        // In "a===" pad is 2, so the second character is still read as a digit and refused.
        for (int k = 0; k < 4 - pad; ++k) {
            const int v = detail::valueOf(text[i + k]);
            if (v < 0)
                return fail("base64: bad character");
            n |= std::uint32_t(v) << (18 - 6 * k);
        }
        out += char((n >> 16) & 0xFF);
        // Two padding characters leave one byte, one leaves two.
        if (pad < 2)
            out += char((n >> 8) & 0xFF);
        if (pad < 1)
            out += char(n & 0xFF);
    }
    return out;
}

} // namespace velk::base64
