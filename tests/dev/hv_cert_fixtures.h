// hv_cert_fixtures.h - certificate and key files for the certificate tests, made
// at test time by the openssl program (started with an argument vector) inside
// a temporary folder: a test CA, a server certificate it issued, and that key
// in the forms the reader must recognise. No private key is checked in.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "tests/support/hv_dbu_test_folder.h"
#include "tests/support/hv_shell_process.h"

namespace hvtest {

class CertFixtures {
public:
    CertFixtures() : ok_(Make()) {}
    bool Ok() const { return ok_; }
    std::string Path(const std::string& name) const { return folder_.File(name.c_str()); }
    // Runs openssl with args in the fixture folder's names; 0 when it worked.
    int Openssl(std::vector<std::string> args) const
    {
        args.insert(args.begin(), "openssl");
        std::string output;
        int rc = RunProgram("/usr/bin/openssl", args, {"PATH=/usr/bin:/bin", "HOME=" + folder_.Path()}, &output);
        if (rc != 0) ADD_FAILURE() << "openssl failed: " << output;
        return rc;
    }
    void Write(const std::string& name, const std::string& bytes) const { WriteFileText(Path(name), bytes, 0600); }
    std::string Read(const std::string& name) const { return ReadFileText(Path(name)); }

    // The PEM text as Base64 lines of a binary file.
    static std::string Base64Lines(const std::string& bytes)
    {
        std::string out;
        for (size_t at = 0; at < bytes.size(); at += 48) {
            unsigned char line[80];
            size_t n = bytes.size() - at < 48 ? bytes.size() - at : 48;
            int len = EVP_EncodeBlock(line, (const unsigned char*)bytes.data() + at, (int)n);
            out.append((const char*)line, (size_t)len);
            out += "\n";
        }
        return out;
    }

private:
    bool Make()
    {
        if (folder_.Path().empty()) return false;
        auto P = [this](const char* n) { return Path(n); };
        return Openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", P("ca.key"), "-out", P("ca.pem"),
                        "-subj", "/CN=Helvane Test CA", "-days", "2"}) == 0 &&
               Openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", P("leaf.key"), "-out", P("leaf.csr"),
                        "-subj", "/CN=localhost"}) == 0 &&
               Openssl({"x509", "-req", "-in", P("leaf.csr"), "-CA", P("ca.pem"), "-CAkey", P("ca.key"), "-set_serial",
                        "2", "-days", "2", "-out", P("leaf.pem")}) == 0;
    }

    DbuTestFolder folder_;
    bool ok_;
};

}  // namespace hvtest
