/*
 * Turns clear text into marked Base64 text and back, through DPAPI on Windows and OpenSSL
 * elsewhere. Off Windows both directions begin with loadKey(), which reads the key file on each
 * call, so the object holds just the path and not the key. protect() may create that file, while
 * unprotect() only reads it. Small owner types wipe the key and the decrypted bytes when they go
 * out of scope; the string that unprotect() returns is the caller's own copy.
 */
#include "core/platform/secret/secret_protection.h"

#include "base/base64.h"

#include <array>
#include <cstring>

#ifdef _WIN32
// clang-format off
#include <windows.h>
#include <wincrypt.h> // needs windows.h first
// clang-format on
#else
#include "base/unique_fd.h"
#include "base/write_all.h"

#include <cerrno>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace velk {

// substr() clamps to the length of the text, so an empty or shorter text compares unequal instead
// of reading out of range.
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
        // The pointer is null until DPAPI fills the blob, so a failed call leaves nothing to wipe
        // or free.
        if (blob.pbData) {
            SecureZeroMemory(blob.pbData, blob.cbData);
            LocalFree(blob.pbData);
        }
    }
};

// The blob borrows the bytes, which must outlive the call it is passed to. The const_cast is there
// because DATA_BLOB has no const form; DPAPI only reads its input.
DATA_BLOB inputBlob(std::string_view bytes) {
    DATA_BLOB in;
    in.cbData = static_cast<DWORD>(bytes.size());
    in.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()));
    return in;
}

} // namespace

Result<std::string> SecretProtection::protect(std::string_view clear) const {
    // The length has to fit the DWORD of the blob. The limit equals the largest int, which the
    // OpenSSL version needs for its lengths.
    if (clear.size() > 0x7fffffff)
        return fail("secret protection: value too large");
    DATA_BLOB in = inputBlob(clear);
    LocalBlob out;
    // The flag makes DPAPI fail rather than show a prompt. No extra entropy is given here, and
    // unprotect() has to match that or the blob will not open.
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

// Sizes in bytes of the AES-256 key, the GCM nonce and the tag. protect() and unprotect() both
// derive the layout of the raw value from them, so changing one makes values already stored
// unreadable.
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

// Owns one cipher context. Allocation can give null, which is why both callers test ctx first in
// their chain; freeing null does nothing.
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
    // Copies are ruled out so that there is one buffer to wipe and no second one left behind.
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
    // O_NOFOLLOW makes the open fail when the key file's name is a symbolic link.
    UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!f)
        return fail(errnoText("cannot open key file"));
    // Room for one byte more than a key, so that a longer file is noticed: a 32-byte file ends
    // with got = 32, while a 40-byte file stops at 33 and is refused.
    std::string key(kKeySize + 1, '\0');
    std::size_t got = 0;
    while (got < key.size()) {
        // read() may deliver less than asked, so the parts are added up until the file ends or the
        // buffer is full.
        const ssize_t n = ::read(f.get(), key.data() + got, key.size() - got);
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

} // namespace

SecretProtection::SecretProtection(std::filesystem::path keyFolder)
    : m_keyFile(std::move(keyFolder) / kKeyFileName) {}

// Reads at once when the file exists or when creating is not allowed. For unprotect() a missing
// file therefore ends as an open error, since a new key could not open an old value anyway.
Result<std::string> SecretProtection::loadKey(bool create) const {
    if (::access(m_keyFile.c_str(), F_OK) == 0 || !create)
        return readKeyFile(m_keyFile);

    const auto folder = m_keyFile.parent_path();
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) {
        std::filesystem::create_directories(folder, ec);
        if (ec)
            return fail("secret protection: cannot create key folder: " + ec.message());
        // Reached only for a folder created just now; one that already existed keeps its
        // permissions.
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
    }

    // Written under a private name, then linked into place: link() never replaces, so two
    // processes racing here both end up with the one key that won.
    unsigned char fresh[kKeySize];
    if (RAND_bytes(fresh, sizeof fresh) != 1)
        return fail("secret protection: no randomness for a key");
    std::string tmpName = std::string(kKeyFileName) + ".tmp." + std::to_string(::getpid());
    unsigned char suffix[6];
    // The suffix is an extra: without it the process id still sets the name apart, and O_EXCL
    // refuses one that exists.
    if (RAND_bytes(suffix, sizeof suffix) == 1) {
        tmpName += '.';
        tmpName += base64::encode({reinterpret_cast<char*>(suffix), sizeof suffix});
    }
    // Base64 may contain '/', which would turn the name into a path through a subfolder.
    for (char& c : tmpName)
        if (c == '/')
            c = '_';
    const auto tmp = folder / tmpName;
    {
        UniqueFd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!f) {
            OPENSSL_cleanse(fresh, sizeof fresh);
            return fail(errnoText("cannot create key file"));
        }
        // The key is flushed before it gets its final name. Otherwise a crash could lose a key
        // that values have already been sealed with.
        const bool ok =
            writeAll(f.get(), {reinterpret_cast<const char*>(fresh), sizeof fresh}).ok() &&
            ::fsync(f.get()) == 0;
        OPENSSL_cleanse(fresh, sizeof fresh);
        if (!ok) {
            ::unlink(tmp.c_str());
            return fail(errnoText("cannot write key file"));
        }
    }
    const int linked = ::link(tmp.c_str(), m_keyFile.c_str());
    const int linkErrno = errno;
    ::unlink(tmp.c_str());
    // EEXIST means another process placed its key first. The key made here is dropped, and the
    // read below returns the one in place.
    if (linked != 0 && linkErrno != EEXIST) {
        // errnoText() reads errno, which the unlink() above may have changed.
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

    // Nonce, ciphertext and tag share one buffer. A 5-byte text gives 33 bytes: the nonce at 0 to
    // 11, the ciphertext at 12 to 16 and the tag at 17 to 32.
    std::string raw(kNonceSize + clear.size() + kTagSize, '\0');
    auto* nonce = reinterpret_cast<unsigned char*>(raw.data());
    auto* body = nonce + kNonceSize;
    // GCM breaks down if a nonce repeats under one key, so each call draws a new one. Sealing the
    // same text twice thus gives different results.
    if (RAND_bytes(nonce, int(kNonceSize)) != 1)
        return fail("secret protection: no randomness for a nonce");

    CipherCtx c;
    int len = 0;
    int total = 0;
    const auto* aad = reinterpret_cast<const unsigned char*>(kProtectedMarker.data());
    // The chain stops at the first call that fails, and its order matters: cipher, nonce length,
    // key with nonce, marker, text, tag. The marker goes in with a null output, so it is
    // authenticated but not encrypted. GCM adds no padding, so the total must equal the text's
    // size, which puts the tag right behind the ciphertext.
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
    // 28 bytes, a nonce and a tag, is the smallest valid size and stands for an empty text. The
    // check also keeps bodySize below from wrapping around.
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
    // Decryption fills this buffer before the tag has been checked, so its content may leave the
    // function only after the whole chain succeeded. It is wiped on failure too.
    Wiped clear(std::string(bodySize, '\0'));
    auto* out = reinterpret_cast<unsigned char*>(clear.bytes.data());

    CipherCtx c;
    int len = 0;
    int total = 0;
    const auto* aad = reinterpret_cast<const unsigned char*>(kProtectedMarker.data());
    // Mirrors protect(), with the tag set before the final call, which does the comparison.
    // Another key, a changed byte or a different marker makes that last call fail.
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
