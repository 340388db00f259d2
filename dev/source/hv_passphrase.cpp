/*
 * hv_passphrase.cpp - pass-phrase forms and candidates, the pass-phrase callback,
 * the encryption parameter check and the "unsupported encryption" test.
 */
#include "dev/source/hv_passphrase.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/proverr.h>

#include <string.h>

namespace {

/* Latin-1 bytes of the same characters; 0 when there is no such form or it
   would equal the text (no two-byte sequence met). */
int BuildLatin1Form(const unsigned char* text, size_t length, char* out, uint32_t* outLength)
{
    // Two input bytes give at most one output byte, so the 1,023 bytes BuildPassphraseForms lets
    // through fit the 1,024-byte buffer with the closing zero. A return of 0 may leave part of the
    // text in out, which the caller wipes.
    size_t n = 0;
    int converted = 0;
    for (size_t i = 0; i < length;) {
        unsigned char c = text[i];
        if (c < 0x80) {
            out[n++] = (char)c;
            ++i;
        } else if (c >= 0xC0 && c <= 0xDF && i + 1 < length && (text[i + 1] & 0xC0) == 0x80) {
            // C3 A9 gives (3 << 6) | 0x29 = 0xE9, one Latin-1 byte. C4 80 gives 0x100, which
            // Latin-1 lacks, and C1 81 gives 0x41, an overlong form of a plain letter; both end
            // the conversion.
            unsigned value = ((unsigned)(c & 0x1F) << 6) | (text[i + 1] & 0x3F);
            if (value < 0x80 || value > 0xFF) return 0;
            out[n++] = (char)value;
            i += 2;
            converted = 1;
        } else {
            return 0;
        }
    }
    out[n] = 0;
    *outLength = (uint32_t)n;
    // Plain ASCII arrives here with converted still 0, so the same bytes are not tried twice as
    // two candidates.
    return converted;
}

// Puts the reason on the queue under the EVP library, where IsUnsupportedEncryptionError looks for
// its refusal reasons, and gives back 0 so that a check can return it directly.
int PushPbeRefusal(int reason)
{
    ERR_raise(ERR_LIB_EVP, reason);
    return 0;
}

// Walks the PBES2 parameters in the order key derivation function, cipher, IV, salt, key length,
// iteration count, PRF, and stops at the first one that cannot be used. No key is derived here.
// Each break leads to the common clean-up with result still 0.
int CheckPbes2Parameters(const X509_ALGOR* algorithm)
{
    PBE2PARAM* pbe2 = (PBE2PARAM*)ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), algorithm->parameter);
    if (!pbe2) return PushPbeRefusal(EVP_R_DECODE_ERROR);
    int result = 0;
    PBKDF2PARAM* kdf = nullptr;
    EVP_CIPHER* cipher = nullptr;
    do {
        if (OBJ_obj2nid(pbe2->keyfunc->algorithm) != NID_id_pbkdf2) {
            PushPbeRefusal(EVP_R_UNSUPPORTED_KEY_DERIVATION_FUNCTION);
            break;
        }
        int cipherNid = OBJ_obj2nid(pbe2->encryption->algorithm);
        const char* cipherName = cipherNid != NID_undef ? OBJ_nid2sn(cipherNid) : nullptr;
        // The fetch succeeds only when a loaded provider offers the cipher, so the answer depends
        // on the providers loaded at the time of the call.
        cipher = cipherName ? EVP_CIPHER_fetch(nullptr, cipherName, nullptr) : nullptr;
        if (!cipher) {
            PushPbeRefusal(EVP_R_UNSUPPORTED_CIPHER);
            break;
        }
        const ASN1_TYPE* iv = pbe2->encryption->parameter;
        int ivLength = EVP_CIPHER_get_iv_length(cipher);
        // An IV stored as an octet string must have the cipher's own length, 16 bytes for
        // AES-256-CBC. Parameters of another ASN.1 type pass this test, since some ciphers wrap
        // the IV in a structure; a missing parameter is refused.
        int ivReadable = iv != nullptr &&
                         (iv->type != V_ASN1_OCTET_STRING || ASN1_STRING_length(iv->value.octet_string) == ivLength);
        kdf = (PBKDF2PARAM*)ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter);
        if (!ivReadable || !kdf || !kdf->salt || kdf->salt->type != V_ASN1_OCTET_STRING) {
            PushPbeRefusal(EVP_R_UNSUPPORTED_ALGORITHM);
            break;
        }
        // The key length is optional in PBKDF2. When the file states one, it must agree with the
        // cipher, for example 32 for AES-256.
        if (kdf->keylength && ASN1_INTEGER_get(kdf->keylength) != EVP_CIPHER_get_key_length(cipher)) {
            PushPbeRefusal(EVP_R_UNSUPPORTED_KEYLENGTH);
            break;
        }
        int64_t iterations = 0;
        // The file chooses this count and it sets the work per candidate, so it is bounded before
        // any derivation. A number that does not fit 64 bits fails the conversion and is refused
        // too.
        if (ASN1_INTEGER_get_int64(&iterations, kdf->iter) != 1 || iterations < 1 ||
            iterations > HV_MAX_PBE_ITERATIONS) {
            PushPbeRefusal(EVP_R_UNSUPPORTED_ALGORITHM);
            break;
        }
        // A missing PRF means HMAC with SHA-1, the default of the PBKDF2 structure. The table
        // lookup then turns the PRF into its digest, which must be registered as well.
        int prfNid = kdf->prf ? OBJ_obj2nid(kdf->prf->algorithm) : NID_hmacWithSHA1;
        int digestNid = NID_undef;
        if (!EVP_PBE_find(EVP_PBE_TYPE_PRF, prfNid, nullptr, &digestNid, nullptr) || !EVP_get_digestbynid(digestNid)) {
            PushPbeRefusal(EVP_R_UNSUPPORTED_PRF);
            break;
        }
        result = 1;
    } while (0);
    // The free functions accept null, so this also serves the exits taken before cipher or kdf was
    // set.
    EVP_CIPHER_free(cipher);
    PBKDF2PARAM_free(kdf);
    PBE2PARAM_free(pbe2);
    return result;
}

}  // namespace

// Decodes strictly, one character per round, and writes big-endian units. Malformed input or a
// full buffer returns 0 with *outLength still 0, whereas a good conversion without a character
// above U+00FF returns 0 with the length set.
int Utf8ToUtf16BeZ(const char* text, size_t length, unsigned char* out, size_t outCapacity, uint32_t* outLength)
{
    const unsigned char* s = (const unsigned char*)text;
    size_t n = 0;
    int above = 0;
    if (outLength) *outLength = 0;
    if (!out || outCapacity < 2) return 0;
    for (size_t i = 0; i < length;) {
        unsigned char c = s[i];
        uint32_t value;
        size_t count;
        if (c < 0x80) {
            value = c;
            count = 1;
        } else if (c >= 0xC2 && c <= 0xDF) {
            value = c & 0x1F;
            count = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            value = c & 0x0F;
            count = 3;
        } else if (c >= 0xF0 && c <= 0xF4) {
            value = c & 0x07;
            count = 4;
        } else {
            return 0;
        }
        // Checked before the continuation bytes are read, so a sequence cut off at the end of the
        // text does not read past it.
        if (i + count > length) return 0;
        for (size_t k = 1; k < count; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return 0;
            value = (value << 6) | (s[i + k] & 0x3F);
        }
        // Overlong forms, surrogates and values above U+10FFFF are refused. Two-byte overlong
        // forms need no test here, because the lead bytes C0 and C1 were already turned away.
        if ((count == 3 && value < 0x800) || (count == 4 && (value < 0x10000 || value > 0x10FFFF)) ||
            (value >= 0xD800 && value <= 0xDFFF))
            return 0;
        if (value > 0xFF) above = 1;
        unsigned units[2];
        int unitCount = 1;
        units[0] = value;
        if (value >= 0x10000) {
            // U+1F600 becomes 0xF600 after the subtraction; its upper ten bits give D83D and its
            // lower ten bits DE00.
            value -= 0x10000;
            units[0] = 0xD800 | (value >> 10);
            units[1] = 0xDC00 | (value & 0x3FF);
            unitCount = 2;
        }
        // The extra 2 keeps room for the closing zeros. With 1,023 ASCII characters the last one
        // starts at n = 2044, and 2044 + 2 + 2 just fits 2,048.
        if (n + 2 * (size_t)unitCount + 2 > outCapacity) return 0;
        for (int u = 0; u < unitCount; ++u) {
            out[n++] = (unsigned char)(units[u] >> 8);
            out[n++] = (unsigned char)(units[u] & 0xFF);
        }
        i += count;
    }
    out[n++] = 0;
    out[n++] = 0;
    // The length counts the two closing zero bytes, which the PKCS#12 key derivation expects as
    // part of the password.
    if (outLength) *outLength = (uint32_t)n;
    return above;
}

void BuildPassphraseForms(const char* passphrase, size_t length, PassphraseForms* forms)
{
    // The zero fill also supplies the closing zeros of text and widened, which are not written
    // separately below.
    memset(forms, 0, sizeof *forms);
    if (!passphrase) return;
    if (length > HV_PASSPHRASE_MAX) length = HV_PASSPHRASE_MAX;
    memcpy(forms->text, passphrase, length);
    forms->textLength = (uint32_t)length;
    // An empty pass phrase counts as none given; the empty password is still tried, as
    // BuildPassphraseCandidates adds it regardless.
    forms->present = length > 0;
    forms->latin1Present =
        BuildLatin1Form((const unsigned char*)passphrase, length, forms->latin1, &forms->latin1Length);
    if (!forms->latin1Present) {
        // A conversion that stopped midway has left part of the pass phrase here.
        OPENSSL_cleanse(forms->latin1, sizeof forms->latin1);
        forms->latin1Length = 0;
    }
    forms->utf16Needed = Utf8ToUtf16BeZ(passphrase, length, forms->utf16, sizeof forms->utf16, &forms->utf16Length);
    int high = 0;
    for (size_t i = 0; i < length; ++i) {
        forms->widened[2 * i] = 0;
        // The bytes C3 A9 become 00 C3 00 A9, and with the closing zeros the length is 2 * 2 + 2 =
        // 6.
        forms->widened[2 * i + 1] = (unsigned char)passphrase[i];
        if ((unsigned char)passphrase[i] >= 0x80) high = 1;
    }
    forms->widenedLength = (uint32_t)(2 * length + 2);
    forms->widenedNeeded = (uint32_t)high;
}

void WipePassphraseForms(PassphraseForms* forms)
{
    // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is not
    // read again. The flags are zeroed too, so PassphraseGiven answers 0 afterwards.
    if (forms) OPENSSL_cleanse(forms, sizeof *forms);
}

int PassphraseGiven(const PassphraseForms* forms)
{
    return forms && forms->present;
}

// The candidates point into forms and own nothing, so forms must stay unwiped while they are in
// use. At most four forms, the null and the empty password are added, which fills the array's six
// places exactly; a further form needs a larger HV_MAX_PASSPHRASE_CANDIDATES.
int BuildPassphraseCandidates(const PassphraseForms* forms, int flags,
                              PassphraseCandidate candidates[HV_MAX_PASSPHRASE_CANDIDATES])
{
    // Static, because the pointer to it outlives this call.
    static const unsigned char kEmpty[1] = {0};
    int n = 0;
    if (PassphraseGiven(forms)) {
        candidates[n++] = {(const unsigned char*)forms->text, (int32_t)forms->textLength, 0};
        if (forms->latin1Present)
            candidates[n++] = {(const unsigned char*)forms->latin1, (int32_t)forms->latin1Length, 0};
        if ((flags & PASSPHRASE_WITH_UTF16) && forms->utf16Needed)
            candidates[n++] = {forms->utf16, (int32_t)forms->utf16Length, 1};
        if ((flags & PASSPHRASE_WITH_UTF16) && forms->widenedNeeded)
            candidates[n++] = {forms->widened, (int32_t)forms->widenedLength, 1};
    }
    if (flags & PASSPHRASE_WITH_NULL) candidates[n++] = {nullptr, 0, 0};
    candidates[n++] = {kEmpty, 0, 0};
    return n;
}

int PassphraseCallback(char* buffer, int size, int rwflag, void* u)
{
    PassphraseRequest* request = (PassphraseRequest*)u;
    if (!request) return -1;
    // Set before the candidate is examined, so the caller learns that a pass phrase was wanted
    // even when none can be supplied.
    request->asked = 1;
    const PassphraseCandidate* candidate = request->candidate;
    // A candidate too long for OpenSSL's buffer is refused rather than cut, since a shortened pass
    // phrase would be a different one. The empty password passes and returns length 0.
    if (!candidate || !candidate->data || candidate->length > size) return -1;
    memcpy(buffer, candidate->data, (size_t)candidate->length);
    return candidate->length;
}

int IsUnsupportedEncryptionError(void)
{
    int unsupported = 0;
    unsigned long e;
    // The loop runs on after a match, so the queue is empty on return and a second call would
    // answer 0. Callers clear the queue before an attempt so that older errors do not count.
    while ((e = ERR_get_error()) != 0) {
        int lib = ERR_GET_LIB(e);
        int reason = ERR_GET_REASON(e);
        /* OpenSSL 3: an algorithm no loaded provider offers fails its fetch
           with the common reason, or the provider names its own. */
        if (reason == ERR_R_UNSUPPORTED || (lib == ERR_LIB_EVP && reason == ERR_R_FETCH_FAILED)) unsupported = 1;
        // Reason numbers are reused between libraries, so they mean something only together with
        // the library they came from.
        if (lib == ERR_LIB_EVP &&
            (reason == EVP_R_UNSUPPORTED_CIPHER || reason == EVP_R_UNKNOWN_PBE_ALGORITHM ||
             reason == EVP_R_UNSUPPORTED_KEYLENGTH || reason == EVP_R_UNSUPPORTED_KEY_DERIVATION_FUNCTION ||
             reason == EVP_R_UNSUPPORTED_PRF || reason == EVP_R_UNSUPPORTED_ALGORITHM ||
             reason == EVP_R_UNKNOWN_CIPHER || reason == EVP_R_UNKNOWN_DIGEST))
            unsupported = 1;
        if (lib == ERR_LIB_PEM && (reason == PEM_R_UNSUPPORTED_ENCRYPTION || reason == PEM_R_UNSUPPORTED_CIPHER))
            unsupported = 1;
        if (lib == ERR_LIB_PKCS12 && reason == PKCS12_R_UNKNOWN_DIGEST_ALGORITHM) unsupported = 1;
        if (lib == ERR_LIB_PROV && (reason == PROV_R_NOT_SUPPORTED || reason == PROV_R_UNSUPPORTED_KEY_SIZE ||
                                    reason == PROV_R_UNSUPPORTED_MAC_TYPE || reason == PROV_R_UNSUPPORTED_CEK_ALG ||
                                    reason == PROV_R_UNSUPPORTED_NUMBER_OF_ROUNDS))
            unsupported = 1;
    }
    return unsupported;
}

int CheckPbeParameters(const X509_ALGOR* algorithm)
{
    // Parameters that are missing or of another shape pass, which leaves the verdict to the
    // decryption itself; 0 is kept for what was read and refused.
    if (!algorithm) return 1;
    if (OBJ_obj2nid(algorithm->algorithm) == NID_pbes2) return CheckPbes2Parameters(algorithm);
    if (!algorithm->parameter || algorithm->parameter->type != V_ASN1_SEQUENCE) return 1;
    PBEPARAM* pbe = (PBEPARAM*)ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), algorithm->parameter);
    if (!pbe) {
        ERR_clear_error();
        return 1;
    }
    int64_t iterations = 1;
    // A missing count stands for 1. A count of 10,000,000 is accepted and 10,000,001 refused, as
    // is one that does not fit 64 bits.
    int ok = !pbe->iter || (ASN1_INTEGER_get_int64(&iterations, pbe->iter) == 1 && iterations <= HV_MAX_PBE_ITERATIONS);
    PBEPARAM_free(pbe);
    if (!ok) return PushPbeRefusal(EVP_R_UNSUPPORTED_ALGORITHM);
    return 1;
}
