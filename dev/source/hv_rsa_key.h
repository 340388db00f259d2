/*
 * hv_rsa_key.h - the RSA key the service's self-signed certificate and the
 * control panel's certificate requests are made with: 2,048 bits, public
 * exponent 65,537, checked by the library before use.
 */
#pragma once

#include <openssl/evp.h>

/* A new key, or none when the generation failed. The caller frees it. */
EVP_PKEY* GenerateKey();

/* 1 when the library's key check passes, else 0. */
int CheckKey(EVP_PKEY* key);
