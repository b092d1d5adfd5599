#pragma once
// A throw-away certificate authority for TLS tests: a CA and leaf certificates it signs, as PEM.

#include <string>
#include <vector>

namespace korvane::test {

struct PemPair {
    std::string cert;  // PEM certificate
    std::string key;   // PEM private key (PKCS#8)
};

class TestPki {
public:
    // A self-signed CA with an EC P-256 key.
    explicit TestPki(const std::string& common_name = "korvane test CA");
    // An intermediate CA that `parent` signs; its `ca_pem` is the intermediate alone.
    TestPki(const TestPki& parent, const std::string& common_name);
    ~TestPki();
    TestPki(const TestPki&) = delete;
    TestPki& operator=(const TestPki&) = delete;

    const std::string& ca_pem() const { return ca_pem_; }
    // A server certificate for the DNS names and IP addresses given as subject alternative names.
    PemPair issue(const std::vector<std::string>& dns_names, const std::vector<std::string>& ips = {}) const;

private:
    void* ca_cert_;
    void* ca_key_;
    std::string ca_pem_;
};

// Writes `text` to `path`.
void write_text_file(const std::string& path, const std::string& text);

}  // namespace korvane::test
