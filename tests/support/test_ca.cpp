#include "test_ca.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdexcept>

namespace velk::test_support {

namespace {

[[noreturn]] void failWith(const char* what) {
    throw std::runtime_error(std::string("test CA: ") + what);
}

struct KeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
    void operator()(X509* c) const { X509_free(c); }
};
struct BioDeleter {
    void operator()(BIO* b) const { BIO_free(b); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using CertPtr = std::unique_ptr<X509, CertDeleter>;
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

KeyPtr newKey() {
    KeyPtr key(EVP_EC_gen("P-256"));
    if (!key)
        failWith("key generation");
    return key;
}

std::string bioText(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(size));
}

std::string certPem(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1)
        failWith("certificate PEM");
    return bioText(bio.get());
}

std::string keyPem(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio ||
        PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        failWith("key PEM");
    return bioText(bio.get());
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext)
        failWith("extension");
    const int ok = X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    if (ok != 1)
        failWith("add extension");
}

CertPtr newCert(EVP_PKEY* subjectKey, const std::string& commonName) {
    CertPtr cert(X509_new());
    if (!cert)
        failWith("X509_new");
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1)
        failWith("serial");
    serial[0] &= 0x7f; // positive
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 86400);
    X509_set_pubkey(cert.get(), subjectKey);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                               0);
    return cert;
}

} // namespace

struct TestCa::Impl {
    KeyPtr key;
    CertPtr cert;
};

TestCa::TestCa(const std::string& commonName)
    : m_impl(std::make_unique<Impl>()) {
    m_impl->key = newKey();
    m_impl->cert = newCert(m_impl->key.get(), commonName);
    X509* cert = m_impl->cert.get();
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    addExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(cert, cert, NID_subject_key_identifier, "hash");
    if (X509_sign(cert, m_impl->key.get(), EVP_sha256()) == 0)
        failWith("CA signature");
    m_certificatePem = certPem(cert);
}

TestCa::~TestCa() = default;

TestCa::Issued TestCa::issueServer(const std::vector<std::string>& dnsNames,
                                   const std::vector<std::string>& ipAddresses) const {
    if (dnsNames.empty() && ipAddresses.empty())
        failWith("a server certificate needs a name or an address");
    KeyPtr key = newKey();
    CertPtr cert = newCert(key.get(), dnsNames.empty() ? ipAddresses.front() : dnsNames.front());
    X509_set_issuer_name(cert.get(), X509_get_subject_name(m_impl->cert.get()));
    std::string san;
    for (const auto& n : dnsNames)
        san += (san.empty() ? "DNS:" : ",DNS:") + n;
    for (const auto& a : ipAddresses)
        san += (san.empty() ? "IP:" : ",IP:") + a;
    addExtension(cert.get(), m_impl->cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), m_impl->cert.get(), NID_key_usage, "critical,digitalSignature");
    addExtension(cert.get(), m_impl->cert.get(), NID_ext_key_usage, "serverAuth");
    addExtension(cert.get(), m_impl->cert.get(), NID_subject_alt_name, san);
    addExtension(cert.get(), m_impl->cert.get(), NID_authority_key_identifier, "keyid");
    if (X509_sign(cert.get(), m_impl->key.get(), EVP_sha256()) == 0)
        failWith("server signature");
    return {certPem(cert.get()), keyPem(key.get())};
}

} // namespace velk::test_support
