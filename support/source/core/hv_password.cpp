// hv_password.cpp - salted password and token digests.
//
// Digest = SHA-1(salt, 44 zero bytes, password, salt, 44 zero bytes), written
// after the 20 salt bytes as 80 lower-case hexadecimal characters.  The zero
// runs pad the salt to one SHA-1 block.  Verification compares in constant
// time so that the digest cannot be guessed byte by byte from response times.
#include "core/hv_password.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <string.h>

namespace {

const int kSaltSize = 20;  // the SHA-1 digest length
const int kDigestSize = 20;
const int kZeroRunSize = 64 - 20;  // SHA-1 block less the digest length

struct DigestContext {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~DigestContext() { EVP_MD_CTX_free(ctx); }
};

// SHA-1 over salt, zeros, password, salt, zeros; 1 on success.
int SaltedDigest(const unsigned char* salt, const void* password, int passwordLength, unsigned char* digest)
{
    static const unsigned char zeros[kZeroRunSize] = {0};
    DigestContext d;
    unsigned int outLength = 0;
    return d.ctx && EVP_DigestInit_ex(d.ctx, EVP_sha1(), nullptr) == 1 &&
           EVP_DigestUpdate(d.ctx, salt, kSaltSize) == 1 && EVP_DigestUpdate(d.ctx, zeros, sizeof zeros) == 1 &&
           EVP_DigestUpdate(d.ctx, password, (size_t)passwordLength) == 1 &&
           EVP_DigestUpdate(d.ctx, salt, kSaltSize) == 1 && EVP_DigestUpdate(d.ctx, zeros, sizeof zeros) == 1 &&
           EVP_DigestFinal_ex(d.ctx, digest, &outLength) == 1 && outLength == kDigestSize;
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A pair read as a base-16 number that stops at the first non-digit:
// "7z" gives 7, "zz" gives 0.
unsigned char PairValue(const char* pair)
{
    int high = HexValue(pair[0]);
    if (high < 0) return 0;
    int low = HexValue(pair[1]);
    if (low < 0) return (unsigned char)high;
    return (unsigned char)(high * 16 + low);
}

}  // namespace

int HashPasswordTo(const void* password, int passwordLength, char* digestOut)
{
    static const char hex[] = "0123456789abcdef";
    if (!digestOut) return 0;
    digestOut[0] = 0;
    if (passwordLength < 0 || (passwordLength > 0 && !password)) return 0;

    unsigned char bytes[kSaltSize + kDigestSize];
    int made = RAND_bytes(bytes, kSaltSize) == 1 &&
               SaltedDigest(bytes, password ? password : "", passwordLength, bytes + kSaltSize);
    if (made) {
        for (int i = 0; i < kSaltSize + kDigestSize; i++) {
            digestOut[2 * i] = hex[bytes[i] >> 4];
            digestOut[2 * i + 1] = hex[bytes[i] & 15];
        }
        digestOut[HV_PASSWORD_DIGEST_CHARS] = 0;
    }
    OPENSSL_cleanse(bytes, sizeof bytes);
    return made ? HV_PASSWORD_DIGEST_CHARS : 0;
}

int HashPassword(char* buffer, int passwordLength)
{
    if (!buffer) return 0;
    if (passwordLength < 0) {
        buffer[0] = 0;
        return 0;
    }
    // The result goes over the password, so digest a copy of it.
    unsigned char* copy = (unsigned char*)OPENSSL_malloc((size_t)passwordLength + 1);
    if (!copy) {
        OPENSSL_cleanse(buffer, (size_t)passwordLength);
        buffer[0] = 0;
        return 0;
    }
    memcpy(copy, buffer, (size_t)passwordLength);
    char digest[HV_PASSWORD_DIGEST_CHARS + 1];
    int result = HashPasswordTo(copy, passwordLength, digest);
    OPENSSL_clear_free(copy, (size_t)passwordLength + 1);

    // No byte of the password may survive in the caller's buffer.
    OPENSSL_cleanse(buffer, (size_t)passwordLength);
    memcpy(buffer, digest, result ? HV_PASSWORD_DIGEST_CHARS + 1 : 1);
    return result;
}

int VerifyPassword(const void* password, int passwordLength, const char* storedDigest)
{
    if (!storedDigest || passwordLength < 0 || (passwordLength > 0 && !password)) return 0;
    if (strnlen(storedDigest, HV_PASSWORD_DIGEST_CHARS + 1) != HV_PASSWORD_DIGEST_CHARS) return 0;

    unsigned char stored[kSaltSize + kDigestSize];
    for (int i = 0; i < kSaltSize + kDigestSize; i++) stored[i] = PairValue(storedDigest + 2 * i);
    unsigned char computed[kDigestSize];
    int match = SaltedDigest(stored, password ? password : "", passwordLength, computed) &&
                CRYPTO_memcmp(computed, stored + kSaltSize, kDigestSize) == 0;
    OPENSSL_cleanse(computed, sizeof computed);
    return match ? 1 : 0;
}
