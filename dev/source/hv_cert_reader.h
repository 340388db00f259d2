/*
 * hv_cert_reader.h - reads a certificate or key file by its content (PEM in any
 * text encoding, DER, PKCS#7, PKCS#12/PFX, PKCS#8, traditional keys, PVK,
 * Microsoft key blobs, bare Base64, several in one file) into an object set,
 * and says in one sentence why a file yielded nothing usable.
 */
#pragma once

#include <stddef.h>

#include "dev/source/hv_cert_objects.h"
#include "dev/source/hv_passphrase.h"

enum {
    HV_MAX_CERT_FILE_BYTES = 1048576,
    HV_CERT_DESCRIPTION_BYTES = 160,
    HV_CERT_ERROR_BYTES = 1024
};

/* 1 when the file held at least one certificate or key and nothing failed, with
   what it held in description (up to 159 characters, e.g. "PEM (UTF-16LE, BOM)",
   "DER certificate + DER RSA key"); 0 with "<path>: <reason>" in error. *missing
   is 1 when the file does not exist or is empty. passphrase may be null. */
int ReadCertificateFile(const char* path, int source, CertificateObjectSet* objects, const PassphraseForms* passphrase,
                        char* description, size_t descriptionCapacity, char* error, size_t errorCapacity, int* missing);

/* Recognises a whole file's content (which needs 4 zero bytes after it). */
void ParseCertificateBuffer(ConversionContext* context, const unsigned char* bytes, size_t length);
/* A PVK file, a key blob, or a sequence of DER objects. */
void ParseBinaryObjects(ConversionContext* context, const unsigned char* bytes, size_t length);
/* One DER object; the bytes it used, 0 when nothing was recognised. */
size_t RecogniseDerObject(ConversionContext* context, const unsigned char* bytes, size_t length);
/* PEM armour in normalised text. */
void ParsePemText(ConversionContext* context, const char* text, size_t length);
void HandlePemBlock(ConversionContext* context, const char* label, const char* headers, const unsigned char* data,
                    size_t length);
/* The description of what the context met ("PEM", "base64 PKCS#12", ...). */
void DescribeConversion(const ConversionContext* context, char* out, size_t size);
