// hv_sealing.h - sealing of stored secrets.
//
// Passwords, pass phrases, tokens and API keys that the system must use again
// are stored sealed: ChaCha20-Poly1305 (RFC 8439, empty associated data) with a
// fresh 12-byte random nonce, written as the line-safe base-32 text
// nonce || cipher text || tag.  The text format is shared by every program of
// the system, so it never changes.  Both operations work in place on a
// TextBuffer and wipe every plain or decoded byte they release.
//
// The key is a setting: the built-in default key, or the 32 bytes of a key
// file (<data>/helvnd.sealkey, or the path named by HELVN_SEALKEY_FILE).  The
// run sequence calls LoadSealKeyForDataFolder once at start, before any secret
// is opened; a key file of the wrong size stops the start.
#pragma once

#include <stddef.h>

struct TextBuffer;

// Environment variable that names a key file in place of <data>/helvnd.sealkey.
#define HV_SEALKEY_ENV "HELVN_SEALKEY_FILE"
// File name of the key file inside the data folder.
#define HV_SEALKEY_FILE_NAME "helvnd.sealkey"
// Key size in bytes (256-bit ChaCha20 key).
#define HV_SEALKEY_SIZE 32

// Seals the buffer's bytes (its length gives the count; any bytes).  0: the
// buffer holds the upper-case sealed text (NUL-terminated, length = capacity =
// character count).  1: nothing done - the buffer is empty, or the random
// source or the cipher failed; the buffer is then unchanged.
int SealSecret(TextBuffer* buffer);

// Opens a sealed text in place.  0: the buffer holds the plain secret with a
// NUL after it.  1: not opened; with an empty buffer nothing changed, otherwise
// the buffer holds the base-32-decoded bytes of the input.  Either case of the
// letters is accepted and characters outside the alphabet are skipped.
int OpenSealedSecret(TextBuffer* buffer);

// Replaces the content by its base-32-decoded bytes (NUL after them, length =
// capacity = byte count).  A buffer without storage or with length 0 is left
// unchanged.  Always 0.
int Base32DecodeInPlace(TextBuffer* buffer);

// Overwrites every usable byte of the buffer's storage, then frees it
// (TextBuffer::Free): the way a plain secret is let go.
void WipeSecretText(TextBuffer* buffer);

// Loads the key from the file at path.  0: the key file is in use.  1: the file
// does not exist (*message is empty; the current key stays).  -1: the file is
// not exactly 32 bytes or cannot be read; *message says why, the key stays.
// message may be null; messageSize counts its bytes including the NUL.
int LoadSealKeyFile(const char* path, char* message, size_t messageSize);

// The start-up step: the key file named by HELVN_SEALKEY_FILE when that is set
// and not empty (it must then exist), else <dataFolder>/helvnd.sealkey when it
// exists, else the built-in default key.  0: a key is in place.  1: the start
// must stop; *message (when given) holds the reason.
int LoadSealKeyForDataFolder(const char* dataFolder, char* message, size_t messageSize);

// The AEAD_CHACHA20_POLY1305 of RFC 8439 that sealing uses (with empty
// associated data), open for checks against published vectors.  Seal writes n
// cipher bytes and the 16-byte tag; open writes n plain bytes only when the tag
// matches.  Both return 1 on success, 0 otherwise.
int AeadChaCha20Poly1305Seal(const unsigned char key[HV_SEALKEY_SIZE], const unsigned char nonce[12], const void* aad,
                             int aadLength, const void* plain, int n, unsigned char* cipher, unsigned char tag[16]);
int AeadChaCha20Poly1305Open(const unsigned char key[HV_SEALKEY_SIZE], const unsigned char nonce[12], const void* aad,
                             int aadLength, const void* cipher, int n, const unsigned char tag[16],
                             unsigned char* plain);

// Puts the given 32 bytes in place as the sealing key (tests, tools).
void SetSealKey(const unsigned char key[HV_SEALKEY_SIZE]);

// Returns to the built-in default key.
void ResetSealKeyToDefault(void);

// 1 while the built-in default key is in use, else 0.
int SealKeyIsDefault(void);
