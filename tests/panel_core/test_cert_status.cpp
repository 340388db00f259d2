// The Web interface page's certificate services: the check through the
// service's loader on files the openssl program makes, its status line and
// report, and the folder store listing the picker shows.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <string>
#include <vector>

#include "dev/source/hv_bounded_text.h"
#include "guisource/panelcore/hv_cert_status.h"
#include "platform/hv_files.h"
#include "tests/support/hv_shell_process.h"
#include "tests/support/hv_test_ca.h"
#include "web/hv_certificate_report.h"

namespace {

int Openssl(const std::vector<std::string>& args, std::string* output = nullptr)
{
    std::string ignored;
    std::vector<std::string> argv = {"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram("/usr/bin/openssl", argv, {"PATH=/usr/bin:/bin"}, output ? output : &ignored);
}

struct Pair {
    std::string cert, key;
};

// A self-signed certificate for name (and san when set) with a new key of keySpec.
Pair MakeSelfSigned(const std::string& folder, const std::string& name, const std::string& san,
                    const std::string& keySpec = "ec", const std::string& digest = "-sha256")
{
    Pair p{folder + "/" + name + ".crt", folder + "/" + name + ".key"};
    std::vector<std::string> args = {"req", "-x509", "-newkey", keySpec};
    if (keySpec == "ec") args.insert(args.end(), {"-pkeyopt", "ec_paramgen_curve:P-256"});
    args.insert(args.end(),
                {digest, "-nodes", "-keyout", p.key, "-out", p.cert, "-days", "90", "-subj", "/CN=" + name});
    if (!san.empty()) args.insert(args.end(), {"-addext", "subjectAltName=" + san});
    std::string out;
    EXPECT_EQ(Openssl(args, &out), 0) << out;
    return p;
}

std::string Thumbprint(const std::string& cert)
{
    std::string out;
    Openssl({"x509", "-in", cert, "-noout", "-fingerprint", "-sha1"}, &out);
    std::string hex;
    for (char c : out.substr(out.find('=') + 1))
        if (isxdigit((unsigned char)c)) hex += (char)tolower((unsigned char)c);
    return hex;
}

// Puts a pair into <data>/certstore/LocalMachine/<store>; its thumbprint.
std::string AddToStore(const std::string& data, const std::string& store, const Pair& p, const char* meta = nullptr,
                       bool withKey = true)
{
    std::string folder = data + "/certstore/LocalMachine/" + store;
    std::string cmd;
    for (const std::string& f : {data + "/certstore", data + "/certstore/LocalMachine", folder}) mkdir(f.c_str(), 0700);
    std::string hex = Thumbprint(p.cert);
    WriteFileText(folder + "/" + hex + ".pem", ReadFileText(p.cert));
    if (withKey) WriteFileText(folder + "/" + hex + ".key", ReadFileText(p.key), 0600);
    if (meta) WriteFileText(folder + "/" + hex + ".meta", meta);
    return hex;
}

struct Check {
    int ok;
    std::string report, status;
};

Check RunCheck(int source, const std::string& cert, const std::string& key, const char* pass = "",
               const std::string& store = "")
{
    std::vector<char> report(HV_CHECK_REPORT_BYTES, 'x'), status(HV_CHECK_STATUS_BYTES, 'x');
    int ok =
        CheckHttpsCertificate(source, cert.c_str(), key.c_str(), "", pass, store.c_str(), report.data(), status.data());
    return {ok, report.data(), status.data()};
}

class CertStatus : public ::testing::Test {
protected:
    void SetUp() override { dir.ApplyToThisProcess(); }
    ShellTestFolder dir;
};

TEST_F(CertStatus, CheckWordsTheLoadedCertificate)
{
    Pair dns = MakeSelfSigned(dir.root, "www.example.test", "DNS:www.example.test,DNS:example.test");
    Check c = RunCheck(0, dns.cert, dns.key);
    ASSERT_EQ(c.ok, 1) << c.report;
    EXPECT_EQ(c.status.rfind("www.example.test, expires ", 0), 0u) << c.status;
    EXPECT_TRUE(c.status.find(" (90 days left)") != std::string::npos ||
                c.status.find(" (89 days left)") != std::string::npos)
        << c.status;
    EXPECT_EQ(c.report.rfind("HTTPS certificate loaded: ", 0), 0u) << c.report;

    Pair ip = MakeSelfSigned(dir.root, "ip-only", "IP:10.1.2.3");
    c = RunCheck(0, ip.cert, ip.key);
    ASSERT_EQ(c.ok, 1) << c.report;
    EXPECT_EQ(c.status.rfind("10.1.2.3, expires ", 0), 0u) << c.status;
}

TEST_F(CertStatus, WeakCertificateListsItsWarnings)
{
    Pair weak = MakeSelfSigned(dir.root, "weak.example.test", "DNS:weak.example.test", "rsa:1024", "-sha1");
    Check c = RunCheck(0, weak.cert, weak.key);
    ASSERT_EQ(c.ok, 1) << c.report;
    size_t warnings = 0;
    for (size_t at = 0; (at = c.report.find("\nHTTPS certificate warning: ", at)) != std::string::npos; ++at)
        ++warnings;
    EXPECT_GE(warnings, 2u) << c.report;
    EXPECT_NE(c.status.find("; " + std::to_string(warnings) + " warning(s)"), std::string::npos) << c.status;
}

TEST_F(CertStatus, FailureGivesTheLoadersMessageInBoth)
{
    Pair p = MakeSelfSigned(dir.root, "locked.example.test", "DNS:locked.example.test");
    std::string locked = dir.root + "/locked.pem", out;
    ASSERT_EQ(Openssl({"pkey", "-in", p.key, "-aes256", "-passout", "pass:right", "-out", locked}, &out), 0) << out;

    Check wrong = RunCheck(0, p.cert, locked, "wrong");
    EXPECT_EQ(wrong.ok, 0);
    ASSERT_FALSE(wrong.status.empty());
    EXPECT_EQ(wrong.report, "HTTPS certificate could not be loaded: " + wrong.status);
    EXPECT_EQ(RunCheck(0, p.cert, locked, "right").ok, 1);

    Check missing = RunCheck(0, dir.root + "/gone.pem", "");
    EXPECT_EQ(missing.ok, 0);
    EXPECT_EQ(missing.report, "HTTPS certificate could not be loaded: " + missing.status);
}

TEST_F(CertStatus, StoreListsCertificatesWithKeysMyFirst)
{
    std::vector<StoreCertificateEntry> entries(HV_STORE_LIST_MAX);
    char status[HV_STORE_STATUS_BYTES] = "stale";
    EXPECT_EQ(ListStoreCertificates(entries.data(), status), 0) << "no certstore folder is an empty store";
    EXPECT_STREQ(status, "");

    std::string my1 = AddToStore(dir.data, "My", MakeSelfSigned(dir.root, "a.example.test", "DNS:a.example.test"));
    std::string my2 =
        AddToStore(dir.data, "My", MakeSelfSigned(dir.root, "b", "DNS:b1.example.test,DNS:b2.example.test"),
                   "exportable=0\nprovider=cng\n");
    std::string web =
        AddToStore(dir.data, "WebHosting", MakeSelfSigned(dir.root, "w", "DNS:w.example.test", "rsa:2048"),
                   "exportable=0\nprovider=capi\n", true);
    AddToStore(dir.data, "My", MakeSelfSigned(dir.root, "nokey", "DNS:nokey.example.test"), nullptr, false);
    // A certificate under another certificate's thumbprint is not listed.
    Pair other = MakeSelfSigned(dir.root, "misnamed", "");
    std::string wrongName(40, 'a');
    WriteFileText(dir.data + "/certstore/LocalMachine/My/" + wrongName + ".pem", ReadFileText(other.cert));
    WriteFileText(dir.data + "/certstore/LocalMachine/My/" + wrongName + ".key", ReadFileText(other.key), 0600);

    ASSERT_EQ(ListStoreCertificates(entries.data(), status), 3) << status;
    std::vector<std::string> myOrder = {my1, my2};
    std::sort(myOrder.begin(), myOrder.end());
    EXPECT_EQ(entries[0].thumbprint, myOrder[0]);
    EXPECT_EQ(entries[1].thumbprint, myOrder[1]);
    EXPECT_EQ(std::string(entries[2].storeSetting), "LocalMachine\\WebHosting:" + web);
    for (int i = 0; i < 3; ++i) {
        const StoreCertificateEntry& e = entries[i];
        if (e.thumbprint == my1) {
            EXPECT_EQ(std::string(e.storeSetting), "LocalMachine\\My:" + my1);
            EXPECT_STREQ(e.displayName, "a.example.test");
            EXPECT_EQ(e.exportable, 1u);
            EXPECT_EQ(e.inPlace, 0u);
        } else if (e.thumbprint == my2) {
            EXPECT_STREQ(e.names, "b1.example.test, b2.example.test");
            EXPECT_EQ(e.exportable, 0u) << "a non-exportable cng key is listed but not usable";
            EXPECT_EQ(e.inPlace, 0u);
        } else {
            EXPECT_STREQ(e.storeLabel, "LocalMachine\\WebHosting");
            EXPECT_EQ(e.exportable, 0u);
            EXPECT_EQ(e.inPlace, 1u) << "a capi RSA or DSA key is read in place";
        }
        EXPECT_NE(std::string(e.expiryText).find(" UTC"), std::string::npos);
        EXPECT_GT(e.expiry, 0);
    }

    // The listed setting loads through the service's loader; the cng one does not.
    Check fromStore = RunCheck(1, "", "", "", entries[0].storeSetting);
    EXPECT_EQ(fromStore.ok, entries[0].exportable ? 1 : 0) << fromStore.report;
    Check cng = RunCheck(1, "", "", "", "LocalMachine\\My:" + my2);
    EXPECT_EQ(cng.ok, 0);
    EXPECT_NE(cng.status.find("Windows certificate store"), std::string::npos) << cng.status;
}

TEST_F(CertStatus, StoreStopsAtSixtyFour)
{
    // One key, seventy certificates: the walk stops at 64, My first.
    std::string key = dir.root + "/shared.key", out;
    ASSERT_EQ(Openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", key}, &out), 0);
    for (int i = 0; i < 70; ++i) {
        Pair p{dir.root + "/c" + std::to_string(i) + ".crt", key};
        ASSERT_EQ(Openssl({"req", "-x509", "-key", key, "-out", p.cert, "-days", "30", "-subj",
                           "/CN=host" + std::to_string(i) + ".example.test"},
                          &out),
                  0)
            << out;
        AddToStore(dir.data, i < 40 ? "My" : "WebHosting", p);
    }
    std::vector<StoreCertificateEntry> entries(HV_STORE_LIST_MAX);
    char status[HV_STORE_STATUS_BYTES];
    ASSERT_EQ(ListStoreCertificates(entries.data(), status), 64);
    EXPECT_STREQ(entries[39].storeLabel, "LocalMachine\\My");
    EXPECT_STREQ(entries[40].storeLabel, "LocalMachine\\WebHosting");
    EXPECT_EQ(ListStoreCertificates(nullptr, status), 0);
}

TEST_F(CertStatus, StoresThatCannotBeOpenedAreNamed)
{
    // Self-referring links fail to open whoever runs the test (root reads any mode).
    std::string location = dir.data + "/certstore/LocalMachine";
    ASSERT_EQ(CreateFolderPath(location.c_str(), 0700), 0);
    ASSERT_EQ(symlink("My", (location + "/My").c_str()), 0);
    std::vector<StoreCertificateEntry> entries(HV_STORE_LIST_MAX);
    char status[HV_STORE_STATUS_BYTES];
    // One store open is enough: the other's failure does not hide its certificates.
    EXPECT_EQ(ListStoreCertificates(entries.data(), status), 0);
    EXPECT_STREQ(status, "");
    ASSERT_EQ(symlink("WebHosting", (location + "/WebHosting").c_str()), 0);
    EXPECT_EQ(ListStoreCertificates(entries.data(), status), -1);
    char reason[HV_ERROR_TEXT_BYTES];
    FormatWindowsError(ELOOP, reason);
    EXPECT_EQ(std::string(status),
              std::string("Windows certificate store: the certificate stores cannot be opened (") + reason + ")");
}

TEST(CertStatusText, AppendBoundedAndStatusLine)
{
    char buffer[8] = "ab";
    AppendBounded(buffer, sizeof buffer, "cdefghij", 0);
    EXPECT_STREQ(buffer, "abcdefg");
    char small[8] = "ab";
    AppendBounded(small, sizeof small, "cdefghij", 2);
    EXPECT_STREQ(small, "abcd");
    AppendBounded(small, 0, "x", 0);
    AppendBounded(small, sizeof small, nullptr, 0);
    EXPECT_STREQ(small, "abcd");

    CertificateReport info = {};
    snprintf(info.subject, sizeof info.subject, "CN=only subject");
    snprintf(info.validToText, sizeof info.validToText, "2030-01-02 03:04:05 UTC");
    info.daysLeft = 12;
    char status[HV_CHECK_STATUS_BYTES];
    CertificateStatusLine(&info, status);
    EXPECT_STREQ(status, "CN=only subject, expires 2030-01-02 03:04:05 UTC (12 days left)");
    info.nameCount = 1;
    snprintf(info.names[0], sizeof info.names[0], "IP:10.0.0.5");
    info.warningCount = 2;
    CertificateStatusLine(&info, status);
    EXPECT_STREQ(status, "10.0.0.5, expires 2030-01-02 03:04:05 UTC (12 days left); 2 warning(s)");
}

}  // namespace
