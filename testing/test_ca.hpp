// A throw-away certificate authority for TLS tests: a CA certificate and one server certificate it signed, valid
// for "localhost" and 127.0.0.1. Generated in memory with OpenSSL on each construction.
#pragma once

#include <filesystem>
#include <string>

namespace tarq::testing {

struct TestCa {
    std::string ca_cert_pem;
    std::string server_cert_pem;  // signed by the CA; subject alternative names DNS:localhost, IP:127.0.0.1
    std::string server_key_pem;

    // `dns_name` goes into the server certificate in place of "localhost".
    static TestCa generate(const std::string& dns_name = "localhost");
    // Writes the CA certificate to `path` (for SSL_CERT_FILE).
    void write_ca(const std::filesystem::path& path) const;
};

// Sets SSL_CERT_FILE for the life of the object, so the agent's TLS trusts exactly that file.
class ScopedCertFile {
public:
    explicit ScopedCertFile(const std::filesystem::path& path);
    ~ScopedCertFile();
    ScopedCertFile(const ScopedCertFile&) = delete;
    ScopedCertFile& operator=(const ScopedCertFile&) = delete;

private:
    std::string saved_;
    bool had_ = false;
};

}  // namespace tarq::testing
