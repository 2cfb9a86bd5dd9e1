#pragma once

#include <memory>
#include <string>
#include <vector>

namespace velk::test_support {

// A throw-away certificate authority made in memory for a test run (EC P-256, valid from an
// hour ago for two days), and server certificates it issues. Tests and loopback servers
// use it to serve HTTPS that the client trusts only through the deployment's test CA.
// Qt-free, so plain-socket tools can use it too. Throws std::runtime_error on failure.
class TestCa {
public:
    TestCa()
        : TestCa("Velk Test CA") {}
    explicit TestCa(const std::string& commonName);
    ~TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    const std::string& certificatePem() const { return m_certificatePem; }

    struct Issued {
        std::string certificatePem;
        std::string privateKeyPem;
    };
    // A server certificate for the names (subjectAltName DNS entries) and addresses (IP
    // entries); the first name, or else the first address, is also the common name.
    Issued issueServer(const std::vector<std::string>& dnsNames,
                       const std::vector<std::string>& ipAddresses = {}) const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
    std::string m_certificatePem;
};

} // namespace velk::test_support
