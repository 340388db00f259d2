// hv_test_ca.h - a certificate authority for one test program, made with the
// openssl command line in a temporary folder: server certificates it signs
// (valid, expired, for another name) and self-signed ones it does not know.
#pragma once

#include <string>

namespace hvtest {

struct TestCertificate {
    std::string certFile;
    std::string keyFile;
};

class TestCa {
public:
    // Makes the CA key and certificate in folder (which must exist).
    bool Create(const std::string& folder, std::string* error);
    const std::string& CaFile() const { return caFile_; }

    // A server certificate signed by the CA. san is an openssl subjectAltName
    // value ("IP:127.0.0.5", "DNS:mail.example.test"); expired gives one whose
    // validity ended before today.
    bool Issue(const std::string& name, const std::string& san, bool expired, TestCertificate* out, std::string* error);
    // A self-signed server certificate no CA vouches for.
    bool SelfSigned(const std::string& name, const std::string& san, TestCertificate* out, std::string* error);

private:
    std::string folder_;
    std::string caFile_;
    std::string caKey_;
};

// The openssl program, or empty.
std::string OpenSslProgram();

}  // namespace hvtest
