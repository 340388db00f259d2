// Certificate requests: the files CreateCertificateRequest writes, checked by
// the openssl program and by the library, and the subject readers on
// certificates, requests and files that are neither.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdio.h>
#include <sys/stat.h>

#include <string>

#include "dev/source/hv_rsa_key.h"
#include "guisource/panelcore/hv_cert_request.h"
#include "tests/support/hv_shell_process.h"

namespace {

struct Subject {
    char cn[HV_SUBJECT_TEXT_SIZE], ou[HV_SUBJECT_TEXT_SIZE], o[HV_SUBJECT_TEXT_SIZE], l[HV_SUBJECT_TEXT_SIZE],
        st[HV_SUBJECT_TEXT_SIZE], c[HV_SUBJECT_TEXT_SIZE];
    Subject()
    {
        for (char* p : {cn, ou, o, l, st, c}) snprintf(p, HV_SUBJECT_TEXT_SIZE, "stale");
    }
};

int ReadCert(const std::string& path, Subject* s)
{
    return ReadCertificateSubject(path.c_str(), s->cn, s->ou, s->o, s->l, s->st, s->c);
}
int ReadRequest(const std::string& path, Subject* s)
{
    return ReadRequestSubject(path.c_str(), s->cn, s->ou, s->o, s->l, s->st, s->c);
}

int Openssl(const std::vector<std::string>& args, std::string* output)
{
    std::vector<std::string> argv = {"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram("/usr/bin/openssl", argv, {"PATH=/usr/bin:/bin"}, output);
}

TEST(CertificateRequest, WritesRequestAndMatchingKey)
{
    ShellTestFolder dir;
    std::string req = dir.root + "/site.csr", key = dir.root + "/site.key";
    mode_t previous = umask(022);
    ASSERT_EQ(CreateCertificateRequest("CH", "Zürich", "Zürich", "Helvane AG", "Support", "support.example.ch",
                                       req.c_str(), key.c_str()),
              0);
    umask(previous);

    std::string output;
    EXPECT_EQ(Openssl({"req", "-verify", "-noout", "-in", req}, &output), 0) << output;

    std::string reqText = ReadFileText(req), keyText = ReadFileText(key);
    EXPECT_EQ(reqText.rfind("-----BEGIN CERTIFICATE REQUEST-----\n", 0), 0u);
    EXPECT_EQ(keyText.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
    EXPECT_EQ(reqText.find('\r'), std::string::npos);
    EXPECT_EQ(keyText.find('\r'), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    FILE* f = fopen(req.c_str(), "r");
    X509_REQ* request = PEM_read_X509_REQ(f, nullptr, nullptr, nullptr);
    fclose(f);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(X509_REQ_get_version(request), 0);
    EXPECT_EQ(X509_REQ_get_signature_nid(request), NID_sha256WithRSAEncryption);
    const X509_NAME* name = X509_REQ_get_subject_name(request);
    const int order[] = {NID_countryName,      NID_stateOrProvinceName,    NID_localityName,
                         NID_organizationName, NID_organizationalUnitName, NID_commonName};
    ASSERT_EQ(X509_NAME_entry_count(name), 6);
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(X509_NAME_get_entry(name, i))), order[i]) << i;
    const ASN1_STRING* city = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, 2));
    EXPECT_EQ(ASN1_STRING_type(city), V_ASN1_UTF8STRING);
    EXPECT_EQ(std::string((const char*)ASN1_STRING_get0_data(city), (size_t)ASN1_STRING_length(city)), "Zürich");

    f = fopen(key.c_str(), "r");
    EVP_PKEY* pkey = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    fclose(f);
    ASSERT_NE(pkey, nullptr);
    EXPECT_EQ(EVP_PKEY_get_bits(pkey), 2048);
    BIGNUM* e = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(pkey, "e", &e), 1);
    EXPECT_EQ(BN_get_word(e), 65537u);
    BN_free(e);
    EXPECT_EQ(X509_REQ_check_private_key(request, pkey), 1);
    EVP_PKEY_free(pkey);
    X509_REQ_free(request);

    // Read back through the request reader, and the request refused by the certificate reader.
    Subject s;
    ASSERT_EQ(ReadRequest(req, &s), 0);
    EXPECT_STREQ(s.c, "CH");
    EXPECT_STREQ(s.st, "Zürich");
    EXPECT_STREQ(s.o, "Helvane AG");
    EXPECT_STREQ(s.ou, "Support");
    EXPECT_STREQ(s.cn, "support.example.ch");
    EXPECT_EQ(ReadCert(req, &s), 2);
    EXPECT_STREQ(s.cn, "");

    // An existing pair is never replaced: the second request of the day goes
    // to "_2" names and the first pair keeps its bytes.
    EXPECT_EQ(CreateCertificateRequest("DE", "Bayern", "Passau", "B", "IT", "b.example", req.c_str(), key.c_str()), 1);
    EXPECT_EQ(ReadFileText(key), keyText);
    EXPECT_EQ(ReadFileText(req), reqText);
    char second[2][512];
    char* const names[2] = {second[0], second[1]};
    const char* const endings[2] = {".csr", ".key"};
    ASSERT_EQ(ChooseFreeFileNames(dir.root.c_str(), "site", endings, 2, names, sizeof second[0]), 0);
    EXPECT_EQ(std::string(second[0]), dir.root + "/site_2.csr");
    EXPECT_EQ(std::string(second[1]), dir.root + "/site_2.key");
    ASSERT_EQ(CreateCertificateRequest("DE", "Bayern", "Passau", "B", "IT", "b.example", second[0], second[1]), 0);
    EXPECT_EQ(ReadFileText(key), keyText);
    EXPECT_NE(ReadFileText(second[1]), keyText);
    // A key file alone takes the number too; a name too long for the buffer is refused.
    WriteFileText(dir.root + "/site_3.key", "taken");
    ASSERT_EQ(ChooseFreeFileNames(dir.root.c_str(), "site", endings, 2, names, sizeof second[0]), 0);
    EXPECT_EQ(std::string(second[0]), dir.root + "/site_4.csr");
    EXPECT_EQ(ChooseFreeFileNames(dir.root.c_str(), std::string(600, 'a').c_str(), endings, 2, names, sizeof second[0]),
              1);
}

TEST(CertificateRequest, FailuresAndWhatTheyLeave)
{
    ShellTestFolder dir;
    std::string req = dir.root + "/r.csr", key = dir.root + "/r.key";
    // A three-letter country: nothing written.
    EXPECT_EQ(CreateCertificateRequest("DEU", "s", "l", "o", "u", "cn", req.c_str(), key.c_str()), 1);
    struct stat st;
    EXPECT_NE(stat(req.c_str(), &st), 0);
    EXPECT_NE(stat(key.c_str(), &st), 0);
    // The request's folder is missing: 1, but the key is kept.
    std::string lost = dir.root + "/no-such-folder/r.csr";
    EXPECT_EQ(CreateCertificateRequest("DE", "s", "l", "o", "u", "cn", lost.c_str(), key.c_str()), 1);
    EXPECT_EQ(ReadFileText(key).rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
}

// A self-signed certificate made with the library: the CLI refuses values
// longer than the attribute's limit, the library takes them as stored bytes.
std::string WriteCertificate(const std::string& path, const std::string& organisation, bool withUnit)
{
    EVP_PKEY* key = GenerateKey();
    X509* cert = X509_new();
    X509_NAME* name = X509_get_subject_name(cert);
    auto add = [&](int nid, const std::string& v) {
        X509_NAME_add_entry_by_NID(name, nid, V_ASN1_UTF8STRING, (const unsigned char*)v.data(), (int)v.size(), -1, 0);
    };
    add(NID_countryName, "AT");
    add(NID_organizationName, organisation);
    if (withUnit) add(NID_organizationalUnitName, "Desk");
    add(NID_commonName, "host.example");
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    FILE* f = fopen(path.c_str(), "w");
    PEM_write_X509(f, cert);
    fclose(f);
    X509_free(cert);
    EVP_PKEY_free(key);
    return path;
}

TEST(SubjectReaders, CertificatesRequestsAndOtherFiles)
{
    ShellTestFolder dir;
    std::string longOrg(400, 'x');
    for (size_t i = 0; i < longOrg.size(); i++) longOrg[i] = (char)('a' + i % 26);
    std::string cert = WriteCertificate(dir.root + "/long.pem", longOrg, false);

    Subject s;
    ASSERT_EQ(ReadCert(cert, &s), 0);
    EXPECT_EQ(std::string(s.o), longOrg.substr(0, 390));
    EXPECT_STREQ(s.ou, "");  // no unit: empty, still read
    EXPECT_STREQ(s.st, "");
    EXPECT_STREQ(s.c, "AT");
    EXPECT_STREQ(s.cn, "host.example");

    std::string withUnit = WriteCertificate(dir.root + "/unit.pem", "Org", true);
    ASSERT_EQ(ReadCert(withUnit, &s), 0);
    EXPECT_STREQ(s.ou, "Desk");

    struct Case {
        std::string path;
        int certificate, request;
    } cases[] = {
        {cert, 0, 2},
        {dir.root + "/missing.pem", 1, 1},
        {dir.root + "/text.pem", 2, 2},
    };
    WriteFileText(dir.root + "/text.pem", "not a PEM file\n");
    for (const Case& c : cases) {
        Subject a, b;
        EXPECT_EQ(ReadCert(c.path, &a), c.certificate) << c.path;
        EXPECT_EQ(ReadRequest(c.path, &b), c.request) << c.path;
        if (c.request) EXPECT_STREQ(b.c, "") << c.path;  // emptied even on failure
    }

    char out[HV_SUBJECT_TEXT_SIZE] = "x";
    CopySubjectEntryText(out, nullptr);
    EXPECT_STREQ(out, "");
}

}  // namespace
