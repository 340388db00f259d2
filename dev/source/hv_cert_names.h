/*
 * hv_cert_names.h - certificate facts as text and numbers: times as seconds,
 * distinguished names as text, the self-signed test.
 */
#pragma once

#include <openssl/x509.h>

#include <stddef.h>
#include <stdint.h>

/* 1 with the time as seconds since 1970; 0 (and 0 seconds) when it cannot be computed. */
int Asn1TimeToUnixSeconds(const ASN1_TIME* time, int64_t* seconds);

/* The name in RFC 2253 form, but with bytes above 0x7F left unescaped so that
   non-ASCII names stay readable; control characters as "?". Empty when the
   name cannot be printed. */
void X509NameToText(const X509_NAME* name, char* out, size_t size);

/* 1 when subject and issuer are equal and the signature verifies with the
   certificate's own key; a key that cannot be read is not self-signed. */
int IsSelfSignedCertificate(X509* certificate);
