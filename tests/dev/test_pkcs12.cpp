// test_pkcs12.cpp - PKCS#12 containers with the pass phrase in its forms: UTF-8
// text, UTF-16 for characters above U+00FF, the bytes widened one by one as
// older tools did, no password at all, and ciphers that need the legacy provider.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>

#include <string>

#include "dev/source/hv_cert_reader.h"
#include "dev/source/hv_openssl_ready.h"
#include "dev/source/hv_pkcs12_reader.h"
#include "tests/dev/hv_cert_fixtures.h"

namespace {

// Exports one certificate and key into PKCS#12 files under several pass phrases, with and without
// legacy ciphers, and opens them through the server's certificate reader. The suite makes the
// files once and the tests only read them; Read turns each attempt into an Outcome with success,
// message and object counts. One test goes below the reader to the MAC check, and another unloads
// the legacy provider and loads it again.
const char kCyrillic[] = "\xD0\xBF\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C";  // "пароль"
const char kEAcute[] = "\xC3\xA9";                                            // "é"
const char kMojibake[] = "\xC3\x83\xC2\xA9";  // "Ã©", the UTF-8 bytes of "é" read as Latin-1

struct Outcome {
    int ok;
    std::string error;
    int keys;
    int certificates;
};

Outcome Read(const std::string& path, const char* passphrase)
{
    CertificateObjectSet objects;
    InitCertificateObjectSet(&objects);
    PassphraseForms forms;
    // Null means no pass phrase was entered and reaches the reader as null forms, while an empty
    // string still builds forms; nopass.p12 must open both ways.
    if (passphrase) BuildPassphraseForms(passphrase, strlen(passphrase), &forms);
    char description[HV_CERT_DESCRIPTION_BYTES], error[HV_CERT_ERROR_BYTES];
    int missing = 0;
    Outcome o;
    o.ok = ReadCertificateFile(path.c_str(), CERT_SOURCE_CERTIFICATE_FILE, &objects, passphrase ? &forms : nullptr,
                               description, sizeof description, error, sizeof error, &missing);
    // The message begins with the path and two more characters, skipped here so that tests compare
    // only the wording.
    o.error = o.ok ? "" : error + path.size() + 2;
    o.keys = objects.keyCount;
    o.certificates = sk_X509_num(objects.certificates);
    printf("  %-22s %s\n", path.substr(path.rfind('/') + 1).c_str(), o.ok ? description : error);
    FreeCertificateObjectSet(&objects);
    WipePassphraseForms(&forms);
    return o;
}

class Pkcs12Test : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        EnsureOpenSslReady();
        fx = new hvtest::CertFixtures();
        // Returning here leaves the files unmade; SetUp then fails each test before it can look
        // for them.
        if (!fx->Ok()) return;
        Export("eacute.p12", std::string("pass:") + kEAcute, false);
        Export("cyrillic.p12", std::string("pass:") + kCyrillic, false);
        // This text is U+00C3 U+00A9, so the file is made with the UTF-16 bytes 00 C3 00 A9, the
        // same as widening the UTF-8 bytes of "é", C3 A9, one by one.
        Export("widened.p12", std::string("pass:") + kMojibake, true);
        Export("nopass.p12", "pass:", false);
        Export("nopass_legacy.p12", "pass:", true);
        Export("aes.p12", "pass:vault", false);
        Export("rc2.p12", "pass:vault", true);
    }
    static void TearDownTestSuite()
    {
        delete fx;
        fx = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(fx && fx->Ok()); }

    static void Export(const char* name, const std::string& passout, bool legacy)
    {
        std::vector<std::string> args = {
            "pkcs12",   "-export", "-in",  fx->Path("leaf.pem"), "-inkey", fx->Path("leaf.key"),
            "-passout", passout,   "-out", fx->Path(name)};
        // Selects older ciphers that need OpenSSL's legacy provider.
        if (legacy) args.push_back("-legacy");
        fx->Openssl(args);
    }

    static hvtest::CertFixtures* fx;
};
hvtest::CertFixtures* Pkcs12Test::fx = nullptr;

TEST_F(Pkcs12Test, OpensWithEachFormOfThePassphrase)
{
    // widened.p12 opens in two ways: with "é" through its widened form, and with the longer text
    // as ordinary UTF-8.
    struct Case {
        const char* file;
        const char* passphrase;
    } cases[] = {
        {"eacute.p12", kEAcute},        {"cyrillic.p12", kCyrillic}, {"widened.p12", kEAcute},
        {"widened.p12", kMojibake},     {"nopass.p12", nullptr},     {"nopass.p12", ""},
        {"nopass_legacy.p12", nullptr}, {"aes.p12", "vault"},        {"rc2.p12", "vault"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Outcome o = Read(fx->Path(c.file), c.passphrase);
        EXPECT_EQ(o.ok, 1) << o.error;
        EXPECT_EQ(o.keys, 1);
        EXPECT_EQ(o.certificates, 1);
    }
}

TEST_F(Pkcs12Test, WrongOrMissingPassphrase)
{
    EXPECT_EQ(Read(fx->Path("aes.p12"), "wrong").error, "the password or passphrase is wrong");
    EXPECT_EQ(Read(fx->Path("aes.p12"), nullptr).error, "is password-protected - enter its password or passphrase");
    EXPECT_EQ(Read(fx->Path("rc2.p12"), "wrong").error, "the password or passphrase is wrong");
    // "é" as its own UTF-8 is not what made the widened file's MAC: only the
    // widened form opens it, and a near miss must not.
    EXPECT_EQ(Read(fx->Path("widened.p12"), "e").error, "the password or passphrase is wrong");
}

TEST_F(Pkcs12Test, Utf16MacCheckTakesTheBytesAsTheyAre)
{
    std::string der = fx->Read("cyrillic.p12");
    const unsigned char* p = (const unsigned char*)der.data();
    PKCS12* pkcs12 = d2i_PKCS12(nullptr, &p, (long)der.size());
    ASSERT_NE(pkcs12, nullptr);
    PassphraseForms forms;
    BuildPassphraseForms(kCyrillic, strlen(kCyrillic), &forms);
    ASSERT_EQ(forms.utf16Needed, 1u);
    PassphraseCandidate utf16 = {forms.utf16, (int32_t)forms.utf16Length, 1};
    PassphraseCandidate widened = {forms.widened, (int32_t)forms.widenedLength, 1};
    // The first letter is U+043F, so the file was made with 04 3F, while widening its UTF-8 bytes
    // gives 00 D0 00 BF and cannot match the MAC.
    EXPECT_EQ(Pkcs12VerifyMacUtf16(pkcs12, &utf16), 1);
    EXPECT_EQ(Pkcs12VerifyMacUtf16(pkcs12, &widened), 0);
    PKCS12_free(pkcs12);

    // The widened file: OpenSSL's own check with "é" fails, the widened bytes pass.
    der = fx->Read("widened.p12");
    p = (const unsigned char*)der.data();
    pkcs12 = d2i_PKCS12(nullptr, &p, (long)der.size());
    ASSERT_NE(pkcs12, nullptr);
    BuildPassphraseForms(kEAcute, strlen(kEAcute), &forms);
    PassphraseCandidate eWidened = {forms.widened, (int32_t)forms.widenedLength, 1};
    // OpenSSL reads "é" as U+00E9 and tries 00 E9, but this file was made with 00 C3 00 A9.
    EXPECT_EQ(PKCS12_verify_mac(pkcs12, kEAcute, (int)strlen(kEAcute)), 0);
    EXPECT_EQ(Pkcs12VerifyMacUtf16(pkcs12, &eWidened), 1);
    // The failed check can leave entries in the thread's error queue, which must not carry over
    // into later OpenSSL calls.
    ERR_clear_error();
    PKCS12_free(pkcs12);
    WipePassphraseForms(&forms);
}

TEST_F(Pkcs12Test, WithoutTheLegacyProviderRc2IsUnsupportedNotWrong)
{
    ASSERT_EQ(SetLegacyProviderLoaded(0), 1);
    // The outcome is kept and compared only after the provider is loaded again, because its state
    // outlasts this test and other tests read legacy files.
    Outcome o = Read(fx->Path("rc2.p12"), "vault");
    ASSERT_EQ(SetLegacyProviderLoaded(1), 1);
    EXPECT_EQ(o.error,
              "is protected with an encryption method this server cannot read - export it again with AES-256 or 3DES");
    EXPECT_EQ(Read(fx->Path("rc2.p12"), "vault").ok, 1);
}

}  // namespace
