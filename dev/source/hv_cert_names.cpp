/*
 * hv_cert_names.cpp - certificate times, names and the self-signed test.
 */
#include "dev/source/hv_cert_names.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>

#include "dev/source/hv_bounded_text.h"

// Reduces OpenSSL certificate data to a number, a text or a yes/no answer. Each function works
// alone, turns an OpenSSL failure into its plain negative or empty result, and clears the error
// queue once it has called OpenSSL, so that stale errors do not reach later code.
int Asn1TimeToUnixSeconds(const ASN1_TIME* time, int64_t* seconds)
{
    if (seconds) *seconds = 0;
    if (!time || !seconds) return 0;
    ASN1_TIME* epoch = ASN1_TIME_set(nullptr, 0);
    int days = 0, secs = 0;
    int ok = epoch && ASN1_TIME_diff(&days, &secs, epoch, time) == 1;
    ASN1_TIME_free(epoch);
    ERR_clear_error();
    if (!ok) return 0;
    *seconds = (int64_t)days * 86400 + secs;
    return 1;
}

void X509NameToText(const X509_NAME* name, char* out, size_t size)
{
    if (!out || size == 0) return;
    out[0] = 0;
    BIO* mem = BIO_new(BIO_s_mem());
    if (mem && name && X509_NAME_print_ex(mem, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) >= 0) {
        char* data = nullptr;
        long n = BIO_get_mem_data(mem, &data);
        if (n > 0) CopyPrintableText(out, size, data, n);
    }
    BIO_free(mem);
    ERR_clear_error();
}

int IsSelfSignedCertificate(X509* certificate)
{
    if (!certificate) return 0;
    int result = 0;
    if (X509_NAME_cmp(X509_get_subject_name(certificate), X509_get_issuer_name(certificate)) == 0) {
        // Equal names alone prove nothing, so the signature is checked too. The key is only
        // borrowed from the certificate and must not be freed here.
        EVP_PKEY* key = X509_get0_pubkey(certificate);
        result = key && X509_verify(certificate, key) == 1;
    }
    ERR_clear_error();
    return result;
}
