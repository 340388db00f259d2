/*
 * hv_cert_text_forms.h - the text side of certificate files: which encoding a
 * file's text is in, turning it into plain 8-bit lines, Base64 that tolerates
 * both alphabets and white space, and byte searches.
 */
#pragma once

#include <stddef.h>

struct TextEncoding {
    int width;         /* bytes per unit: 1, 2 or 4 */
    int bigEndian;     /* byte order of 2- and 4-byte units */
    size_t markLength; /* byte-order mark to skip */
    const char* text;  /* "UTF-16LE, BOM", ...; empty for plain 8-bit text */
};

/* By the byte-order mark, else by the zero bytes of the first 4,096 bytes. */
TextEncoding DetectTextEncoding(const unsigned char* bytes, size_t length);

/* One byte per unit into out (which needs (length - mark) / width + 1 bytes):
   zero units dropped, CR LF and CR become LF, blanks and tabs at the start of a
   line dropped, values of 128 or more written as "?". NUL-terminated; returns
   the length. */
size_t NormaliseCertificateText(const unsigned char* bytes, size_t length, const TextEncoding* encoding, char* out);

/* Only Base64 characters of either alphabet, "=", NUL bytes and white space, and
   at least 64 Base64 characters. */
int IsBase64Text(const unsigned char* bytes, size_t length);

/* Decodes skipping NUL bytes and white space, either alphabet, stopping at the
   first "="; out needs length / 4 * 3 + 4 bytes. Returns the decoded length, or
   -1 on any other character. */
long DecodeBase64Lenient(const unsigned char* bytes, size_t length, unsigned char* out);

/* The first occurrence of needle in [bytes, bytes + length), or null. */
const unsigned char* FindBytes(const unsigned char* bytes, size_t length, const char* needle, size_t needleLength);
/* Whether "-----BEGIN " occurs anywhere in the bytes. */
int ContainsPemBegin(const unsigned char* bytes, size_t length);
