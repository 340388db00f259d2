// hv_test_ca.cpp - test certificates through the openssl command line (EC
// P-256 keys: fast to make), run with argument vectors and no shell.
#include "tests/support/hv_test_ca.h"

#include <unistd.h>

#include <vector>

#include "tests/support/hv_mariadb_server.h"
#include "tests/support/hv_shell_process.h"

// Builds keys and certificates as files in one folder by running the openssl program once or twice
// per call and waiting for each run. Create comes first: it records the folder the other two
// methods write into and makes the CA pair that Issue signs with. A failed run returns false, with
// openssl's captured output in the error text.
extern char** environ;

namespace hvtest {
namespace {

std::vector<std::string> CurrentEnvironment()
{
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) env.push_back(*e);
    return env;
}

// Takes the arguments from the subcommand on, by value, because the program path is inserted in
// front. After that {"req", "-new"} has "req" at index 1, which the failure text names, so args
// must not be empty.
bool RunOpenSsl(std::vector<std::string> args, std::string* error)
{
    std::string program = OpenSslProgram();
    if (program.empty()) {
        *error = "openssl is not installed";
        return false;
    }
    args.insert(args.begin(), program);
    std::string out;
    if (RunProgram(program, args, CurrentEnvironment(), &out, 60000) != 0) {
        *error = "openssl " + args[1] + " failed: " + out;
        return false;
    }
    return true;
}

}  // namespace

std::string OpenSslProgram()
{
    return FindProgram("openssl");
}

// The paths are set before openssl runs, so CaFile() names a file even when this returns false.
// -nodes leaves the key unencrypted, so no passphrase is asked for.
bool TestCa::Create(const std::string& folder, std::string* error)
{
    folder_ = folder;
    caFile_ = folder + "/ca.crt";
    caKey_ = folder + "/ca.key";
    return RunOpenSsl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                       caKey_, "-out", caFile_, "-days", "30", "-subj", "/CN=Helvane Test CA", "-addext",
                       "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
                      error);
}

// Works in two runs: a new key with a signing request, then the CA's signature on that request.
// With folder /tmp/t and name "good" it leaves good.key, good.csr, good.ext and good.crt there, so
// a second call with the same name reuses those paths.
bool TestCa::Issue(const std::string& name, const std::string& san, bool expired, TestCertificate* out,
                   std::string* error)
{
    std::string base = folder_ + "/" + name;
    out->certFile = base + ".crt";
    out->keyFile = base + ".key";
    std::string ext = base + ".ext";
    // The extensions go in a file for the signing run, since openssl x509 -req does not take them
    // from the request by default.
    WriteFileText(ext, "subjectAltName=" + san + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    if (!RunOpenSsl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                     out->keyFile, "-out", base + ".csr", "-subj", "/CN=" + name},
                    error))
        return false;
    // -days -1 ends the validity a day before it starts: expired from the outset.
    return RunOpenSsl({"x509", "-req", "-in", base + ".csr", "-CA", caFile_, "-CAkey", caKey_, "-CAcreateserial",
                       "-out", out->certFile, "-days", expired ? "-1" : "30", "-extfile", ext},
                      error);
}

// Here -x509 makes req sign the certificate with its own new key, so the CA files are not used,
// only the folder.
bool TestCa::SelfSigned(const std::string& name, const std::string& san, TestCertificate* out, std::string* error)
{
    std::string base = folder_ + "/" + name;
    out->certFile = base + ".crt";
    out->keyFile = base + ".key";
    return RunOpenSsl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                       out->keyFile, "-out", out->certFile, "-days", "30", "-subj", "/CN=" + name, "-addext",
                       "subjectAltName=" + san},
                      error);
}

}  // namespace hvtest
