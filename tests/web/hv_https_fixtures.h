// hv_https_fixtures.h - certificate files for the HTTPS tests, made with the
// openssl command line in a temporary folder: keys of any type, certificates
// signed by a given issuer (or self-signed) with chosen days and extensions.
#pragma once

#include <stdlib.h>

#include <string>
#include <vector>

#include "tests/support/hv_shell_process.h"
#include "tests/support/hv_test_ca.h"
#include "tests/support/hv_web_test_client.h"

namespace hvtest {

class HttpsFiles {
public:
    explicit HttpsFiles(const std::string& folder) : folder_(folder) {}
    const std::string& Folder() const { return folder_; }
    std::string Path(const std::string& name) const { return folder_ + "/" + name; }

    // "rsa:2048", "ec:prime256v1", "dsa", "ed25519"; the key file's path.
    std::string Key(const std::string& name, const std::string& kind)
    {
        std::string key = Path(name + ".key");
        if (kind == "dsa") {
            Run({"genpkey", "-genparam", "-algorithm", "DSA", "-pkeyopt", "dsa_paramgen_bits:1024", "-out",
                 Path(name + ".param")});
            Run({"genpkey", "-paramfile", Path(name + ".param"), "-out", key});
        } else if (kind == "ed25519") {
            Run({"genpkey", "-algorithm", "ED25519", "-out", key});
        } else if (kind.rfind("rsa:", 0) == 0) {
            Run({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:" + kind.substr(4), "-out", key});
        } else {
            Run({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:" + kind.substr(3), "-out", key});
        }
        return key;
    }

    // A certificate for key signed by issuer (its name; empty: self-signed).
    // days may be negative (expired); extensions are openssl extension lines.
    std::string Cert(const std::string& name, const std::string& key, const std::string& issuer, int days,
                     const std::string& extensions, const std::string& digest = "-sha256")
    {
        std::string csr = Path(name + ".csr"), ext = Path(name + ".ext"), cert = Path(name + ".crt");
        WriteFileText(ext, extensions);
        Run({"req", "-new", "-key", key, "-subj", "/CN=" + name, "-out", csr});
        std::vector<std::string> args = {"x509",
                                         "-req",
                                         "-in",
                                         csr,
                                         "-days",
                                         std::to_string(days),
                                         "-extfile",
                                         ext,
                                         digest,
                                         "-set_serial",
                                         std::to_string(++serial_),
                                         "-out",
                                         cert};
        if (issuer.empty()) {
            args.insert(args.end(), {"-signkey", key});
        } else {
            args.insert(args.end(), {"-CA", Path(issuer + ".crt"), "-CAkey", Path(issuer + ".key")});
        }
        Run(args);
        return cert;
    }

    static std::string CaExtensions()
    {
        return "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
               "subjectKeyIdentifier=hash\n";
    }
    static std::string LeafExtensions(const std::string& extra = "")
    {
        return "basicConstraints=CA:FALSE\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n" + extra;
    }

    // Joins files into one.
    std::string Join(const std::string& name, const std::vector<std::string>& files)
    {
        std::string all;
        for (const std::string& f : files) all += ReadFileText(f);
        WriteFileText(Path(name), all);
        return Path(name);
    }

    // openssl's output; "" and a failed flag when it could not run.
    std::string Run(std::vector<std::string> args, bool* ok = nullptr)
    {
        std::string program = OpenSslProgram();
        args.insert(args.begin(), program);
        std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
        std::string out;
        int rc = RunProgram(program, args, env, &out, 60000);
        if (ok) *ok = rc == 0;
        return out;
    }

private:
    std::string folder_;
    int serial_ = 100;
};

}  // namespace hvtest
