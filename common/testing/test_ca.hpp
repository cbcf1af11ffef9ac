#pragma once
// A certificate authority made at test time, and server certificates it signs, for fake peers that speak
// TLS. Nothing is shipped or committed: every run makes fresh keys.

#include <filesystem>
#include <string>

namespace kelvo::testing {

/// A certificate and its private key, both PEM.
struct KeyPair {
    std::string cert_pem;
    std::string key_pem;
};

class TestCa {
public:
    /// Makes a new CA (EC P-256, valid one day) and writes its certificate to a PEM file in a fresh private
    /// temporary folder, removed again with the object. Throws std::runtime_error when OpenSSL fails.
    TestCa();
    ~TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    /// The CA certificate, PEM.
    const std::string& cert_pem() const { return ca_.cert_pem; }
    /// The file holding `cert_pem()`: the bundle a client trusts to accept this CA's servers.
    const std::filesystem::path& cert_file() const { return cert_file_; }

    /// A server certificate for 127.0.0.1 and localhost (subject alternative names), signed by this CA.
    KeyPair issue_server_cert() const;

private:
    KeyPair ca_;
    std::filesystem::path dir_;
    std::filesystem::path cert_file_;
};

}  // namespace kelvo::testing
