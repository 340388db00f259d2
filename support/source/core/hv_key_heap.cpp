// hv_key_heap.cpp - the secure heap, wiped frees and uncached RSA primes.
#define OPENSSL_SUPPRESS_DEPRECATED  // the RSA method is the only way to stop the prime cache
#include "core/hv_key_heap.h"

#include <malloc.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/rsa.h>

namespace {
// Room for the keys with their CRT parts and for OpenSSL's random generators:
// every thread that makes a TLS handshake keeps two of them here for its life
// (about 512 bytes: the 256 web request workers take 128 KB), and a handshake
// in flight its ephemeral key. A full heap fails every handshake on a further
// thread, so it is made several times what that needs. A power of two as
// OpenSSL requires.
const size_t kKeyHeapBytes = 2048 * 1024;
const size_t kKeyHeapMinimum = 32;

void* PlainMalloc(size_t size, const char*, int)
{
    return malloc(size);
}

void WipingFree(void* block, const char*, int)
{
    if (!block) return;
    OPENSSL_cleanse(block, malloc_usable_size(block));
    free(block);
}

// A new block, so that the old one can be wiped before it is given back.
void* WipingRealloc(void* block, size_t size, const char* file, int line)
{
    if (!block) return malloc(size);
    if (size == 0) {
        WipingFree(block, file, line);
        return nullptr;
    }
    void* grown = malloc(size);
    if (!grown) return nullptr;
    size_t old = malloc_usable_size(block);
    memcpy(grown, block, old < size ? old : size);
    WipingFree(block, file, line);
    return grown;
}

// m = I^d mod n by the Chinese remainder theorem, like OpenSSL's own, but
// with Montgomery contexts made for each call: OpenSSL's are cached in the
// key and hold copies of both primes in the ordinary heap for the key's life.
// The temporary ones are wiped when freed. The result is checked against the
// public exponent, so that a fault never lets a wrong signature out.
int ModExpWithoutCachedPrimes(BIGNUM* r0, const BIGNUM* I, RSA* rsa, BN_CTX* ctx)
{
    const BIGNUM *n, *e, *d, *p, *q, *dmp1, *dmq1, *iqmp;
    RSA_get0_key(rsa, &n, &e, &d);
    RSA_get0_factors(rsa, &p, &q);
    RSA_get0_crt_params(rsa, &dmp1, &dmq1, &iqmp);
    if (!n || !e || !p || !q || !dmp1 || !dmq1 || !iqmp) return 0;
    BN_CTX_start(ctx);
    BIGNUM* r1 = BN_CTX_get(ctx);
    BIGNUM* m1 = BN_CTX_get(ctx);
    BIGNUM* check = BN_CTX_get(ctx);
    BIGNUM* cp = BN_new();
    BIGNUM* cq = BN_new();
    BIGNUM* cdp = BN_new();
    BIGNUM* cdq = BN_new();
    int ok = 0;
    if (check && cp && cq && cdp && cdq) {
        BN_with_flags(cp, p, BN_FLG_CONSTTIME);
        BN_with_flags(cq, q, BN_FLG_CONSTTIME);
        BN_with_flags(cdp, dmp1, BN_FLG_CONSTTIME);
        BN_with_flags(cdq, dmq1, BN_FLG_CONSTTIME);
        ok = BN_mod(r1, I, cq, ctx) && BN_mod_exp_mont_consttime(m1, r1, cdq, cq, ctx, nullptr) &&
             BN_mod(r1, I, cp, ctx) && BN_mod_exp_mont_consttime(r0, r1, cdp, cp, ctx, nullptr) &&
             BN_mod_sub(r0, r0, m1, cp, ctx) && BN_mod_mul(r0, r0, iqmp, cp, ctx) && BN_mul(r1, r0, cq, ctx) &&
             BN_add(r0, r1, m1) && BN_mod_exp(check, r0, e, n, ctx) && BN_cmp(check, I) == 0;
    }
    // The shallow copies own nothing: BN_free only releases the holders.
    BN_free(cp);
    BN_free(cq);
    BN_free(cdp);
    BN_free(cdq);
    BN_CTX_end(ctx);
    return ok;
}

int UseUncachedRsa(void)
{
    static RSA_METHOD* method = nullptr;
    if (method) return 0;
    method = RSA_meth_dup(RSA_PKCS1_OpenSSL());
    if (!method) return -1;
    RSA_meth_set_mod_exp(method, ModExpWithoutCachedPrimes);
    RSA_set_default_method(method);
    return 0;
}
}  // namespace

static int g_ready = 0;

int KeyHeapReady(void)
{
    return g_ready;
}

size_t KeyHeapBytes(void)
{
    return kKeyHeapBytes;
}

int InitKeyHeap(void)
{
    int result = 0;
    if (CRYPTO_set_mem_functions(PlainMalloc, WipingRealloc, WipingFree) != 1) result = -1;
    if (!CRYPTO_secure_malloc_initialized() && CRYPTO_secure_malloc_init(kKeyHeapBytes, kKeyHeapMinimum) == 0)
        result = -1;
    if (UseUncachedRsa() != 0) result = -1;
    g_ready = result == 0 ? 1 : 0;
    return result;
}
