// hv_bench_cert_store.h - a folder certificate store of 64 pairs (one EC key,
// 64 self-signed certificates) under a temporary data folder, for the store
// listing and certificate check benches.
#pragma once

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace hvbench {

// Builds a throwaway certificate store on disk and points HELVN_APPDATA at it, so setup must come
// before code that looks the folder up. The constructor makes the folders, then writes each
// certificate and its key under the certificate's SHA-1 fingerprint. The destructor removes what
// was written, and TheStore shares one instance per program.
struct StoreFixture {
    std::string data, folder;
    // Parallel lists: the same index gives a certificate and its key.
    std::vector<std::string> certFiles, keyFiles;

    StoreFixture()
    {
        // A writable array, because mkdtemp replaces the X characters in place.
        char templ[] = "/tmp/hv_bench_store_XXXXXX";
        data = mkdtemp(templ) ? templ : "/tmp";
        setenv("HELVN_APPDATA", data.c_str(), 1);
        std::string store = data + "/certstore";
        mkdir(store.c_str(), 0700);
        mkdir((store + "/LocalMachine").c_str(), 0700);
        folder = store + "/LocalMachine/My";
        mkdir(folder.c_str(), 0700);
        EVP_PKEY* key = EVP_EC_gen("P-256");
        for (int i = 0; i < 64; ++i) {
            X509* cert = X509_new();
            X509_set_version(cert, 2);
            ASN1_INTEGER_set(X509_get_serialNumber(cert), i + 1);
            X509_NAME* name = X509_get_subject_name(cert);
            std::string cn = "host" + std::to_string(i) + ".example.test";
            X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, (const unsigned char*)cn.c_str(), -1, -1, 0);
            // Issuer equal to subject, signed with its own key, makes the certificate self-signed.
            X509_set_issuer_name(cert, name);
            X509_gmtime_adj(X509_getm_notBefore(cert), 0);
            X509_gmtime_adj(X509_getm_notAfter(cert), 86400L * 90);
            X509_set_pubkey(cert, key);
            X509_sign(cert, key, EVP_sha256());
            unsigned char digest[EVP_MAX_MD_SIZE];
            unsigned int length = 0;
            // The fingerprint covers the signature too, so it is taken after signing.
            X509_digest(cert, EVP_sha1(), digest, &length);
            // Twenty bytes give 40 hex digits plus the terminator. Each snprintf writes its own
            // terminator, which the next one overwrites; the last lands at index 40.
            char hex[41];
            for (unsigned j = 0; j < 20; ++j) snprintf(hex + 2 * j, 3, "%02x", digest[j]);
            std::string base = folder + "/" + hex;
            FILE* out = fopen((base + ".pem").c_str(), "w");
            PEM_write_X509(out, cert);
            fclose(out);
            out = fopen((base + ".key").c_str(), "w");
            PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
            fclose(out);
            certFiles.push_back(base + ".pem");
            keyFiles.push_back(base + ".key");
            X509_free(cert);
        }
        EVP_PKEY_free(key);
    }
    ~StoreFixture()
    {
        for (size_t i = 0; i < certFiles.size(); ++i) {
            unlink(certFiles[i].c_str());
            unlink(keyFiles[i].c_str());
        }
        // Innermost folder first, since rmdir removes only empty folders.
        for (const std::string& f : {folder, data + "/certstore/LocalMachine", data + "/certstore", data})
            rmdir(f.c_str());
    }
};

inline StoreFixture& TheStore()
{
    static StoreFixture store;
    return store;
}

}  // namespace hvbench
