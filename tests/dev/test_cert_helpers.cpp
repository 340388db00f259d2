// test_cert_helpers.cpp - the small text helpers of the certificate code, the
// pass-phrase forms, and the self-signed default certificate read back.
#include <errno.h>
#include <gtest/gtest.h>
#include <openssl/asn1err.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/proverr.h>

#include <string>
#include <thread>
#include <vector>

#include "dev/source/hv_bounded_text.h"
#include "dev/source/hv_cert_names.h"
#include "dev/source/hv_cert_reader.h"
#include "dev/source/hv_openssl_ready.h"
#include "dev/source/hv_passphrase.h"
#include "tests/support/hv_dbu_test_folder.h"
#include "web/hv_self_signed_cert.h"

namespace {

TEST(CertHelpers, FormatUtcTimeAcrossTheEpoch)
{
    struct {
        int64_t seconds;
        const char* text;
    } cases[] = {
        {0, "1970-01-01 00:00:00 UTC"},
        {-1, "1969-12-31 23:59:59 UTC"},
        {951782400, "2000-02-29 00:00:00 UTC"},
        {-62135596800LL, "0001-01-01 00:00:00 UTC"},
    };
    for (const auto& c : cases) {
        char out[HV_UTC_TIME_BYTES];
        FormatUtcTime(out, c.seconds);
        EXPECT_STREQ(out, c.text) << c.seconds;
    }
}

TEST(CertHelpers, BoundedCopiesNeverEndInsideACharacter)
{
    char out[4];
    CopyPrintableText(out, sizeof out, "ab\xC3\xA9z", -1);  // "abéz": é would need bytes 3 and 4
    EXPECT_STREQ(out, "ab");
    CopyPrintableText(out, sizeof out, "a\xC3\xA9z", -1);
    EXPECT_STREQ(out, "a\xC3\xA9");
    char control[16];
    CopyPrintableText(control, sizeof control,
                      "a\tb\x7f"
                      "c",
                      4);
    EXPECT_STREQ(control, "a?b?");

    char small[8];
    FixedText text = {small, sizeof small, 0};
    text.AppendFormat("%s", "abc");
    text.AppendFormat("%d", 12345);
    text.AppendFormat("more");
    EXPECT_STREQ(small, "abc1234");
    EXPECT_EQ(text.length, 7u);
    FormatTextTerminated(small, sizeof small, "%s", "0123456789");
    EXPECT_STREQ(small, "0123456");
}

TEST(CertHelpers, ErrorTexts)
{
    char out[HV_ERROR_TEXT_BYTES];
    FormatWindowsError(ENOENT, out);
    EXPECT_STREQ(out, "No such file or directory");
    FormatWindowsError(987654, out);
    EXPECT_STREQ(out, "error 987654");
}

TEST(CertHelpers, PassphraseForms)
{
    PassphraseForms forms;
    BuildPassphraseForms("caf\xC3\xA9", 5, &forms);
    EXPECT_EQ(forms.latin1Present, 1u);
    EXPECT_EQ(std::string(forms.latin1, forms.latin1Length), "caf\xE9");
    EXPECT_EQ(forms.utf16Needed, 0u);
    PassphraseCandidate c[HV_MAX_PASSPHRASE_CANDIDATES];
    // Text, Latin-1, widened, null, empty.
    ASSERT_EQ(BuildPassphraseCandidates(&forms, PASSPHRASE_WITH_NULL | PASSPHRASE_WITH_UTF16, c), 5);
    EXPECT_EQ(c[2].isUtf16, 1);
    EXPECT_EQ(std::string((const char*)c[2].data, (size_t)c[2].length), std::string("\0c\0a\0f\0\xC3\0\xA9\0\0", 12));
    EXPECT_EQ(c[3].data, nullptr);
    EXPECT_EQ(c[4].length, 0);
    // Traditional PEM keys and PVK files: text, Latin-1, empty.
    EXPECT_EQ(BuildPassphraseCandidates(&forms, 0, c), 3);
    EXPECT_EQ(BuildPassphraseCandidates(nullptr, PASSPHRASE_WITH_NULL, c), 2);

    unsigned char utf16[16];
    uint32_t length = 0;
    EXPECT_EQ(Utf8ToUtf16BeZ("\xF0\x9F\x94\x91", 4, utf16, sizeof utf16, &length), 1);  // a surrogate pair
    EXPECT_EQ(std::string((const char*)utf16, length), std::string("\xD8\x3D\xDD\x11\0\0", 6));
    EXPECT_EQ(Utf8ToUtf16BeZ("\xC0\xAF", 2, utf16, sizeof utf16, &length), 0);      // overlong
    EXPECT_EQ(Utf8ToUtf16BeZ("\xED\xA0\x80", 3, utf16, sizeof utf16, &length), 0);  // surrogate value
    BuildPassphraseForms("\xE2\x82\xAC", 3, &forms);                                // "€": no Latin-1 form
    EXPECT_EQ(forms.latin1Present, 0u);
    EXPECT_EQ(forms.utf16Needed, 1u);
    WipePassphraseForms(&forms);
}

TEST(CertHelpers, UnsupportedEncryptionIsToldApartFromAWrongPassphrase)
{
    struct {
        int lib;
        int reason;
        int unsupported;
    } cases[] = {
        {ERR_LIB_EVP, ERR_R_UNSUPPORTED, 1},  // a fetch no provider can answer
        {ERR_LIB_EVP, ERR_R_FETCH_FAILED, 1},
        {ERR_LIB_PROV, PROV_R_UNSUPPORTED_KEY_SIZE, 1},
        {ERR_LIB_EVP, EVP_R_UNSUPPORTED_PRF, 1},
        {ERR_LIB_PEM, PEM_R_UNSUPPORTED_ENCRYPTION, 1},
        {ERR_LIB_PKCS12, PKCS12_R_UNKNOWN_DIGEST_ALGORITHM, 1},
        {ERR_LIB_EVP, EVP_R_BAD_DECRYPT, 0},  // what a wrong pass phrase leaves
        {ERR_LIB_PKCS12, PKCS12_R_MAC_VERIFY_FAILURE, 0},
    };
    for (const auto& c : cases) {
        ERR_raise(ERR_LIB_ASN1, ASN1_R_HEADER_TOO_LONG);  // an unrelated error before it
        ERR_raise(c.lib, c.reason);
        EXPECT_EQ(IsUnsupportedEncryptionError(), c.unsupported) << c.lib << "/" << c.reason;
        EXPECT_EQ(ERR_peek_error(), 0ul);  // the queue is drained
    }
}

TEST(CertHelpers, SelfSignedCertificateReadsBack)
{
    ASSERT_EQ(EnsureOpenSslReady(), 1);
    hvtest::DbuTestFolder folder;
    std::string path = folder.File("sslcert_selfsigned.pem");
    ASSERT_EQ(CreateSelfSignedCertificate(path.c_str()), 0);

    CertificateObjectSet objects;
    ASSERT_EQ(InitCertificateObjectSet(&objects), 1);
    char description[HV_CERT_DESCRIPTION_BYTES], error[HV_CERT_ERROR_BYTES];
    int missing = 0;
    ASSERT_EQ(ReadCertificateFile(path.c_str(), CERT_SOURCE_CERTIFICATE_FILE, &objects, nullptr, description,
                                  sizeof description, error, sizeof error, &missing),
              1)
        << error;
    EXPECT_STREQ(description, "PEM");
    ASSERT_EQ(sk_X509_num(objects.certificates), 1);
    EXPECT_EQ(objects.keyCount, 1);
    X509* certificate = sk_X509_value(objects.certificates, 0);
    EXPECT_EQ(IsSelfSignedCertificate(certificate), 1);
    char name[512];
    X509NameToText(X509_get_subject_name(certificate), name, sizeof name);
    std::string text = name;
    EXPECT_EQ(text.rfind("CN=", 0), 0u) << text;
    EXPECT_NE(text.find("O=My Company\\, Inc."), std::string::npos) << text;
    EXPECT_EQ(text.substr(text.size() - 5), ",C=US") << text;
    int64_t from = 0, to = 0;
    EXPECT_EQ(Asn1TimeToUnixSeconds(X509_get0_notBefore(certificate), &from), 1);
    EXPECT_EQ(Asn1TimeToUnixSeconds(X509_get0_notAfter(certificate), &to), 1);
    // 365 days; the two times are taken apart, so a second may tick between them.
    EXPECT_GE(to - from, 31536000);
    EXPECT_LE(to - from, 31536001);
    EXPECT_EQ(Asn1TimeToUnixSeconds(nullptr, &from), 0);
    EXPECT_EQ(from, 0);
    FreeCertificateObjectSet(&objects);
}

TEST(CertHelpers, NamesKeepNonAsciiReadableAndOtherCertificatesAreNotSelfSigned)
{
    X509_NAME* name = X509_NAME_new();
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, (const unsigned char*)"M\xC3\xBCller", -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, (const unsigned char*)"A+B", -1, -1, 0);
    char out[128];
    X509NameToText(name, out, sizeof out);
    EXPECT_STREQ(out, "O=A\\+B,CN=M\xC3\xBCller");
    X509_NAME_free(name);
    X509* empty = X509_new();
    EXPECT_EQ(IsSelfSignedCertificate(empty), 0);  // no key to verify with
    X509_free(empty);
}

TEST(CertHelpers, OpenSslSetUpFromManyThreads)
{
    std::vector<std::thread> threads;
    std::vector<int> results(8, 0);
    for (int i = 0; i < 8; ++i) threads.emplace_back([&results, i] { results[i] = EnsureOpenSslReady(); });
    for (auto& t : threads) t.join();
    for (int r : results) EXPECT_EQ(r, 1);
}

}  // namespace
