/*
 * hv_passphrase.h - the administrator's pass phrase in every form worth trying,
 * the candidate lists, the pass-phrase callback, the check of encryption
 * parameters before any key derivation, and telling "unsupported encryption"
 * apart from a wrong pass phrase.
 */
#pragma once

#include <openssl/x509.h>

#include <stddef.h>
#include <stdint.h>

enum {
    HV_PASSPHRASE_MAX = 1023,
    HV_MAX_PBE_ITERATIONS = 10000000,
    HV_MAX_PASSPHRASE_CANDIDATES = 6
};

/* Built once per load and wiped afterwards (WipePassphraseForms). */
struct PassphraseForms {
    char text[1024];
    uint32_t textLength;
    uint32_t present;
    char latin1[1024];
    uint32_t latin1Length;
    uint32_t latin1Present;
    unsigned char utf16[2048];
    uint32_t utf16Length;
    uint32_t utf16Needed;
    /* The text's bytes widened one by one to UTF-16 (what OpenSSL 1.0.2 made of
       any pass phrase); only when a byte is above 0x7F. Files older tools made
       with a non-ASCII UTF-8 pass phrase need it, since OpenSSL 3 now converts
       valid UTF-8 properly. */
    unsigned char widened[2048];
    uint32_t widenedLength;
    uint32_t widenedNeeded;
};

/* Null data: no password at all (PKCS#12 tells it apart from the empty one). */
struct PassphraseCandidate {
    const unsigned char* data;
    int32_t length;
    int32_t isUtf16;
};

enum {
    PASSPHRASE_WITH_NULL = 1,
    PASSPHRASE_WITH_UTF16 = 2
};

/* Fills the forms from length bytes (already at most 1,023). */
void BuildPassphraseForms(const char* passphrase, size_t length, PassphraseForms* forms);
void WipePassphraseForms(PassphraseForms* forms);
/* Text, Latin-1, (flag 2) UTF-16 and widened, (flag 1) null, always last the
   empty password. forms may be null (no pass phrase). Returns the count. */
int BuildPassphraseCandidates(const PassphraseForms* forms, int flags,
                              PassphraseCandidate candidates[HV_MAX_PASSPHRASE_CANDIDATES]);
/* 1 when a pass phrase was given. */
int PassphraseGiven(const PassphraseForms* forms);

/* UTF-16 big-endian with two closing zero bytes. 1 when the strict conversion
   worked and a character above U+00FF occurs; 0 otherwise. */
int Utf8ToUtf16BeZ(const char* text, size_t length, unsigned char* out, size_t outCapacity, uint32_t* outLength);

/* The user pointer of PassphraseCallback: the candidate, and whether a pass
   phrase was asked for. */
struct PassphraseRequest {
    const PassphraseCandidate* candidate;
    int asked;
};
/* OpenSSL's pem_password_cb; u is a PassphraseRequest. */
int PassphraseCallback(char* buffer, int size, int rwflag, void* u);

/* Takes every error off the thread's queue; 1 when any means the encryption
   method cannot be undone here (including OpenSSL 3's failed algorithm fetch). */
int IsUnsupportedEncryptionError(void);

/* 1 when the algorithm's parameters are safe to derive a key from; 0 with an
   EVP error pushed that IsUnsupportedEncryptionError recognises. */
int CheckPbeParameters(const X509_ALGOR* algorithm);
