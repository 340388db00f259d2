/*
 * hv_cert_objects.cpp - the object set, failure sentences and the functions that
 * add certificates and keys to the set.
 */
#include "dev/source/hv_cert_objects.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include <string.h>

#include "dev/source/hv_bounded_text.h"

namespace {

// Gathers certificates and private keys in one bounded set without duplicates and words the reason
// why a file could not be used. Readers start a ConversionContext over the set, then pass in
// objects; each usable one raises found, while keys of other types record a failure. PKCS#8 and
// PKCS#7 input is unpacked first and then takes the same two add functions. Only the first failure
// is kept, so callers can go on reporting without hiding the original cause.
const char* const kFailureTexts[] = {
    "contains no certificate or private key in a known format (PEM, DER, PKCS#7, PKCS#12/PFX, PVK)",
    "contains no certificate or private key in a known format (PEM, DER, PKCS#7, PKCS#12/PFX, PVK)",
    "is password-protected - enter its password or passphrase",
    "the password or passphrase is wrong",
    "holds a key type this server cannot use",
    "is protected with an encryption method this server cannot read - export it again with AES-256 or 3DES",
    "is a certificate request (CSR), not a certificate - use the certificate your certificate authority issued for it",
    "contains only a public key - the server needs the private key",
    "could not be read (out of memory)",
};

/* The words of ClassifyUnusableKey for the key types OpenSSL 3 turns into key
   objects but the server cannot serve HTTPS with. */
const char* UnusableKeyWord(int id)
{
    // Null means that there is no fixed word here and AddPrivateKey must look for a name
    // elsewhere.
    switch (id) {
    case EVP_PKEY_ED25519: return "Ed25519";
    case EVP_PKEY_ED448: return "Ed448";
    case EVP_PKEY_X25519: return "X25519";
    case EVP_PKEY_X448: return "X448";
    case EVP_PKEY_RSA_PSS: return "RSA-PSS";
    case EVP_PKEY_SM2: return "SM2";
    case EVP_PKEY_DH:
    case EVP_PKEY_DHX: return "DH";
    default: return nullptr;
    }
}

}  // namespace

int InitCertificateObjectSet(CertificateObjectSet* objects)
{
    // The key places must start as null: AddPrivateKey tests them before comparing, and
    // FreeCertificateObjectSet frees them all whatever keyCount says.
    memset(objects, 0, sizeof *objects);
    objects->certificates = sk_X509_new_null();
    return objects->certificates != nullptr;
}

void FreeCertificateObjectSet(CertificateObjectSet* objects)
{
    if (!objects) return;
    sk_X509_pop_free(objects->certificates, X509_free);
    objects->certificates = nullptr;
    for (int i = 0; i < HV_MAX_SET_KEYS; ++i) {
        EVP_PKEY_free(objects->keys[i]);
        objects->keys[i] = nullptr;
    }
    objects->keyCount = 0;
    objects->tooManyKeys = 0;
}

void InitConversionContext(ConversionContext* context, CertificateObjectSet* objects, const PassphraseForms* passphrase,
                           int source)
{
    memset(context, 0, sizeof *context);
    context->objects = objects;
    context->passphrase = passphrase;
    context->source = source;
}

void SetConversionFailure(ConversionContext* context, int failure)
{
    if (context->failure == 0) context->failure = failure;
}

void ConversionFailureText(const ConversionContext* context, char* out, size_t size)
{
    int failure = context->failure;
    // The code is also the index into kFailureTexts, so the table must keep the order of
    // ConversionFailure. Code 0 is moved to 1 as well, since a sentence is wanted even when
    // nothing was recorded.
    if (failure < 1 || failure > CONVERSION_OUT_OF_MEMORY) failure = CONVERSION_NOTHING_USABLE;
    if (failure == CONVERSION_UNUSABLE_KEY_TYPE)
        FormatTextTerminated(out, size, "holds a key type this server cannot use (%s)", context->keyTypeText);
    else
        FormatTextTerminated(out, size, "%s", kFailureTexts[failure]);
}

void SetUnusableKeyType(ConversionContext* context, const char* text)
{
    // The test comes before the copy so that keyTypeText cannot be changed under a failure
    // recorded earlier.
    if (context->failure != 0) return;
    context->failure = CONVERSION_UNUSABLE_KEY_TYPE;
    CopyPrintableText(context->keyTypeText, sizeof context->keyTypeText, text && text[0] ? text : "unknown", -1);
}

void AddCertificate(ConversionContext* context, X509* certificate)
{
    if (!certificate) return;
    STACK_OF(X509)* held = context->objects->certificates;
    int count = sk_X509_num(held);
    for (int i = 0; i < count; ++i) {
        X509* other = sk_X509_value(held, i);
        if (other && X509_cmp(other, certificate) == 0) {
            X509_free(certificate);
            // A duplicate still counts as found: the same certificate in a second file must not
            // make that file look as if it held nothing usable.
            context->found++;
            return;
        }
    }
    if (count >= HV_MAX_SET_CERTIFICATES) {
        X509_free(certificate);
        return;
    }
    // A failed push leaves ownership here, so the certificate has to be freed.
    if (sk_X509_push(held, certificate) <= 0) {
        X509_free(certificate);
        SetConversionFailure(context, CONVERSION_OUT_OF_MEMORY);
        return;
    }
    context->found++;
}

void AddPrivateKey(ConversionContext* context, EVP_PKEY* key)
{
    if (!key) return;
    int id = EVP_PKEY_get_base_id(key);
    if (id != EVP_PKEY_RSA && id != EVP_PKEY_DSA && id != EVP_PKEY_EC) {
        const char* word = UnusableKeyWord(id);
        if (!word) word = EVP_PKEY_get0_type_name(key);
        if (!word && id != NID_undef) word = OBJ_nid2sn(id);
        // The name may be borrowed from the key, so it is copied into the context before the key
        // is freed.
        SetUnusableKeyType(context, word ? word : "unknown");
        EVP_PKEY_free(key);
        ERR_clear_error();
        return;
    }
    CertificateObjectSet* objects = context->objects;
    for (int i = 0; i < HV_MAX_SET_KEYS; ++i) {
        // Only 1 means equal; keys of different types give a negative result and may queue errors,
        // which is why the queue is cleared after the loop. The null test skips places whose key
        // was taken out.
        if (objects->keys[i] && EVP_PKEY_eq(objects->keys[i], key) == 1) {
            EVP_PKEY_free(key);
            context->found++;
            ERR_clear_error();
            return;
        }
    }
    ERR_clear_error();
    if (objects->keyCount >= HV_MAX_SET_KEYS) {
        EVP_PKEY_free(key);
        objects->tooManyKeys = 1;
        // The surplus key is dropped but counted, so the file is not reported as holding nothing;
        // tooManyKeys carries the news instead.
        context->found++;
        return;
    }
    objects->keys[objects->keyCount] = key;
    objects->keySources[objects->keyCount] = context->source;
    objects->keyCount++;
    context->found++;
}

void AddPkcs8Key(ConversionContext* context, const PKCS8_PRIV_KEY_INFO* keyInfo)
{
    if (!keyInfo) return;
    ERR_clear_error();
    // This builds a separate key object, so keyInfo stays with the caller. When no key can be
    // built, the algorithm identifier is still readable and ClassifyUnusableKey takes the reason
    // from it.
    EVP_PKEY* key = EVP_PKCS82PKEY(keyInfo);
    ERR_clear_error();
    if (key)
        AddPrivateKey(context, key);
    else
        ClassifyUnusableKey(keyInfo, context);
}

void AddPkcs7Certificates(ConversionContext* context, PKCS7* pkcs7)
{
    if (!pkcs7) return;
    STACK_OF(X509)* certificates = nullptr;
    int type = OBJ_obj2nid(pkcs7->type);
    if (type == NID_pkcs7_signed && pkcs7->d.sign)
        certificates = pkcs7->d.sign->cert;
    else if (type == NID_pkcs7_signedAndEnveloped && pkcs7->d.signed_and_enveloped)
        certificates = pkcs7->d.signed_and_enveloped->cert;
    // Shifting takes the certificate out of the PKCS#7 structure, so AddCertificate can own it and
    // the caller's later PKCS7_free does not free it again. After a failure the rest stay in the
    // structure and are freed with it.
    while (certificates && sk_X509_num(certificates) > 0 && context->failure == 0)
        AddCertificate(context, sk_X509_shift(certificates));
}

void ClassifyUnusableKey(const PKCS8_PRIV_KEY_INFO* keyInfo, ConversionContext* context)
{
    const ASN1_OBJECT* algorithm = nullptr;
    if (!keyInfo || PKCS8_pkey_get0(&algorithm, nullptr, nullptr, nullptr, keyInfo) != 1 || !algorithm) {
        SetUnusableKeyType(context, "unknown");
        return;
    }
    char oid[128] = "";
    // The last argument asks for the dotted number, so the comparisons below do not depend on
    // names OpenSSL may or may not know.
    OBJ_obj2txt(oid, sizeof oid, algorithm, 1);
    int nid = OBJ_obj2nid(algorithm);
    static const struct {
        const char* oid;
        const char* word;
    } kKnown[] = {
        {"1.3.101.112", "Ed25519"},
        {"1.3.101.113", "Ed448"},
        {"1.3.101.110", "X25519"},
        {"1.3.101.111", "X448"},
        {"1.2.840.113549.1.1.10", "RSA-PSS"},
        {"1.2.156.10197.1.301", "SM2"},
    };
    ERR_clear_error();
    // RSA and DSA are usable types, so a key that could not be built from them is reported as
    // unusable content, not as an unsupported type.
    if (nid == NID_rsaEncryption || nid == NID_dsa) {
        SetConversionFailure(context, CONVERSION_NOTHING_USABLE);
        return;
    }
    if (nid == NID_X9_62_id_ecPublicKey) {
        SetUnusableKeyType(context, "EC with a curve this server does not support");
        return;
    }
    for (const auto& known : kKnown)
        if (strcmp(oid, known.oid) == 0) {
            SetUnusableKeyType(context, known.word);
            return;
        }
    // The prefix ends in a dot, so 1.2.643.7.1.1.1.1 matches while an identifier starting 1.2.6431
    // does not.
    if (strncmp(oid, "1.2.643.", 8) == 0) {
        SetUnusableKeyType(context, "GOST");
        return;
    }
    const char* name = nid != NID_undef ? OBJ_nid2sn(nid) : nullptr;
    SetUnusableKeyType(context, name ? name : oid[0] ? oid : "unknown");
}
