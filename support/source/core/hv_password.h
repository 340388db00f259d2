// hv_password.h - salted password and token digests.
//
// Agent passwords and REST API tokens are never stored; an 80-character text of
// lower-case hexadecimal is: 20 random salt bytes, then SHA-1 over
// salt, 44 zero bytes, password, salt, 44 zero bytes.  The format is shared with
// stored agent passwords and API token digests, so it stays as it is.
#pragma once

// Length of a password digest text, terminator not counted.
#define HV_PASSWORD_DIGEST_CHARS 80

// In place: buffer holds the password (passwordLength bytes) and must have room
// for at least 81 bytes.  The password is overwritten.  80: the buffer holds the
// 80 characters and a NUL.  0: the random source failed (or the length is
// negative) and the buffer holds an empty text; never store that.
int HashPassword(char* buffer, int passwordLength);

// The same digest into a separate 81-byte output; the password is not touched.
int HashPasswordTo(const void* password, int passwordLength, char* digestOut);

// 1 when the password matches the stored 80-character text (hexadecimal digits
// in either case), else 0.  Compares in constant time.  Nothing is changed.
int VerifyPassword(const void* password, int passwordLength, const char* storedDigest);
