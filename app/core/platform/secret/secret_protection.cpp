#include "core/platform/secret/secret_protection.h"

#include <array>
#include <cstring>

#ifdef _WIN32
// clang-format off
#include <windows.h>
#include <wincrypt.h> // needs windows.h first
// clang-format on
#else
#include <cerrno>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace velk {

namespace base64 {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int valueOf(char c) {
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
} // namespace

std::string encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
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

Result<std::string> decode(std::string_view text) {
    if (text.size() % 4 != 0)
        return fail("base64: length is not a multiple of 4");
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        const int pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=') : 0;
        if (pad == 1 && text[i + 2] == '=')
            return fail("base64: bad padding");
        std::uint32_t n = 0;
        for (int k = 0; k < 4 - pad; ++k) {
            const int v = valueOf(text[i + k]);
            if (v < 0)
                return fail("base64: bad character");
            n |= std::uint32_t(v) << (18 - 6 * k);
        }
        out += char((n >> 16) & 0xFF);
        if (pad < 2)
            out += char((n >> 8) & 0xFF);
        if (pad < 1)
            out += char(n & 0xFF);
    }
    return out;
}

} // namespace base64

bool SecretProtection::isProtected(std::string_view stored) {
    return stored.substr(0, kProtectedMarker.size()) == kProtectedMarker;
}

#ifdef _WIN32

namespace {

// Frees a DPAPI output blob after wiping it.
struct LocalBlob {
    DATA_BLOB blob{0, nullptr};
    LocalBlob() = default;
    LocalBlob(const LocalBlob&) = delete;
    LocalBlob& operator=(const LocalBlob&) = delete;
    ~LocalBlob() {
        if (blob.pbData) {
            SecureZeroMemory(blob.pbData, blob.cbData);
            LocalFree(blob.pbData);
        }
    }
};

DATA_BLOB inputBlob(std::string_view bytes) {
    DATA_BLOB in;
    in.cbData = static_cast<DWORD>(bytes.size());
    in.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()));
    return in;
}

} // namespace

Result<std::string> SecretProtection::protect(std::string_view clear) const {
    if (clear.size() > 0x7fffffff)
        return fail("secret protection: value too large");
    DATA_BLOB in = inputBlob(clear);
    LocalBlob out;
    if (!CryptProtectData(&in, L"Velk VPN", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &out.blob))
        return fail("secret protection: CryptProtectData failed, error " +
                    std::to_string(GetLastError()));
    return std::string(kProtectedMarker) +
           base64::encode({reinterpret_cast<const char*>(out.blob.pbData), out.blob.cbData});
}

Result<std::string> SecretProtection::unprotect(std::string_view stored) const {
    if (!isProtected(stored))
        return fail("secret protection: value is not protected");
    auto raw = base64::decode(stored.substr(kProtectedMarker.size()));
    if (!raw)
        return fail("secret protection: damaged value");
    DATA_BLOB in = inputBlob(*raw);
    LocalBlob out;
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &out.blob))
        return fail("secret protection: CryptUnprotectData failed, error " +
                    std::to_string(GetLastError()));
    return std::string(reinterpret_cast<const char*>(out.blob.pbData), out.blob.cbData);
}

#else

namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

struct Fd {
    int fd = -1;
    explicit Fd(int f)
        : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
};

struct CipherCtx {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    CipherCtx() = default;
    CipherCtx(const CipherCtx&) = delete;
    CipherCtx& operator=(const CipherCtx&) = delete;
    ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// Wipes key material when it goes out of scope.
struct Wiped {
    std::string bytes;
    Wiped(const Wiped&) = delete;
    Wiped& operator=(const Wiped&) = delete;
    explicit Wiped(std::string b)
        : bytes(std::move(b)) {}
    ~Wiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

std::string errnoText(const char* what) {
    return std::string("secret protection: ") + what + ": " + std::strerror(errno);
}

Result<std::string> readKeyFile(const std::filesystem::path& path) {
    Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (f.fd < 0)
        return fail(errnoText("cannot open key file"));
    std::string key(kKeySize + 1, '\0');
    std::size_t got = 0;
    while (got < key.size()) {
        const ssize_t n = ::read(f.fd, key.data() + got, key.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(errnoText("cannot read key file"));
        if (n == 0)
            break;
        got += std::size_t(n);
    }
    if (got != kKeySize) {
        OPENSSL_cleanse(key.data(), key.size());
        return fail("secret protection: key file has the wrong size");
    }
    key.resize(kKeySize);
    return key;
}

bool writeAll(int fd, const unsigned char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += std::size_t(n);
    }
    return true;
}

} // namespace

SecretProtection::SecretProtection(std::filesystem::path keyFolder)
    : m_keyFile(std::move(keyFolder) / kKeyFileName) {}

Result<std::string> SecretProtection::loadKey(bool create) const {
    if (::access(m_keyFile.c_str(), F_OK) == 0 || !create)
        return readKeyFile(m_keyFile);

    const auto folder = m_keyFile.parent_path();
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) {
        std::filesystem::create_directories(folder, ec);
        if (ec)
            return fail("secret protection: cannot create key folder: " + ec.message());
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
    }

    // Written under a private name, then linked into place: link() never replaces, so two
    // processes racing here both end up with the one key that won.
    unsigned char fresh[kKeySize];
    if (RAND_bytes(fresh, sizeof fresh) != 1)
        return fail("secret protection: no randomness for a key");
    std::string tmpName = std::string(kKeyFileName) + ".tmp." + std::to_string(::getpid());
    unsigned char suffix[6];
    if (RAND_bytes(suffix, sizeof suffix) == 1) {
        tmpName += '.';
        tmpName += base64::encode({reinterpret_cast<char*>(suffix), sizeof suffix});
    }
    for (char& c : tmpName)
        if (c == '/')
            c = '_';
    const auto tmp = folder / tmpName;
    {
        Fd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (f.fd < 0) {
            OPENSSL_cleanse(fresh, sizeof fresh);
            return fail(errnoText("cannot create key file"));
        }
        const bool ok = writeAll(f.fd, fresh, sizeof fresh) && ::fsync(f.fd) == 0;
        OPENSSL_cleanse(fresh, sizeof fresh);
        if (!ok) {
            ::unlink(tmp.c_str());
            return fail(errnoText("cannot write key file"));
        }
    }
    const int linked = ::link(tmp.c_str(), m_keyFile.c_str());
    const int linkErrno = errno;
    ::unlink(tmp.c_str());
    if (linked != 0 && linkErrno != EEXIST) {
        errno = linkErrno;
        return fail(errnoText("cannot place key file"));
    }
    return readKeyFile(m_keyFile);
}

Result<std::string> SecretProtection::protect(std::string_view clear) const {
    if (clear.size() > 0x7fffffff)
        return fail("secret protection: value too large");
    auto loaded = loadKey(true);
    if (!loaded)
        return fail(loaded.error());
    const Wiped key(std::move(*loaded));

    std::string raw(kNonceSize + clear.size() + kTagSize, '\0');
    auto* nonce = reinterpret_cast<unsigned char*>(raw.data());
    auto* body = nonce + kNonceSize;
    if (RAND_bytes(nonce, int(kNonceSize)) != 1)
        return fail("secret protection: no randomness for a nonce");

    CipherCtx c;
    int len = 0;
    int total = 0;
    const auto* aad = reinterpret_cast<const unsigned char*>(kProtectedMarker.data());
    const bool ok =
        c.ctx && EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, int(kNonceSize), nullptr) == 1 &&
        EVP_EncryptInit_ex(c.ctx, nullptr, nullptr,
                           reinterpret_cast<const unsigned char*>(key.bytes.data()), nonce) == 1 &&
        EVP_EncryptUpdate(c.ctx, nullptr, &len, aad, int(kProtectedMarker.size())) == 1 &&
        EVP_EncryptUpdate(c.ctx, body, &len, reinterpret_cast<const unsigned char*>(clear.data()),
                          int(clear.size())) == 1 &&
        (total = len, EVP_EncryptFinal_ex(c.ctx, body + total, &len) == 1) &&
        (total += len, std::size_t(total) == clear.size()) &&
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, int(kTagSize), body + total) == 1;
    if (!ok)
        return fail("secret protection: encryption failed");
    return std::string(kProtectedMarker) + base64::encode(raw);
}

Result<std::string> SecretProtection::unprotect(std::string_view stored) const {
    if (!isProtected(stored))
        return fail("secret protection: value is not protected");
    auto raw = base64::decode(stored.substr(kProtectedMarker.size()));
    if (!raw || raw->size() < kNonceSize + kTagSize)
        return fail("secret protection: damaged value");
    auto loaded = loadKey(false);
    if (!loaded)
        return fail(loaded.error());
    const Wiped key(std::move(*loaded));

    auto* nonce = reinterpret_cast<unsigned char*>(raw->data());
    auto* body = nonce + kNonceSize;
    const std::size_t bodySize = raw->size() - kNonceSize - kTagSize;
    auto* tag = body + bodySize;
    Wiped clear(std::string(bodySize, '\0'));
    auto* out = reinterpret_cast<unsigned char*>(clear.bytes.data());

    CipherCtx c;
    int len = 0;
    int total = 0;
    const auto* aad = reinterpret_cast<const unsigned char*>(kProtectedMarker.data());
    const bool ok =
        c.ctx && EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, int(kNonceSize), nullptr) == 1 &&
        EVP_DecryptInit_ex(c.ctx, nullptr, nullptr,
                           reinterpret_cast<const unsigned char*>(key.bytes.data()), nonce) == 1 &&
        EVP_DecryptUpdate(c.ctx, nullptr, &len, aad, int(kProtectedMarker.size())) == 1 &&
        EVP_DecryptUpdate(c.ctx, out, &len, body, int(bodySize)) == 1 &&
        (total = len, EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, int(kTagSize), tag) == 1) &&
        EVP_DecryptFinal_ex(c.ctx, out + total, &len) == 1;
    if (!ok)
        return fail("secret protection: value does not authenticate");
    return std::string(clear.bytes);
}

#endif

} // namespace velk
