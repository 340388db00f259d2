// hv_cert_request.h - the control panel's certificate requests: a new RSA key
// and a PKCS#10 request for the administrator's subject, written as two PEM
// files, and the readers that fill the subject fields from an existing
// certificate or request.
#pragma once

#include <openssl/asn1.h>
#include <stddef.h>

#define HV_SUBJECT_TEXT_SIZE 391  // at most 390 bytes of value and a NUL

// Subject texts are UTF-8. The unencrypted PKCS#8 key goes to keyPath (mode
// 0600 whatever the umask), then the request to requestPath (mode 0644); each
// file is created whole or not at all and never over an existing file (the
// request is not written when the key could not be). The key is kept even
// when the request file cannot be written. 0 when both were written, 1
// otherwise; a subject the library refuses (a country that is not two
// letters) writes nothing.
int CreateCertificateRequest(const char* country, const char* state, const char* locality, const char* organisation,
                             const char* unit, const char* commonName, const char* requestPath, const char* keyPath);

// Names for files that belong together: folder/stem + ending for each of
// count endings, or with "_2", "_3", ... before the endings, the first
// number for which none of the files exists. 0 with out[i] set, 1 when a
// name does not fit in size bytes.
int ChooseFreeFileNames(const char* folder, const char* stem, const char* const* endings, int count, char* const* out,
                        size_t size);

// Fill six HV_SUBJECT_TEXT_SIZE buffers (emptied first) with the first entry
// of each attribute, bytes as stored. 0 read, 1 the file cannot be opened, 2
// it holds no PEM certificate (respectively request) that can be parsed.
int ReadCertificateSubject(const char* path, char* commonName, char* unit, char* organisation, char* locality,
                           char* state, char* country);
int ReadRequestSubject(const char* path, char* commonName, char* unit, char* organisation, char* locality, char* state,
                       char* country);

// Copies up to 390 bytes of value (none or a negative length: nothing) into
// output and ends it with a NUL.
void CopySubjectEntryText(char* output, const ASN1_STRING* value);
