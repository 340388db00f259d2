// The HTTPS certificate loader on files made by the openssl command line: the
// choice of key, certificate and chain, the summary and every warning, the
// failures and their exact lines, and the folder certificate store.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "tests/web/hv_https_fixtures.h"
#include "web/hv_cert_store.h"
#include "web/hv_https_certificate.h"
#include "web/hv_web_server.h"

namespace {

// Makes keys and certificates on disk with the openssl-based fixtures, runs the loader on them and
// compares its results, errors and warnings as text. One root and one intermediate are made per
// suite; a test adds its leaf with Leaf, passes paths or a store setting to Load, and reads the
// Outcome copied out before the loaded material is freed. The store tests inherit this and use Put
// to fill the folder store that SetUp points the loader at. Files stay in the folder until the
// suite ends, so a reused name would replace an earlier test's files.
std::mutex g_linesLock;
// Level and text of the lines logged since SetUp emptied the list. Take g_linesLock before reading
// or changing it.
std::vector<std::pair<int, std::string>> g_lines;

// Has the signature SetLogCallback takes. The text is copied into a std::string, so the logger's
// buffer may change once the call returns.
int CollectLine(int level, const char* text)
{
    std::lock_guard<std::mutex> g(g_linesLock);
    g_lines.emplace_back(level, text);
    return 0;
}

// The files every test shares: an EC root and intermediate, leaves under them.
class HttpsCertificateTest : public ::testing::Test {
protected:
    // GoogleTest runs this once per suite, and again for CertificateStoreTest, which inherits it
    // and so gets a fresh folder. The root is made first because the intermediate names it as its
    // issuer.
    static void SetUpTestSuite()
    {
        dir_ = new hvtest::WebTempDir();
        files_ = new hvtest::HttpsFiles(dir_->Path());
        files_->Key("root", "ec:prime256v1");
        files_->Cert("root", files_->Path("root.key"), "", 30, hvtest::HttpsFiles::CaExtensions());
        files_->Key("inter", "ec:prime256v1");
        files_->Cert("inter", files_->Path("inter.key"), "root", 30, hvtest::HttpsFiles::CaExtensions());
    }
    // Deletes in reverse order of creation, since files_ was built on the folder's path. The
    // pointers may stay stale, as the next suite's set-up assigns both anew.
    static void TearDownTestSuite()
    {
        delete files_;
        delete dir_;
    }
    // Runs before each test, so no log line carries over. The tests put nothing into noca, which
    // keeps the missing-issuer result independent of the CA certificates installed on the machine.
    void SetUp() override
    {
        std::lock_guard<std::mutex> g(g_linesLock);
        g_lines.clear();
        // The store's root folders and a system CA folder of our own.
        setenv("HELVN_APPDATA", (dir_->Path() + "/data").c_str(), 1);
        setenv("HELVN_SYSTEM_CA_DIR", (dir_->Path() + "/noca").c_str(), 1);
    }

    // A leaf signed by the intermediate with its own key file.
    static std::string Leaf(const std::string& name, const std::string& kind = "ec:prime256v1", int days = 30,
                            const std::string& extra = "", const std::string& digest = "-sha256")
    {
        // The key lands in name.key, so callers get it again with files_->Path(name + ".key").
        std::string key = files_->Key(name, kind);
        return files_->Cert(name, key, "inter", days, hvtest::HttpsFiles::LeafExtensions(extra), digest);
    }

    // On failure error holds the message and chain is -1; on success error is empty and chain is
    // the number of certificates to send besides the leaf, where 0 means none.
    struct Outcome {
        int result;
        std::string error;
        CertificateReport report;
        int chain;
    };
    // Runs one load and returns plain values, so tests have nothing to free. A null pass means no
    // pass phrase.
    static Outcome Load(const std::string& cert, const std::string& key, const std::string& chain,
                        const char* pass = nullptr, int passLength = -1, const char* store = nullptr)
    {
        CertificateLoadRequest request = {};
        // A non-null store pointer selects the store, even if the text is empty; otherwise the
        // three file paths are the source.
        request.source = store ? 1 : 0;
        request.certificatePath = cert.c_str();
        request.keyPath = key.c_str();
        request.chainPath = chain.c_str();
        request.passphrase = pass;
        request.passphraseLength = passLength;
        request.storeSetting = store;
        Outcome out;
        LoadedCertificate loaded;
        char error[HV_CERT_MESSAGE_BYTES];
        out.result = LoadCertificateMaterial(&request, &loaded, &out.report, error);
        out.error = out.result ? error : "";
        // The chain has to be counted here, because the next call frees the stack.
        out.chain = out.result ? -1 : sk_X509_num(loaded.chain);
        // Called after a failed load too, so LoadCertificateMaterial must leave the struct in a
        // state that can be released on either outcome.
        FreeLoadedCertificate(&loaded);
        return out;
    }
    // Joins the warnings in report order, each ended by a newline. Comparing the whole string
    // therefore checks their number and order as well as their text, and "" means there were none.
    static std::string Warnings(const CertificateReport& r)
    {
        std::string all;
        for (int i = 0; i < r.warningCount; ++i) all += std::string(r.warnings[i]) + "\n";
        return all;
    }

    // Static because SetUpTestSuite is static and the tests of a suite, each run on its own
    // fixture object, share one folder.
    static hvtest::WebTempDir* dir_;
    static hvtest::HttpsFiles* files_;
};
hvtest::WebTempDir* HttpsCertificateTest::dir_;
hvtest::HttpsFiles* HttpsCertificateTest::files_;

TEST_F(HttpsCertificateTest, LeafWithChainFileSummaryAndLogLines)
{
    std::string leaf = Leaf("leaf");
    // The root is put in on purpose: two certificates go in and one must come out in the chain.
    std::string chain = files_->Join("chain.pem", {files_->Path("inter.crt"), files_->Path("root.crt")});
    WebServer server;
    server.SetLogCallback(CollectLine);
    // Goes through the entry point that reports to a server's log, which Load bypasses. The empty
    // store setting leaves the files as the source.
    LoadedCertificate* loaded =
        LoadHttpsCertificate(leaf.c_str(), files_->Path("leaf.key").c_str(), chain.c_str(), nullptr, 0, "", &server);
    ASSERT_NE(nullptr, loaded);
    // The root of the chain file is neither sent nor reported as foreign.
    EXPECT_EQ(1, sk_X509_num(loaded->chain));
    // This call releases what the struct holds; Load uses it on a local variable as well. The
    // struct itself came from the heap here and needs its own free, in this order.
    FreeLoadedCertificate(loaded);
    free(loaded);
    std::lock_guard<std::mutex> g(g_linesLock);
    ASSERT_EQ(1u, g_lines.size());
    EXPECT_EQ(kLogNote, g_lines[0].first);
    // The anchors make PartialMatch cover the whole line. Both 29 and 30 are accepted because a
    // certificate made for 30 days has slightly less than that left once a second has passed. The
    // pattern needs groups and alternation, which GoogleTest's built-in simple matcher does not
    // have.
    EXPECT_TRUE(testing::internal::RE::PartialMatch(
        g_lines[0].second,
        "^HTTPS certificate loaded: CN=leaf; issuer CN=inter; valid .* UTC to .* UTC \\((29|30) days left\\); names "
        "DNS:localhost, IP:127.0.0.1; key EC 256 bits prime256v1; chain 1 intermediate certificate\\(s\\); from "
        "certificate file: PEM; key file: PEM; chain file: PEM$"))
        << g_lines[0].second;
}

TEST_F(HttpsCertificateTest, KeyFileFailuresAndTheirExactMessages)
{
    std::string leaf = Leaf("kf");
    // One file with certificate and key, used below wherever a load has to succeed without a
    // usable key file.
    std::string both = files_->Join("kf-both.pem", {leaf, files_->Path("kf.key")});
    std::string missing = files_->Path("absent.key");
    std::string garbage = files_->Path("garbage.pem");
    WriteFileText(garbage, "not a certificate at all\n");

    // Key file missing, the key in the certificate file: loads, the warning comes first.
    Outcome a = Load(both, missing, files_->Path("inter.crt"));
    ASSERT_EQ(0, a.result) << a.error;
    EXPECT_EQ(missing +
                  ": cannot be opened (No such file or directory) - the key file was ignored and the private "
                  "key in " +
                  both + " was used; clear the key file setting or point it at this certificate's key",
              a.report.warnings[0]);

    // Key file missing and no key anywhere: the key file's own sentence.
    Outcome b = Load(leaf, missing, "");
    // Here the certificate file holds no key, so the same missing key file that gave a warning
    // above now fails the load.
    EXPECT_EQ(1, b.result);
    EXPECT_EQ(missing + ": cannot be opened (No such file or directory)", b.error);

    // Plus an unreadable chain file: both, joined by "; also ".
    Outcome c = Load(leaf, missing, garbage);
    EXPECT_EQ(1, c.result);
    // Position 0 makes this a prefix check: the two paths, the first reason and their order are
    // fixed, while the reason given for the garbage file is left open.
    EXPECT_EQ(0u, c.error.find(missing + ": cannot be opened (No such file or directory); also " + garbage + ": "))
        << c.error;

    // The same file reached through a link is read once.
    std::string link = files_->Path("kf-link.pem");
    ASSERT_EQ(0, symlink(both.c_str(), link.c_str()));
    Outcome d = Load(both, link, link);
    ASSERT_EQ(0, d.result) << d.error;
    // The link is given as key file and as chain file. Had either been read as a file of its own,
    // the source text would name it too.
    EXPECT_EQ("certificate file: PEM", std::string(d.report.source));

    // A pass phrase of 1,024 bytes is refused, 1,023 accepted.
    std::string pass(1024, 'p');
    // This file loaded above without a pass phrase, so the length limit holds even where none is
    // needed.
    EXPECT_EQ("the password or passphrase is longer than 1023 characters",
              Load(both, "", "", pass.c_str(), 1024).error);
    EXPECT_EQ(0, Load(both, "", "", pass.c_str(), 1023).result);
}

TEST_F(HttpsCertificateTest, ChoosingAmongKeysAndCertificates)
{
    std::string one = Leaf("k1"), two = Leaf("k2");
    // Both pairs are complete, so either key would work. The loader refuses instead of picking
    // one.
    std::string twoKeys = files_->Join("two-keys.pem", {one, files_->Path("k1.key"), two, files_->Path("k2.key")});
    Outcome a = Load(twoKeys, "", "");
    EXPECT_EQ("more than one private key was found in " + twoKeys + " - keep only the server's key", a.error);

    // An expired and a valid certificate for one key: the valid one, one ignored.
    std::string key = files_->Path("k1.key");
    // Signed for k1's existing key, so both certificates match it; the -1 days put its end in the
    // past. Its different name lets the subject check below tell which one was chosen.
    std::string expired = files_->Cert("k1-old", key, "inter", -1, hvtest::HttpsFiles::LeafExtensions());
    std::string pair = files_->Join("old-new.pem", {one, expired});
    Outcome b = Load(pair, key, files_->Path("inter.crt"));
    ASSERT_EQ(0, b.result) << b.error;
    EXPECT_STREQ("CN=k1", b.report.subject);
    EXPECT_EQ("1 other certificate(s) for the same key were ignored\n", Warnings(b.report));

    // A certificate of another key in the files is reported, not sent.
    std::string extra = files_->Join("extra.pem", {one, two});
    Outcome c = Load(extra, key, files_->Path("inter.crt"));
    // The key is k1's, so k2's certificate is neither the leaf nor an issuer of it. It costs a
    // warning and the load goes on.
    EXPECT_EQ("1 certificate(s) in the given files are not part of this certificate's chain and are not sent\n",
              Warnings(c.report));
}

TEST_F(HttpsCertificateTest, WarningsOfWeakOrUnsuitableCertificates)
{
    // Each row departs from the plain "thirty" row in one property. The rows about keys, digests
    // and usages keep 30 days, so that an expiry warning cannot come first and break the prefix
    // check below. Names become file names and must differ.
    struct Case {
        const char* name;
        const char* kind;
        int days;
        const char* extra;
        const char* digest;
        const char* warning;  // empty: none
    } cases[] = {
        {"ten", "ec:prime256v1", 10, "", "-sha256", "the certificate expires in "},
        {"thirty", "ec:prime256v1", 30, "", "-sha256", ""},
        {"rsa1024", "rsa:1024", 30, "", "-sha256", "the RSA key has only 1024 bits - use 2048 bits or more"},
        {"dsa", "dsa", 30, "", "-sha256",
         "a DSA certificate cannot be used by browsers - reissue it with an RSA or ECDSA key"},
        {"k256", "ec:secp256k1", 30, "", "-sha256",
         "browsers may refuse an ECDSA certificate on secp256k1 - reissue it on P-256 or P-384"},
        {"sha1", "ec:prime256v1", 30, "", "-sha1",
         "the certificate is signed with SHA-1 - browsers refuse it; reissue it with SHA-256"},
        {"client", "ec:prime256v1", 30, "extendedKeyUsage=clientAuth\n", "-sha256",
         "the certificate is not valid for TLS server authentication (extended key usage)"},
        {"ku", "ec:prime256v1", 30, "keyUsage=keyEncipherment\n", "-sha256",
         "the certificate is not valid for TLS server signatures (key usage without digitalSignature) - browsers "
         "may refuse it; reissue it with digitalSignature"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string cert = Leaf(c.name, c.kind, c.days, c.extra, c.digest);
        Outcome o = Load(cert, files_->Path(std::string(c.name) + ".key"), files_->Path("inter.crt"));
        // Even the certificates browsers refuse must load: these findings are warnings and do not
        // stop the server from using the certificate.
        ASSERT_EQ(0, o.result) << o.error;
        std::string w = Warnings(o.report);
        if (c.warning[0])
            EXPECT_EQ(0u, w.find(c.warning)) << w;
        else
            EXPECT_EQ("", w);
    }
}

TEST_F(HttpsCertificateTest, NamesBeyondSixtyFourAndSeventeenIntermediates)
{
    std::string san = "subjectAltName=";
    // Makes n0 to n64, 65 names, with a comma before all but the first.
    for (int i = 0; i < 65; ++i) san += (i ? ",DNS:n" : "DNS:n") + std::to_string(i) + ".example.test";
    std::string key = files_->Key("many", "ec:prime256v1");
    // The extensions are written out here because LeafExtensions brings names of its own, as the
    // first test's summary shows, and those would upset the count.
    std::string cert = files_->Cert("many", key, "inter", 30, "basicConstraints=CA:FALSE\n" + san + "\n");
    Outcome o = Load(cert, key, files_->Path("inter.crt"));
    ASSERT_EQ(0, o.result) << o.error;
    EXPECT_EQ(64, o.report.nameCount);
    char summary[HV_CERT_SUMMARY_BYTES];
    FormatCertificateSummary(&o.report, summary);
    // The report keeps n0 to n63, so n63 is the last name printed and 65 - 64 = 1 is left for the
    // "more" part.
    EXPECT_NE(nullptr, strstr(summary, ", DNS:n63.example.test (+1 more); key EC")) << summary;

    // root -> i1 -> ... -> i17 -> leaf: sixteen are sent.
    std::vector<std::string> chain;
    std::string issuer = "root";
    // Every round signs with the certificate of the round before, so issuer ends as i17, which
    // then signs the leaf. The file lists them from the root's side, the reverse of the order in
    // which a leaf's chain is followed.
    for (int i = 1; i <= 17; ++i) {
        std::string name = "i" + std::to_string(i);
        files_->Key(name, "ec:prime256v1");
        chain.push_back(
            files_->Cert(name, files_->Path(name + ".key"), issuer, 30, hvtest::HttpsFiles::CaExtensions()));
        issuer = name;
    }
    std::string deepKey = files_->Key("deep", "ec:prime256v1");
    std::string deep = files_->Cert("deep", deepKey, issuer, 30, hvtest::HttpsFiles::LeafExtensions());
    Outcome d = Load(deep, deepKey, files_->Join("deep-chain.pem", chain));
    ASSERT_EQ(0, d.result) << d.error;
    // Seventeen were given. The surplus one is left out without failing the load, and the report's
    // count must agree with the real stack.
    EXPECT_EQ(16, d.chain);
    EXPECT_EQ(16, d.report.chainCount);
}

TEST_F(HttpsCertificateTest, MissingIssuerLooksInTheStoreRootFolder)
{
    std::string leaf = Leaf("orphan");
    Outcome a = Load(leaf, files_->Path("orphan.key"), "");
    EXPECT_EQ("the issuer of \"CN=inter\" was not found in the given files - browsers may report a missing "
              "intermediate certificate; add the intermediate (chain) file\n",
              Warnings(a.report));
    // The first load had to run before this folder existed. The file stays for the rest of the
    // suite, so a later test that expects a missing issuer would find the intermediate here.
    std::string root = dir_->Path() + "/data/certstore/LocalMachine/Root";
    ASSERT_EQ(0, system(("mkdir -p " + root).c_str()));
    WriteFileText(root + "/inter.pem", ReadFileText(files_->Path("inter.crt")));
    // Same leaf and same arguments as before, so the added file alone explains why the warning is
    // gone.
    EXPECT_EQ("", Warnings(Load(leaf, files_->Path("orphan.key"), "").report));
}

TEST(StoreSetting, ParsedFormsAndRefusals)
{
    const std::string hex = "0123456789abcdef0123456789ABCDEF01234567";
    std::string grouped;
    // Splits the 40 digits into 20 pairs with spaces between them, the way thumbprints are often
    // displayed.
    for (size_t i = 0; i < hex.size(); i += 2) grouped += (i ? " " : "") + hex.substr(i, 2);
    struct Case {
        std::string text;
        int valid;
        const char* display;
    } cases[] = {
        {"\xe2\x80\x8e"
         "CERT:\\LocalMachine\\My\\" +
             grouped,
         1, "LocalMachine\\My"},
        {"LocalMachine\\Personal:" + hex, 1, "LocalMachine\\My"},
        {"localmachine\\web hosting:" + hex, 1, "LocalMachine\\WebHosting"},
        {"CurrentUser/my:" + hex, 1, "CurrentUser\\My"},
        {"LocalMachine:" + hex, 0, ""},
        {"LocalMachine\\My:" + hex.substr(1), 0, ""},
        {"LocalMachine\\My:" + hex + "0", 0, ""},
        {"LocalMachine\\My.Old:" + hex, 0, ""},
        {"Elsewhere\\My:" + hex, 0, ""},
    };
    // The rows cover other spellings that end in one display name, such as Personal for My, and
    // refusals. Two of those miss the length by one: substr(1) leaves 39 digits and the added "0"
    // makes 41.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        StoreLocation where;
        EXPECT_EQ(c.valid, ParseStoreSetting(c.text.c_str(), &where));
        // Checked for refusals too: a setting that is not valid must leave the display name empty.
        EXPECT_STREQ(c.display, where.displayName);
        // The input mixes upper and lower case, and the parsed thumbprint must be all lower case.
        if (c.valid) EXPECT_STREQ("0123456789abcdef0123456789abcdef01234567", where.thumbprintHex);
    }
}

// Puts a certificate (and optionally its key and meta file) into LocalMachine\My.
class CertificateStoreTest : public HttpsCertificateTest {
protected:
    // Stores the files under the certificate's SHA-1 thumbprint, the name the loader looks up, and
    // returns a setting that selects them. The cert path must lead to a readable PEM certificate.
    // The thumbprint also goes to hex, for building expected messages.
    std::string Put(const std::string& cert, const std::string& key, const std::string& meta, std::string* hex)
    {
        X509* x = nullptr;
        FILE* f = fopen(cert.c_str(), "r");
        if (f) {
            x = PEM_read_X509(f, nullptr, nullptr, nullptr);
            fclose(f);
        }
        unsigned char md[20];
        unsigned int n = 0;
        X509_digest(x, EVP_sha1(), md, &n);
        X509_free(x);
        hex->clear();
        char two[3];
        for (unsigned i = 0; i < n; ++i) {
            // The zero padding matters: byte 0x0a must give "0a", or the name would fall short of
            // 40 digits.
            snprintf(two, sizeof two, "%02x", md[i]);
            *hex += two;
        }
        std::string folder = dir_->Path() + "/data/certstore/LocalMachine/My";
        EXPECT_EQ(0, system(("mkdir -p " + folder).c_str()));
        WriteFileText(folder + "/" + *hex + ".pem", ReadFileText(cert));
        // An empty key writes no key file, which is how a test gets a store certificate without a
        // private key.
        if (!key.empty()) WriteFileText(folder + "/" + *hex + ".key", ReadFileText(key), 0600);
        if (!meta.empty()) WriteFileText(folder + "/" + *hex + ".meta", meta);
        return "LocalMachine\\My:" + *hex;
    }
};

TEST_F(CertificateStoreTest, KeysExportedUsedInPlaceOrRefused)
{
    std::string hex;
    std::string ca = dir_->Path() + "/data/certstore/LocalMachine/CA";
    ASSERT_EQ(0, system(("mkdir -p " + ca).c_str()));
    // The store loads below pass no chain file, so the intermediate has to be found in this
    // folder.
    WriteFileText(ca + "/inter.pem", ReadFileText(files_->Path("inter.crt")));

    // The returned setting is dropped because this case writes its own spelling of it from hex.
    Put(Leaf("st1"), files_->Path("st1.key"), "", &hex);
    // Written as a path after a direction mark, the thumbprint in groups.
    std::string setting = "\xe2\x80\x8f"
                          "cert:\\LocalMachine\\My\\";
    // Groups of four leave a space after the last one as well, which the parser has to accept.
    for (size_t i = 0; i < hex.size(); i += 4) setting += hex.substr(i, 4) + " ";
    Outcome a = Load("", "", "", nullptr, 0, setting.c_str());
    ASSERT_EQ(0, a.result) << a.error;
    EXPECT_EQ(1, a.chain);  // the intermediate from CA; the root is not sent
    char summary[HV_CERT_SUMMARY_BYTES];
    FormatCertificateSummary(&a.report, summary);
    // No meta file was written for st1, so this also shows that a key counts as exportable by
    // default.
    EXPECT_NE(nullptr, strstr(summary, "; from Windows certificate store LocalMachine\\My (key exported in memory)"))
        << summary;

    setting = Put(Leaf("st2"), files_->Path("st2.key"), "exportable=0\nprovider=capi\n", &hex);
    Outcome b = Load("", "", "", nullptr, 0, setting.c_str());
    ASSERT_EQ(0, b.result) << b.error;
    // exportable=0 alone does not fail the load: with provider=capi the key is used in place,
    // while the same meta with provider=cng is refused below.
    EXPECT_EQ(1u, b.report.keyInPlace);

    setting = Put(Leaf("st3"), files_->Path("st3.key"), "exportable=0\nprovider=cng\n", &hex);
    EXPECT_EQ(0u, Load("", "", "", nullptr, 0, setting.c_str())
                      .error.find("Windows certificate store: the private key of " + hex +
                                  " is not exportable and cannot be used in place by this build"));

    std::string edKey = files_->Key("ed", "ed25519");
    setting = Put(files_->Cert("ed", edKey, "", 30, hvtest::HttpsFiles::LeafExtensions()), edKey, "", &hex);
    // The key file is present and belongs to the certificate, so the key's type is the reason for
    // the refusal.
    EXPECT_EQ("Windows certificate store: the certificate " + hex +
                  " holds a key type this server cannot use (Ed25519)",
              Load("", "", "", nullptr, 0, setting.c_str()).error);

    setting = Put(Leaf("st4"), "", "", &hex);
    EXPECT_EQ("Windows certificate store: the certificate " + hex + " has no private key",
              Load("", "", "", nullptr, 0, setting.c_str()).error);

    // A file whose certificate is not its name's thumbprint counts as absent; so does a missing store.
    std::string wrong = "LocalMachine\\My:" + std::string(40, 'a');
    // Puts st4's certificate under a name of forty "a"s. The loader must compare the certificate's
    // own digest with the name, or it would find this one.
    WriteFileText(dir_->Path() + "/data/certstore/LocalMachine/My/" + std::string(40, 'a') + ".pem",
                  ReadFileText(files_->Path("st4.crt")));
    EXPECT_EQ("Windows certificate store: no certificate with thumbprint " + std::string(40, 'a') +
                  " in LocalMachine\\My",
              Load("", "", "", nullptr, 0, wrong.c_str()).error);
    // The store name has a valid form, so the setting parses and the lookup fails, with the same
    // sentence as for a missing certificate.
    std::string nostore = "LocalMachine\\Nowhere:" + std::string(40, 'b');
    EXPECT_EQ("Windows certificate store: no certificate with thumbprint " + std::string(40, 'b') +
                  " in LocalMachine\\Nowhere",
              Load("", "", "", nullptr, 0, nostore.c_str()).error);
    // Two digits are too few for a thumbprint, so this is refused as a setting, and the message
    // quotes it.
    EXPECT_EQ("Windows certificate store: the store setting 'LocalMachine\\My:12' is not valid - use "
              "LocalMachine\\My:<40-hex thumbprint>",
              Load("", "", "", nullptr, 0, "LocalMachine\\My:12").error);

    if (geteuid() != 0) {  // root reads any file
        setting = Put(Leaf("st5"), files_->Path("st5.key"), "", &hex);
        // The key file exists but cannot be opened, which must be told apart from the "has no
        // private key" case of st4.
        chmod((dir_->Path() + "/data/certstore/LocalMachine/My/" + hex + ".key").c_str(), 0);
        EXPECT_EQ(0u, Load("", "", "", nullptr, 0, setting.c_str())
                          .error.find("Windows certificate store: the private key of " + hex +
                                      " cannot be read by this account"));
    }
}

}  // namespace
