// test_cert_read.cpp - reading certificate and key files by content: the
// description of each form, each failure sentence, the size limits and the
// missing flag. Each fixture is printed with what the reader said about it.
#include <gtest/gtest.h>
#include <openssl/asn1t.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "dev/source/hv_cert_reader.h"
#include "dev/source/hv_openssl_ready.h"
#include "tests/dev/hv_cert_fixtures.h"

namespace {

struct ReadResult {
    int ok = 0;
    int missing = 0;
    int certificates = 0;
    int keys = 0;
    std::string description;
    std::string error;
};

ReadResult ReadWith(const std::string& path, const char* passphrase)
{
    CertificateObjectSet objects;
    EXPECT_EQ(InitCertificateObjectSet(&objects), 1);
    PassphraseForms forms;
    if (passphrase) BuildPassphraseForms(passphrase, strlen(passphrase), &forms);
    char description[HV_CERT_DESCRIPTION_BYTES];
    char error[HV_CERT_ERROR_BYTES];
    ReadResult r;
    r.ok = ReadCertificateFile(path.c_str(), CERT_SOURCE_CERTIFICATE_FILE, &objects, passphrase ? &forms : nullptr,
                               description, sizeof description, error, sizeof error, &r.missing);
    r.description = description;
    r.error = error;
    r.certificates = sk_X509_num(objects.certificates);
    r.keys = objects.keyCount;
    FreeCertificateObjectSet(&objects);
    WipePassphraseForms(&forms);
    printf("  %-28s %s\n", path.substr(path.rfind('/') + 1).c_str(), r.ok ? r.description.c_str() : r.error.c_str());
    return r;
}

class CertReadTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        EnsureOpenSslReady();
        fx = new hvtest::CertFixtures();
        if (!fx->Ok()) return;
        MakeForms();
    }
    static void TearDownTestSuite()
    {
        delete fx;
        fx = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(fx && fx->Ok()); }

    static void MakeForms()
    {
        auto P = [](const char* n) { return fx->Path(n); };
        std::string pem = fx->Read("leaf.key") + fx->Read("leaf.pem");
        fx->Write("both.pem", pem);
        std::string le = "\xFF\xFE", be;
        for (char c : pem) {
            le += c;
            le += '\0';
            be += '\0';
            be += c;
        }
        fx->Write("utf16le.pem", le);
        fx->Write("utf16be.pem", be);
        std::string crlf;
        size_t start = 0;
        while (start < pem.size()) {
            size_t end = pem.find('\n', start);
            crlf += "    " + pem.substr(start, end - start) + "\r\n";
            start = end + 1;
        }
        fx->Write("indented_crlf.pem", crlf);

        fx->Openssl({"x509", "-in", P("leaf.pem"), "-outform", "DER", "-out", P("leaf.der")});
        fx->Openssl({"x509", "-in", P("ca.pem"), "-outform", "DER", "-out", P("ca.der")});
        fx->Openssl({"rsa", "-in", P("leaf.key"), "-outform", "DER", "-traditional", "-out", P("leaf_rsa.der")});
        fx->Write("cert_and_key.der", fx->Read("leaf.der") + fx->Read("leaf_rsa.der"));
        fx->Write("two_certs.der", fx->Read("leaf.der") + fx->Read("ca.der"));
        fx->Openssl({"crl2pkcs7", "-nocrl", "-certfile", P("leaf.pem"), "-certfile", P("ca.pem"), "-outform", "DER",
                     "-out", P("bundle.p7b")});
        fx->Openssl({"pkcs12", "-export", "-in", P("leaf.pem"), "-inkey", P("leaf.key"), "-passout", "pass:vault",
                     "-out", P("leaf.p12")});
        fx->Write("leaf.p12.b64", hvtest::CertFixtures::Base64Lines(fx->Read("leaf.p12")));
        fx->Openssl({"rsa", "-in", P("leaf.key"), "-outform", "PVK", "-pvk-none", "-out", P("plain.pvk")});
        fx->Openssl({"rsa", "-in", P("leaf.key"), "-outform", "PVK", "-passout", "pass:pvkpass", "-provider", "legacy",
                     "-provider", "default", "-out", P("protected.pvk")});
        fx->Openssl({"rsa", "-in", P("leaf.key"), "-outform", "MSBLOB", "-out", P("leaf.blob")});
        fx->Openssl({"ecparam", "-genkey", "-name", "prime256v1", "-noout", "-out", P("ec.pem")});
        fx->Openssl({"pkey", "-in", P("ec.pem"), "-outform", "DER", "-traditional", "-out", P("ec.der")});
        fx->Openssl({"genpkey", "-genparam", "-algorithm", "DSA", "-pkeyopt", "dsa_paramgen_bits:1024", "-out",
                     P("dsa_params.pem")});
        fx->Openssl({"genpkey", "-paramfile", P("dsa_params.pem"), "-out", P("dsa_pkcs8.pem")});
        fx->Openssl({"pkey", "-in", P("dsa_pkcs8.pem"), "-traditional", "-out", P("dsa.pem")});
        fx->Openssl({"pkey", "-in", P("dsa_pkcs8.pem"), "-outform", "DER", "-traditional", "-out", P("dsa.der")});
        fx->Openssl({"pkcs8", "-topk8", "-nocrypt", "-in", P("leaf.key"), "-outform", "DER", "-out", P("leaf_p8.der")});
        fx->Openssl({"pkcs8", "-topk8", "-in", P("leaf.key"), "-outform", "DER", "-passout", "pass:secret", "-out",
                     P("leaf_p8enc.der")});
        fx->Openssl({"pkcs8", "-topk8", "-in", P("leaf.key"), "-passout", "pass:secret", "-out", P("leaf_p8enc.pem")});
        fx->Openssl({"rsa", "-in", P("leaf.key"), "-traditional", "-aes256", "-passout", "pass:secret", "-out",
                     P("leaf_enc.pem")});

        fx->Openssl({"rsa", "-in", P("leaf.key"), "-traditional", "-des", "-passout", "pass:secret", "-provider",
                     "legacy", "-provider", "default", "-out", P("leaf_des.pem")});
        fx->Write("nothing.txt", "This is not a certificate.\n");
        fx->Openssl({"pkey", "-in", P("leaf.key"), "-pubout", "-out", P("public.pem")});
        fx->Openssl({"genpkey", "-algorithm", "ed25519", "-out", P("ed25519.pem")});
        fx->Openssl({"genpkey", "-algorithm", "X25519", "-out", P("x25519.pem")});
        fx->Openssl({"genpkey", "-algorithm", "DH", "-pkeyopt", "group:ffdhe2048", "-out", P("dh.pem")});
        fx->Write("openssh.key", "-----BEGIN OPENSSH PRIVATE KEY-----\n"
                                 "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\n"
                                 "-----END OPENSSH PRIVATE KEY-----\n");
        fx->Write("huge_iterations.pem", HugeIterationKey());
        fx->Write("unknown_cipher.pem", HugeIterationKey("1.3.6.1.4.1.55555.1.1", 2048));
    }

    // An encrypted PKCS#8 key whose PBES2 parameters claim 2,000,000,000
    // PBKDF2 iterations over random bytes: refusing it must cost nothing.
    static std::string HugeIterationKey(const char* cipherOid = nullptr, long iterations = 2000000000)
    {
        unsigned char salt[16], iv[16], body[64];
        RAND_bytes(salt, sizeof salt);
        RAND_bytes(iv, sizeof iv);
        RAND_bytes(body, sizeof body);
        X509_ALGOR* algorithm =
            PKCS5_pbe2_set_iv(EVP_aes_256_cbc(), 2000000000, salt, sizeof salt, iv, NID_hmacWithSHA256);
        unsigned char* der = nullptr;
        int n = i2d_X509_ALGOR(algorithm, &der);
        X509_ALGOR_free(algorithm);
        std::string inner((const char*)der, (size_t)n);
        OPENSSL_free(der);
        inner += std::string("\x04\x40", 2) + std::string((const char*)body, sizeof body);
        std::string seq = "\x30";
        seq += (char)0x82;
        seq += (char)(inner.size() >> 8);
        seq += (char)(inner.size() & 0xFF);
        return "-----BEGIN ENCRYPTED PRIVATE KEY-----\n" + hvtest::CertFixtures::Base64Lines(seq + inner) +
               "-----END ENCRYPTED PRIVATE KEY-----\n";
    }

    static hvtest::CertFixtures* fx;
};
hvtest::CertFixtures* CertReadTest::fx = nullptr;

TEST_F(CertReadTest, DescribesEachForm)
{
    struct Case {
        const char* file;
        const char* passphrase;
        const char* description;
        int certificates;
        int keys;
    } cases[] = {
        {"both.pem", nullptr, "PEM", 1, 1},
        {"utf16le.pem", nullptr, "PEM (UTF-16LE, BOM)", 1, 1},
        {"utf16be.pem", nullptr, "PEM (UTF-16BE)", 1, 1},
        {"indented_crlf.pem", nullptr, "PEM", 1, 1},
        {"cert_and_key.der", nullptr, "DER certificate + DER RSA key", 1, 1},
        {"two_certs.der", nullptr, "DER certificates", 2, 0},
        {"leaf.p12.b64", "vault", "base64 PKCS#12", 1, 1},
        {"leaf.p12", "vault", "PKCS#12", 1, 1},
        {"bundle.p7b", nullptr, "PKCS#7", 2, 0},
        {"plain.pvk", nullptr, "PVK", 0, 1},
        {"protected.pvk", "pvkpass", "PVK", 0, 1},
        {"leaf.blob", nullptr, "Microsoft key blob", 0, 1},
        {"ec.pem", nullptr, "PEM", 0, 1},
        {"ec.der", nullptr, "DER EC key", 0, 1},
        {"dsa.pem", nullptr, "PEM", 0, 1},
        {"dsa.der", nullptr, "DER DSA key", 0, 1},
        {"leaf_p8.der", nullptr, "DER PKCS#8 key", 0, 1},
        {"leaf_p8enc.der", "secret", "DER encrypted PKCS#8 key", 0, 1},
        {"leaf_p8enc.pem", "secret", "PEM", 0, 1},
        {"leaf_enc.pem", "secret", "PEM", 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        ReadResult r = ReadWith(fx->Path(c.file), c.passphrase);
        EXPECT_EQ(r.ok, 1) << r.error;
        EXPECT_EQ(r.description, c.description);
        EXPECT_EQ(r.certificates, c.certificates);
        EXPECT_EQ(r.keys, c.keys);
    }
}

TEST_F(CertReadTest, SaysWhyAFileHoldsNothingUsable)
{
    struct Case {
        const char* file;
        const char* passphrase;
        const char* sentence;
    } cases[] = {
        {"nothing.txt", nullptr,
         "contains no certificate or private key in a known format (PEM, DER, PKCS#7, PKCS#12/PFX, PVK)"},
        {"leaf_enc.pem", nullptr, "is password-protected - enter its password or passphrase"},
        {"leaf_enc.pem", "wrong", "the password or passphrase is wrong"},
        {"leaf_p8enc.pem", nullptr, "is password-protected - enter its password or passphrase"},
        {"leaf_p8enc.der", "wrong", "the password or passphrase is wrong"},
        {"protected.pvk", "wrong", "the password or passphrase is wrong"},
        {"ed25519.pem", nullptr, "holds a key type this server cannot use (Ed25519)"},
        {"x25519.pem", nullptr, "holds a key type this server cannot use (X25519)"},
        {"dh.pem", nullptr, "holds a key type this server cannot use (DH)"},
        {"openssh.key", nullptr,
         "holds a key type this server cannot use (an OpenSSH key file - convert it with: ssh-keygen -p -m PEM)"},
        {"huge_iterations.pem", "secret",
         "is protected with an encryption method this server cannot read - export it again with AES-256 or 3DES"},
        {"unknown_cipher.pem", "secret",
         "is protected with an encryption method this server cannot read - export it again with AES-256 or 3DES"},
        {"leaf.csr", nullptr,
         "is a certificate request (CSR), not a certificate - use the certificate your certificate authority issued "
         "for it"},
        {"public.pem", nullptr, "contains only a public key - the server needs the private key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        ReadResult r = ReadWith(fx->Path(c.file), c.passphrase);
        EXPECT_EQ(r.ok, 0);
        EXPECT_EQ(r.error, fx->Path(c.file) + ": " + c.sentence);
        EXPECT_EQ(r.missing, 0);
    }
}

// Ciphers only the legacy provider offers (RC4 in PVK files, single DES in
// PEM keys): without it the answer is the unsupported method, not a wrong
// pass phrase.
TEST_F(CertReadTest, LegacyCiphersWithoutTheLegacyProvider)
{
    const std::string unsupported =
        "is protected with an encryption method this server cannot read - export it again with AES-256 or 3DES";
    ASSERT_EQ(SetLegacyProviderLoaded(0), 1);
    ReadResult pvk = ReadWith(fx->Path("protected.pvk"), "pvkpass");
    ReadResult des = ReadWith(fx->Path("leaf_des.pem"), "secret");
    ASSERT_EQ(SetLegacyProviderLoaded(1), 1);
    EXPECT_EQ(pvk.error, fx->Path("protected.pvk") + ": " + unsupported);
    EXPECT_EQ(des.error, fx->Path("leaf_des.pem") + ": " + unsupported);
    EXPECT_EQ(ReadWith(fx->Path("leaf_des.pem"), "secret").ok, 1);
}

TEST_F(CertReadTest, SizeLimitAndMissingFlag)
{
    std::string pem = fx->Read("leaf.pem");
    fx->Write("exact.pem", pem + std::string(1048576 - pem.size(), '\n'));
    fx->Write("over.pem", pem + std::string(1048577 - pem.size(), '\n'));
    EXPECT_EQ(ReadWith(fx->Path("exact.pem"), nullptr).ok, 1);
    ReadResult over = ReadWith(fx->Path("over.pem"), nullptr);
    EXPECT_EQ(over.error, fx->Path("over.pem") + ": is larger than 1 MB - not a certificate or key file");

    fx->Write("empty.pem", "");
    ReadResult empty = ReadWith(fx->Path("empty.pem"), nullptr);
    EXPECT_EQ(empty.error, fx->Path("empty.pem") + ": is empty");
    EXPECT_EQ(empty.missing, 1);
    ReadResult missing = ReadWith(fx->Path("absent.pem"), nullptr);
    EXPECT_EQ(missing.error, fx->Path("absent.pem") + ": cannot be opened (No such file or directory)");
    EXPECT_EQ(missing.missing, 1);
    // A path through a file is "not a folder": missing as well.
    EXPECT_EQ(ReadWith(fx->Path("both.pem/leaf.pem"), nullptr).missing, 1);
    mkdir(fx->Path("folder.pem").c_str(), 0700);
    ReadResult folder = ReadWith(fx->Path("folder.pem"), nullptr);
    EXPECT_EQ(folder.error, fx->Path("folder.pem") + ": cannot be opened (it is a folder, not a file)");
    EXPECT_EQ(folder.missing, 0);

    // Certificate tools keep the live file as a link to the newest one.
    ASSERT_EQ(symlink(fx->Path("both.pem").c_str(), fx->Path("live.pem").c_str()), 0);
    EXPECT_EQ(ReadWith(fx->Path("live.pem"), nullptr).ok, 1);
}

TEST_F(CertReadTest, SkipsALabelOverSixtyThreeCharacters)
{
    std::string cert = fx->Read("leaf.pem");
    std::string body = cert.substr(cert.find('\n') + 1);
    body = body.substr(0, body.find("-----END"));
    std::string label64(64, 'X');
    std::string label63(63, 'Y');
    fx->Write("long_label.pem", "-----BEGIN " + label64 + "-----\n" + body + "-----END " + label64 + "-----\n");
    EXPECT_EQ(ReadWith(fx->Path("long_label.pem"), nullptr).ok, 0);
    // A 63-character label is still a block: an unknown label goes through the
    // binary readers, which recognise the certificate.
    fx->Write("label63.pem", "-----BEGIN " + label63 + "-----\n" + body + "-----END " + label63 + "-----\n");
    ReadResult r = ReadWith(fx->Path("label63.pem"), nullptr);
    EXPECT_EQ(r.ok, 1);
    EXPECT_EQ(r.certificates, 1);
}

// Cut and damaged copies of each form: whatever they yield, the reader stays
// inside its buffers (the sanitizers watch) and leaves nothing behind.
TEST_F(CertReadTest, TruncatedAndDamagedFilesStayInBounds)
{
    for (const char* file : {"both.pem", "utf16le.pem", "cert_and_key.der", "leaf.p12", "leaf.p12.b64", "bundle.p7b",
                             "protected.pvk", "leaf.blob", "leaf_enc.pem", "leaf_p8enc.der"}) {
        SCOPED_TRACE(file);
        std::string whole = fx->Read(file);
        size_t step = whole.size() / 37 + 1;
        for (size_t cut = 1; cut < whole.size(); cut += step) {
            for (int damage = 0; damage < 2; ++damage) {
                std::string bytes = whole.substr(0, cut) + std::string(4, '\0');
                if (damage) bytes[cut / 2] ^= 0x5A;
                CertificateObjectSet objects;
                ASSERT_EQ(InitCertificateObjectSet(&objects), 1);
                PassphraseForms forms;
                BuildPassphraseForms("secret", 6, &forms);
                ConversionContext context;
                InitConversionContext(&context, &objects, &forms, CERT_SOURCE_CERTIFICATE_FILE);
                ParseCertificateBuffer(&context, (const unsigned char*)bytes.data(), cut);
                EXPECT_LE(objects.keyCount, 1);
                FreeCertificateObjectSet(&objects);
            }
        }
    }
}

TEST_F(CertReadTest, DuplicatesCountOnceInTheSet)
{
    fx->Write("twice.pem", fx->Read("both.pem") + fx->Read("both.pem"));
    ReadResult r = ReadWith(fx->Path("twice.pem"), nullptr);
    EXPECT_EQ(r.ok, 1);
    EXPECT_EQ(r.certificates, 1);
    EXPECT_EQ(r.keys, 1);
}

}  // namespace
