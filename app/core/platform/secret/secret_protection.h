#pragma once

#include "base/result.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace velk {

// Protects short texts (credentials, API secrets, cached configuration) for the current
// user. Windows uses DPAPI (CurrentUser); elsewhere AES-256-GCM with a random per-user key
// kept in a 0600 file. The stored form is kProtectedMarker followed by Base64, so a
// protected value can be told from one stored in the clear:
//   Windows: marker + Base64(DPAPI blob)
//   other:   marker + Base64(nonce[12] | ciphertext | tag[16])
// Error texts never contain the protected value.
class SecretProtection {
public:
    static constexpr std::string_view kProtectedMarker = "velk-protected:1:";

#ifdef _WIN32
    SecretProtection() = default;
#else
    // keyFolder holds the key file; it is created (0700) on the first protect().
    explicit SecretProtection(std::filesystem::path keyFolder);
    static constexpr std::string_view kKeyFileName = "secret.key";
    const std::filesystem::path& keyFile() const {
        return m_keyFile;
    }
#endif

    // True when the stored text carries the marker (whether or not it authenticates).
    static bool isProtected(std::string_view stored);

    Result<std::string> protect(std::string_view clear) const;
    // Fails for an unmarked text, a damaged one, or one protected under another key.
    Result<std::string> unprotect(std::string_view stored) const;

private:
#ifndef _WIN32
    // Reads the key, creating it when create is set and none exists yet.
    Result<std::string> loadKey(bool create) const;
    std::filesystem::path m_keyFile;
#endif
};

} // namespace velk
