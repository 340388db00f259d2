/*
 * hv_rsa_key.cpp - RSA key generation and check through the EVP interface.
 */
#include "dev/source/hv_rsa_key.h"

#include <openssl/bn.h>
#include <openssl/rsa.h>

// Makes and checks RSA keys through short-lived EVP contexts; the generation's setup is one chain,
// so a failed step skips the rest and returns the null key.
EVP_PKEY* GenerateKey()
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
    if (!ctx) return nullptr;
    EVP_PKEY* key = nullptr;
    BIGNUM* e = BN_new();
    if (e && BN_set_word(e, RSA_F4) == 1 && EVP_PKEY_keygen_init(ctx) == 1 &&
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 2048) == 1 && EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e) == 1)
        EVP_PKEY_keygen(ctx, &key);
    // The set1 call copied the exponent, and BN_free accepts null.
    BN_free(e);
    EVP_PKEY_CTX_free(ctx);
    return key;
}

int CheckKey(EVP_PKEY* key)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    if (!ctx) return 0;
    int ok = EVP_PKEY_check(ctx) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok;
}
