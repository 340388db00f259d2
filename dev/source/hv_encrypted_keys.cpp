/*
 * hv_encrypted_keys.cpp - traditional PEM keys, encrypted PKCS#8 keys and PVK
 * files. Every copy of decrypted bytes is wiped before it is freed, and the
 * error queue is cleared before each attempt so it is judged on its own errors.
 */
#include "dev/source/hv_encrypted_keys.h"

#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include <stdlib.h>
#include <string.h>

#include "dev/source/hv_bounded_text.h"

namespace {

// PKCS#12 schemes derive key and IV from the pass phrase as UTF-16 text, so a UTF-16 candidate
// only makes sense for these six. NID_undef is not among them, so a missing or unknown algorithm
// is refused too.
int IsPkcs12PbeAlgorithm(int nid)
{
    return nid == NID_pbe_WithSHA1And128BitRC4 || nid == NID_pbe_WithSHA1And40BitRC4 ||
           nid == NID_pbe_WithSHA1And3_Key_TripleDES_CBC || nid == NID_pbe_WithSHA1And2_Key_TripleDES_CBC ||
           nid == NID_pbe_WithSHA1And128BitRC2_CBC || nid == NID_pbe_WithSHA1And40BitRC2_CBC;
}

// Called once every candidate has failed without an unsupported cipher being reported. The answer
// then depends only on whether the user supplied a pass phrase.
int FailureForNoCandidate(const ConversionContext* context)
{
    return PassphraseGiven(context->passphrase) ? CONVERSION_WRONG_PASSPHRASE : CONVERSION_NEEDS_PASSPHRASE;
}

}  // namespace

// The decoder writes the key through the pointer given at creation and moves p and left past what
// it read. With length 1200 and left 10 afterwards, used becomes 1190. On failure used is not
// written and null is returned; on success the caller owns the key.
EVP_PKEY* DecodeTraditionalKey(const char* keyType, const unsigned char* data, size_t length, size_t* used)
{
    EVP_PKEY* key = nullptr;
    OSSL_DECODER_CTX* decoder =
        OSSL_DECODER_CTX_new_for_pkey(&key, "DER", "type-specific", keyType, EVP_PKEY_KEYPAIR, nullptr, nullptr);
    const unsigned char* p = data;
    size_t left = length;
    if (decoder && OSSL_DECODER_from_data(decoder, &p, &left) == 1 && key) {
        if (used) *used = length - left;
    } else {
        // Covers both a null key and one that was set although the decoder did not report success.
        EVP_PKEY_free(key);
        key = nullptr;
    }
    OSSL_DECODER_CTX_free(decoder);
    ERR_clear_error();
    return key;
}

void ReadTraditionalPemKey(ConversionContext* context, const char* keyType, const char* headers,
                           const unsigned char* data, size_t length)
{
    // Without headers, or without an ENCRYPTED Proc-Type, the data is plain DER and needs no pass
    // phrase.
    const char* procType = headers ? strstr(headers, "Proc-Type:") : nullptr;
    if (!procType || !strstr(procType, "ENCRYPTED")) {
        EVP_PKEY* key = DecodeTraditionalKey(keyType, data, length, nullptr);
        if (key)
            AddPrivateKey(context, key);
        else
            SetConversionFailure(context, CONVERSION_NOTHING_USABLE);
        return;
    }
    char headerCopy[1024];
    // PEM_get_EVP_CIPHER_INFO takes a non-const string, so it works on a local copy bounded to the
    // buffer size.
    FormatTextTerminated(headerCopy, sizeof headerCopy, "%s", headers);
    EVP_CIPHER_INFO cipher;
    memset(&cipher, 0, sizeof cipher);
    ERR_clear_error();
    // Success alone is not enough, because OpenSSL also returns 1 with no cipher set when a header
    // names no encryption.
    if (!PEM_get_EVP_CIPHER_INFO(headerCopy, &cipher) || !cipher.cipher) {
        SetConversionFailure(context, IsUnsupportedEncryptionError() ? CONVERSION_UNSUPPORTED_ENCRYPTION
                                                                     : CONVERSION_NOTHING_USABLE);
        return;
    }
    PassphraseCandidate candidates[HV_MAX_PASSPHRASE_CANDIDATES];
    int count = BuildPassphraseCandidates(context->passphrase, 0, candidates);
    // The extra byte keeps the request above zero for empty data, where malloc could return null
    // and be mistaken for lack of memory.
    unsigned char* copy = (unsigned char*)malloc(length + 1);
    if (!copy) {
        SetConversionFailure(context, CONVERSION_OUT_OF_MEMORY);
        return;
    }
    EVP_PKEY* key = nullptr;
    int unsupported = 0;
    for (int i = 0; i < count && !key; ++i) {
        // PEM_do_header decrypts in place and changes the length, so each candidate must start
        // from fresh ciphertext and the full length.
        memcpy(copy, data, length);
        long plainLength = (long)length;
        PassphraseRequest request = {&candidates[i], 0};
        ERR_clear_error();
        // A wrong pass phrase can pass the padding check by chance, roughly once in 256 tries. The
        // DER decode then fails, key stays null and the loop goes on to the next candidate.
        if (PEM_do_header(&cipher, copy, &plainLength, PassphraseCallback, &request) == 1 && plainLength > 0)
            key = DecodeTraditionalKey(keyType, copy, (size_t)plainLength, nullptr);
        else if (IsUnsupportedEncryptionError()) {
            /* The cipher is named but no provider offers it (DES without the
               legacy provider): not a wrong pass phrase. */
            unsupported = 1;
            break;
        }
    }
    WipeAndFree(copy, length + 1);
    OPENSSL_cleanse(&cipher, sizeof cipher);
    ERR_clear_error();
    if (key)
        AddPrivateKey(context, key);
    else
        SetConversionFailure(context, unsupported ? CONVERSION_UNSUPPORTED_ENCRYPTION : FailureForNoCandidate(context));
}

// Does the PKCS#12 derivation by hand so that the candidate's UTF-16 bytes are used exactly as
// given. On success the caller owns the buffer in out and must wipe and free it; on failure out is
// null and outLength 0. Errors stay on the queue, because DecryptPkcs8Key reads them to recognise
// an unsupported cipher.
int Pkcs12PbeDecryptUtf16(const X509_ALGOR* algorithm, const ASN1_OCTET_STRING* data,
                          const PassphraseCandidate* candidate, unsigned char** out, int* outLength)
{
    *out = nullptr;
    *outLength = 0;
    int nid = algorithm ? OBJ_obj2nid(algorithm->algorithm) : NID_undef;
    if (!IsPkcs12PbeAlgorithm(nid) || !data || !candidate || !candidate->data) return 0;
    int cipherNid = NID_undef, digestNid = NID_undef;
    if (!EVP_PBE_find(EVP_PBE_TYPE_OUTER, nid, &cipherNid, &digestNid, nullptr)) return 0;
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, OBJ_nid2sn(cipherNid), nullptr);
    EVP_MD* digest = EVP_MD_fetch(nullptr, OBJ_nid2sn(digestNid), nullptr);
    PBEPARAM* pbe = (PBEPARAM*)ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), algorithm->parameter);
    unsigned char key[EVP_MAX_KEY_LENGTH];
    unsigned char iv[EVP_MAX_IV_LENGTH];
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    unsigned char* plain = nullptr;
    int plainCapacity = 0;
    int ok = 0;
    if (cipher && digest && pbe && ctx && pbe->salt) {
        // An absent iteration count means 1. ASN1_INTEGER_get returns -1 on failure, which the
        // lower bound below rejects.
        long iterations = pbe->iter ? ASN1_INTEGER_get(pbe->iter) : 1;
        int keyLength = EVP_CIPHER_get_key_length(cipher);
        int ivLength = EVP_CIPHER_get_iv_length(cipher);
        unsigned char* pass = const_cast<unsigned char*>(candidate->data);
        // Decryption may need up to one block beyond the input length. For 40 bytes and an 8-byte
        // block this gives 49.
        plainCapacity = ASN1_STRING_length(data) + EVP_CIPHER_get_block_size(cipher) + 1;
        plain = (unsigned char*)malloc((size_t)plainCapacity);
        int part = 0, last = 0;
        // The order matters: the iteration range is checked before the cast to int and before any
        // derivation work. Key and IV come from the same pass phrase and salt, separated only by
        // the ID. A stream cipher such as RC4 has IV length 0 and skips the second derivation.
        ok = plain && iterations >= 1 && iterations <= HV_MAX_PBE_ITERATIONS &&
             PKCS12_key_gen_uni(pass, candidate->length, pbe->salt->data, pbe->salt->length, PKCS12_KEY_ID,
                                (int)iterations, keyLength, key, digest) == 1 &&
             (ivLength == 0 || PKCS12_key_gen_uni(pass, candidate->length, pbe->salt->data, pbe->salt->length,
                                                  PKCS12_IV_ID, (int)iterations, ivLength, iv, digest) == 1) &&
             EVP_DecryptInit_ex(ctx, cipher, nullptr, key, ivLength ? iv : nullptr) == 1 &&
             EVP_DecryptUpdate(ctx, plain, &part, ASN1_STRING_get0_data(data), ASN1_STRING_length(data)) == 1 &&
             EVP_DecryptFinal_ex(ctx, plain + part, &last) == 1;
        // Update holds back the last block until Final strips its padding. For 40 bytes with
        // 8-byte blocks and 3 bytes of padding, part is 32 and last is 5, giving 37.
        if (ok) *outLength = part + last;
    }
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(iv, sizeof iv);
    EVP_CIPHER_CTX_free(ctx);
    PBEPARAM_free(pbe);
    EVP_MD_free(digest);
    EVP_CIPHER_free(cipher);
    if (!ok) {
        // The whole capacity is wiped, since Update may have written plaintext before a later step
        // failed.
        WipeAndFree(plain, (size_t)plainCapacity);
        *outLength = 0;
        return 0;
    }
    *out = plain;
    return 1;
}

PKCS8_PRIV_KEY_INFO* DecryptPkcs8WithCandidate(const X509_SIG* encryptedKey, const PassphraseCandidate* candidate)
{
    const X509_ALGOR* algorithm = nullptr;
    const ASN1_OCTET_STRING* data = nullptr;
    X509_SIG_get0(encryptedKey, &algorithm, &data);
    // Runs before either route, so refused parameters never reach a key derivation.
    if (!CheckPbeParameters(algorithm)) return nullptr;
    // PKCS8_decrypt converts the pass phrase to UTF-16 itself for PKCS#12 schemes, so a candidate
    // already in UTF-16 would be converted twice and takes the other route.
    if (!candidate->isUtf16)
        return PKCS8_decrypt(encryptedKey, (const char*)candidate->data, candidate->data ? candidate->length : 0);
    unsigned char* plain = nullptr;
    int plainLength = 0;
    if (!Pkcs12PbeDecryptUtf16(algorithm, data, candidate, &plain, &plainLength)) return nullptr;
    // d2i advances the pointer it is given, so plain must keep the start of the buffer for
    // freeing.
    const unsigned char* p = plain;
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, plainLength);
    WipeAndFree(plain, (size_t)plainLength);
    return info;
}

void DecryptPkcs8Key(ConversionContext* context, const X509_SIG* encryptedKey)
{
    PassphraseCandidate candidates[HV_MAX_PASSPHRASE_CANDIDATES];
    int count = BuildPassphraseCandidates(context->passphrase, PASSPHRASE_WITH_UTF16, candidates);
    for (int i = 0; i < count; ++i) {
        ERR_clear_error();
        PKCS8_PRIV_KEY_INFO* info = DecryptPkcs8WithCandidate(encryptedKey, &candidates[i]);
        if (info) {
            ERR_clear_error();
            AddPkcs8Key(context, info);
            // The structure is still owned here after AddPkcs8Key, so it is freed on this side.
            PKCS8_PRIV_KEY_INFO_free(info);
            return;
        }
        // The queue was cleared before this attempt, so the error belongs to this candidate.
        // Another pass phrase cannot supply a missing cipher, so the loop ends.
        if (IsUnsupportedEncryptionError()) {
            SetConversionFailure(context, CONVERSION_UNSUPPORTED_ENCRYPTION);
            return;
        }
    }
    SetConversionFailure(context, FailureForNoCandidate(context));
}

void ReadPvkKey(ConversionContext* context, const unsigned char* bytes, size_t length)
{
    PassphraseCandidate candidates[HV_MAX_PASSPHRASE_CANDIDATES];
    int count = BuildPassphraseCandidates(context->passphrase, 0, candidates);
    for (int i = 0; i < count; ++i) {
        // Reading consumes the BIO, so each candidate gets a new one over the same bytes, which
        // must outlive it.
        BIO* mem = BIO_new_mem_buf(bytes, (int)length);
        if (!mem) {
            SetConversionFailure(context, CONVERSION_OUT_OF_MEMORY);
            return;
        }
        PassphraseRequest request = {&candidates[i], 0};
        ERR_clear_error();
        EVP_PKEY* key = b2i_PVK_bio(mem, PassphraseCallback, &request);
        BIO_free(mem);
        if (key) {
            ERR_clear_error();
            AddPrivateKey(context, key);
            return;
        }
        // If the callback was never asked, parsing failed before a pass phrase mattered, and other
        // candidates would fail the same way.
        if (!request.asked) {
            ERR_clear_error();
            SetConversionFailure(context, CONVERSION_NOTHING_USABLE);
            return;
        }
        /* A PVK cipher no provider offers (RC4 without the legacy provider)
           is not a wrong pass phrase. */
        if (IsUnsupportedEncryptionError()) {
            SetConversionFailure(context, CONVERSION_UNSUPPORTED_ENCRYPTION);
            return;
        }
    }
    // Reached when each candidate was asked for and rejected, or when there were none to try.
    SetConversionFailure(context, FailureForNoCandidate(context));
}
