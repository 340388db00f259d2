/*
 * hv_pkcs12_reader.cpp - PKCS#12 reading. OpenSSL 3 turns a pass phrase given as
 * valid UTF-8 into UTF-16 itself; the UTF-16 candidates (characters above
 * U+00FF, and the bytes widened one by one as older tools did) go through our
 * own MAC check and decryption, which take the UTF-16 bytes as they are.
 */
#include "dev/source/hv_pkcs12_reader.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string.h>

#include "dev/source/hv_bounded_text.h"
#include "dev/source/hv_encrypted_keys.h"

namespace {

enum {
    // Depth starts at 0, so bags at depths 0 to 3 are read and a container found at depth 3 is not
    // opened.
    kMaxBagDepth = 4
};

/* The authenticated safe's content (the bytes the MAC covers): PKCS12 is opaque
   in OpenSSL 3, so the container is encoded again and its second element read. */
PKCS7* CopyAuthenticatedSafe(PKCS12* pkcs12)
{
    unsigned char* der = nullptr;
    // With der null, i2d_PKCS12 allocates the buffer itself, which is why it is released with
    // OPENSSL_free below.
    int length = i2d_PKCS12(pkcs12, &der);
    if (length <= 0) return nullptr;
    PKCS7* safe = nullptr;
    const unsigned char* p = der;
    long inner = 0;
    int tag = 0, xclass = 0;
    /* PFX ::= SEQUENCE { version INTEGER, authSafe ContentInfo, macData ... } */
    if (!(ASN1_get_object(&p, &inner, &tag, &xclass, length) & 0x80) && tag == V_ASN1_SEQUENCE) {
        long versionLength = 0;
        // ASN1_get_object moves p past the header and sets bit 0x80 on an error. The space left is
        // recomputed from der, since p has moved on from the start.
        if (!(ASN1_get_object(&p, &versionLength, &tag, &xclass, length - (p - der)) & 0x80) && tag == V_ASN1_INTEGER) {
            // For a version encoded as 02 01 03, p already stands behind 02 01; adding the length
            // 1 puts it on the ContentInfo.
            p += versionLength;
            // The decoded object holds its own copy of the content, so der can be freed before it
            // is returned. The caller releases it with PKCS7_free.
            safe = d2i_PKCS7(nullptr, &p, length - (p - der));
        }
    }
    OPENSSL_free(der);
    return safe;
}

// UTF-16 candidates must not reach PKCS12_verify_mac, which would treat their bytes as text and
// convert them a second time. Errors stay on the queue for the caller to judge.
int VerifyMac(PKCS12* pkcs12, const PassphraseCandidate* candidate)
{
    if (candidate->isUtf16) return Pkcs12VerifyMacUtf16(pkcs12, candidate);
    return PKCS12_verify_mac(pkcs12, (const char*)candidate->data, candidate->data ? candidate->length : 0) == 1;
}

/* An encrypted part with the first candidate that opens it; -1 none, -2 unsupported. */
int ReadEncryptedPart(ConversionContext* context, PKCS7* part, const PassphraseCandidate* candidates, int count)
{
    // A part without encrypted content yields 0, which UnpackPkcs12SafeContents does not treat as
    // a failure, so reading goes on with the next part.
    if (!part->d.encrypted || !part->d.encrypted->enc_data) return 0;
    PKCS7_ENC_CONTENT* content = part->d.encrypted->enc_data;
    for (int i = 0; i < count; ++i) {
        // The test at the end of the round must see the errors of this candidate alone.
        ERR_clear_error();
        STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
        // A refusal leaves bags null and its error on the queue, where the test at the end of the
        // round picks it up.
        if (CheckPbeParameters(content->algorithm)) {
            if (candidates[i].isUtf16) {
                unsigned char* plain = nullptr;
                int plainLength = 0;
                if (Pkcs12PbeDecryptUtf16(content->algorithm, content->enc_data, &candidates[i], &plain,
                                          &plainLength)) {
                    // d2i moves the pointer it is given, so a copy is passed and plain still marks
                    // the start for the wipe. A wrong key can by chance leave valid padding; the
                    // decoding then normally fails and the next candidate gets its turn.
                    const unsigned char* p = plain;
                    bags = (STACK_OF(PKCS12_SAFEBAG)*)ASN1_item_d2i(nullptr, &p, plainLength,
                                                                    ASN1_ITEM_rptr(PKCS12_SAFEBAGS));
                    WipeAndFree(plain, (size_t)plainLength);
                }
            } else {
                bags = PKCS12_unpack_p7encdata(part, (const char*)candidates[i].data,
                                               candidates[i].data ? candidates[i].length : 0);
            }
        }
        if (bags) {
            ERR_clear_error();
            // The whole candidate list goes along, because a shrouded key inside this part may be
            // encrypted under another form than the part itself. The bags' verdict, negative ones
            // included, becomes the part's.
            int result = ReadPkcs12Bags(context, bags, candidates, count, 0);
            sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
            return result;
        }
        // The algorithm is the same for the remaining candidates, so trying them would not help.
        if (IsUnsupportedEncryptionError()) return -2;
    }
    return -1;
}

}  // namespace

// Derives the MAC key from the candidate's bytes, computes the HMAC over the authenticated safe
// and compares it with the stored one. Anything that prevents the check returns 0 just like a
// mismatch; the error queue may tell more.
int Pkcs12VerifyMacUtf16(PKCS12* pkcs12, const PassphraseCandidate* candidate)
{
    const ASN1_OCTET_STRING* storedMac = nullptr;
    const X509_ALGOR* macAlgorithm = nullptr;
    const ASN1_OCTET_STRING* salt = nullptr;
    const ASN1_INTEGER* iterationValue = nullptr;
    if (!candidate || !candidate->data || !PKCS12_mac_present(pkcs12)) return 0;
    PKCS12_get0_mac(&storedMac, &macAlgorithm, &salt, &iterationValue, pkcs12);
    if (!storedMac || !macAlgorithm || !salt) return 0;
    // A missing count means 1, the default in PKCS#12. The range test also catches the -1 that
    // ASN1_INTEGER_get returns for a number too large for a long, and it keeps the later cast to
    // int exact.
    long iterations = iterationValue ? ASN1_INTEGER_get(iterationValue) : 1;
    if (iterations < 1 || iterations > HV_MAX_PBE_ITERATIONS) return 0;
    const ASN1_OBJECT* digestObject = nullptr;
    X509_ALGOR_get0(&digestObject, nullptr, nullptr, macAlgorithm);
    int digestNid = OBJ_obj2nid(digestObject);
    // When no provider offers the digest, the result is null and size below becomes 0, so no key
    // is derived. The fetch error remains for ReadPkcs12 to find.
    EVP_MD* digest = digestNid != NID_undef ? EVP_MD_fetch(nullptr, OBJ_nid2sn(digestNid), nullptr) : nullptr;
    PKCS7* safe = CopyAuthenticatedSafe(pkcs12);
    int ok = 0;
    unsigned char key[EVP_MAX_MD_SIZE];
    unsigned char mac[EVP_MAX_MD_SIZE];
    int size = digest ? EVP_MD_get_size(digest) : 0;
    // The MAC key is as long as the digest, for example 20 bytes for SHA-1 and 32 for SHA-256. The
    // content type must be plain data, since the HMAC runs over the bytes inside that octet
    // string, without its header.
    if (digest && safe && size >= 1 && size <= 64 && OBJ_obj2nid(safe->type) == NID_pkcs7_data && safe->d.data &&
        PKCS12_key_gen_uni(const_cast<unsigned char*>(candidate->data), candidate->length,
                           const_cast<unsigned char*>(ASN1_STRING_get0_data(salt)), ASN1_STRING_length(salt),
                           PKCS12_MAC_ID, (int)iterations, size, key, digest) == 1) {
        unsigned int macLength = 0;
        // The lengths are compared first, otherwise CRYPTO_memcmp could read beyond a stored MAC
        // that is too short. It takes the same time wherever the bytes differ.
        if (HMAC(digest, key, size, ASN1_STRING_get0_data(safe->d.data), (size_t)ASN1_STRING_length(safe->d.data), mac,
                 &macLength) &&
            (int)macLength == ASN1_STRING_length(storedMac))
            ok = CRYPTO_memcmp(mac, ASN1_STRING_get0_data(storedMac), macLength) == 0;
    }
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(mac, sizeof mac);
    PKCS7_free(safe);
    EVP_MD_free(digest);
    return ok;
}

// Returns 1 when the bags were gone through, -1 when no candidate opens a shrouded key and -2 when
// its encryption is unsupported. A failure recorded in the context also ends the loop but still
// returns 1, so callers look at context->failure as well.
int ReadPkcs12Bags(ConversionContext* context, const STACK_OF(PKCS12_SAFEBAG) * bags,
                   const PassphraseCandidate* candidates, int count, int depth)
{
    for (int b = 0; b < sk_PKCS12_SAFEBAG_num(bags) && context->failure == 0; ++b) {
        const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, b);
        switch (PKCS12_SAFEBAG_get_nid(bag)) {
        case NID_keyBag: AddPkcs8Key(context, PKCS12_SAFEBAG_get0_p8inf(bag)); break;
        case NID_pkcs8ShroudedKeyBag: {
            const X509_SIG* shrouded = PKCS12_SAFEBAG_get0_pkcs8(bag);
            PKCS8_PRIV_KEY_INFO* info = nullptr;
            for (int i = 0; i < count && !info; ++i) {
                ERR_clear_error();
                info = DecryptPkcs8WithCandidate(shrouded, &candidates[i]);
                // Stops at once, before the next round clears the queue and the reason is lost.
                if (!info && IsUnsupportedEncryptionError()) return -2;
            }
            // One key that cannot be opened ends the whole read, even if certificates were already
            // added from earlier bags.
            if (!info) return -1;
            ERR_clear_error();
            AddPkcs8Key(context, info);
            // The decrypted info belongs to this function, unlike the one of a plain key bag,
            // which stays the property of the bag.
            PKCS8_PRIV_KEY_INFO_free(info);
            break;
        }
        case NID_certBag:
            // Certificate bags can hold other kinds than X.509; those are passed over without an
            // error.
            if (PKCS12_SAFEBAG_get_bag_nid(bag) == NID_x509Certificate)
                AddCertificate(context, PKCS12_SAFEBAG_get1_cert(bag));
            break;
        case NID_safeContentsBag:
            // The nesting is chosen by the file, so the recursion is bounded. Containers beyond
            // the limit are skipped and the remaining bags are still read.
            if (depth + 1 < kMaxBagDepth) {
                int result = ReadPkcs12Bags(context, PKCS12_SAFEBAG_get0_safes(bag), candidates, count, depth + 1);
                if (result < 0) return result;
            }
            break;
        default: break;
        }
        ERR_clear_error();
    }
    return 1;
}

// Returns 1 on success, 0 when the container cannot be split into parts, and otherwise the -1 or
// -2 of the first part that failed.
int UnpackPkcs12SafeContents(ConversionContext* context, PKCS12* pkcs12, const PassphraseCandidate* candidates,
                             int count)
{
    ERR_clear_error();
    STACK_OF(PKCS7)* parts = PKCS12_unpack_authsafes(pkcs12);
    if (!parts) {
        ERR_clear_error();
        return 0;
    }
    int result = 1;
    for (int i = 0; i < sk_PKCS7_num(parts) && result == 1 && context->failure == 0; ++i) {
        PKCS7* part = sk_PKCS7_value(parts, i);
        int type = OBJ_obj2nid(part->type);
        if (type == NID_pkcs7_data) {
            STACK_OF(PKCS12_SAFEBAG)* bags = PKCS12_unpack_p7data(part);
            // A plain part whose bags cannot be decoded is skipped, and the other parts still
            // count.
            if (bags) {
                int r = ReadPkcs12Bags(context, bags, candidates, count, 0);
                sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
                if (r < 0) result = r;
            }
        } else if (type == NID_pkcs7_encrypted) {
            int r = ReadEncryptedPart(context, part, candidates, count);
            if (r < 0) result = r;
        }
        ERR_clear_error();
    }
    sk_PKCS7_pop_free(parts, PKCS7_free);
    return result;
}

// Finds the candidate that fits the MAC, moves it to the front, then reads the contents and turns
// the result code into a conversion failure.
void ReadPkcs12(ConversionContext* context, PKCS12* pkcs12)
{
    PassphraseCandidate candidates[HV_MAX_PASSPHRASE_CANDIDATES];
    int count =
        BuildPassphraseCandidates(context->passphrase, PASSPHRASE_WITH_NULL | PASSPHRASE_WITH_UTF16, candidates);
    PassphraseCandidate ordered[HV_MAX_PASSPHRASE_CANDIDATES];
    const PassphraseCandidate* use = candidates;
    int result;
    const ASN1_INTEGER* iterationValue = nullptr;
    int macPresent = PKCS12_mac_present(pkcs12);
    if (macPresent) PKCS12_get0_mac(nullptr, nullptr, nullptr, &iterationValue, pkcs12);
    int64_t iterations = 1;
    // A count that does not fit 64 bits becomes the largest value, so the limit test that follows
    // turns it away and no MAC key is derived with it.
    if (iterationValue && ASN1_INTEGER_get_int64(&iterations, iterationValue) != 1) iterations = INT64_MAX;
    if (macPresent && iterations <= HV_MAX_PBE_ITERATIONS) {
        int verified = -1, unsupported = 0;
        for (int i = 0; i < count; ++i) {
            ERR_clear_error();
            if (VerifyMac(pkcs12, &candidates[i])) {
                verified = i;
                break;
            }
            // The MAC's digest does not depend on the candidate, so the search ends here, and the
            // missing match is then not reported as a wrong pass phrase.
            if (IsUnsupportedEncryptionError()) {
                unsupported = 1;
                break;
            }
        }
        if (verified < 0 && !unsupported) {
            // Without a pass phrase only the null and the empty password were tried, so the user
            // is asked for one instead of being told that it was wrong.
            SetConversionFailure(context, PassphraseGiven(context->passphrase) ? CONVERSION_WRONG_PASSPHRASE
                                                                               : CONVERSION_NEEDS_PASSPHRASE);
            return;
        }
        if (verified >= 0) {
            int n = 0;
            // With text, Latin-1, null and empty as candidates and Latin-1 verified, the order
            // becomes Latin-1, text, null, empty. The others stay in the list because the contents
            // may be encrypted under a different password than the MAC.
            ordered[n++] = candidates[verified];
            for (int k = 0; k < count; ++k)
                if (k != verified) ordered[n++] = candidates[k];
            use = ordered;
        }
    }
    ERR_clear_error();
    result = UnpackPkcs12SafeContents(context, pkcs12, use, count);
    ERR_clear_error();
    // A result of 1 sets nothing here, so a failure recorded while adding keys or certificates
    // stays as it is.
    if (result == -2)
        SetConversionFailure(context, CONVERSION_UNSUPPORTED_ENCRYPTION);
    else if (result == 0)
        SetConversionFailure(context, CONVERSION_NOTHING_USABLE);
    else if (result == -1)
        SetConversionFailure(context, PassphraseGiven(context->passphrase) ? CONVERSION_WRONG_PASSPHRASE
                                                                           : CONVERSION_NEEDS_PASSPHRASE);
}
