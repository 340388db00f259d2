/*
 * hv_cert_reader.cpp - recognising certificate and key files by content. Every
 * buffer that held file content, decoded bytes or normalised text is wiped
 * before it is freed; OpenSSL's error queue is cleared around each attempt.
 */
#include "dev/source/hv_cert_reader.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dev/source/hv_bounded_text.h"
#include "dev/source/hv_cert_text_forms.h"
#include "dev/source/hv_encrypted_keys.h"
#include "dev/source/hv_openssl_ready.h"
#include "dev/source/hv_pkcs12_reader.h"

namespace {

// Reads one certificate or key file and adds what it holds to the caller's object set.
// ReadCertificateFile loads the bytes and ParseCertificateBuffer chooses between binary objects,
// PEM blocks and bare base64; a PEM block with an unknown label goes back to the binary scan. The
// stages share one ConversionContext: found counts usable objects, formats gathers what was
// recognised, and a recorded failure stops the loops over further blocks and objects. A file that
// yielded nothing gets its failure only at the end, from the flags left by requests and public
// keys.
enum {
    kMaxDerObjects = 256,
    kMaxLabel = 63,
    kHeaderBytes = 1024
};

// The order of the entries is the order of the words in the description.
const struct {
    unsigned flag;
    const char* word;
} kFormatWords[] = {
    {FORMAT_PKCS12, "PKCS#12"},
    {FORMAT_PKCS7, "PKCS#7"},
    {FORMAT_DER_CERTIFICATE, "DER certificate"},
    {FORMAT_DER_ENCRYPTED_PKCS8, "DER encrypted PKCS#8 key"},
    {FORMAT_DER_PKCS8, "DER PKCS#8 key"},
    {FORMAT_DER_RSA, "DER RSA key"},
    {FORMAT_DER_EC, "DER EC key"},
    {FORMAT_DER_DSA, "DER DSA key"},
    {FORMAT_PVK, "PVK"},
    {FORMAT_KEY_BLOB, "Microsoft key blob"},
};

int IsWhiteOrNul(unsigned char c)
{
    return c == 0 || c == ' ' || (c >= 9 && c <= 13);
}

/* A PKCS#12 container: version 3 and an authenticated safe. */
int LooksLikePkcs12Version3(const unsigned char* bytes, size_t length)
{
    const unsigned char* p = bytes;
    long inner = 0;
    int tag = 0, xclass = 0;
    // ASN1_get_object sets bit 0x80 when the header is malformed or the object runs past the
    // buffer. It also moves p to the content, where the bytes 02 01 03, an INTEGER of one byte
    // with value 3, must come first.
    if (ASN1_get_object(&p, &inner, &tag, &xclass, (long)length) & 0x80 || tag != V_ASN1_SEQUENCE) return 0;
    long left = (long)length - (long)(p - bytes);
    return left >= 3 && p[0] == V_ASN1_INTEGER && p[1] == 1 && p[2] == 3;
}

int IsEncryptedKeyAlgorithm(const X509_ALGOR* algorithm)
{
    int nid = OBJ_obj2nid(algorithm->algorithm);
    if (nid == NID_pbes2) return 1;
    // Methods OpenSSL has registered are found by number; the prefixes below also catch
    // password-based ones it does not know, so that such a key is still handled as encrypted.
    if (nid != NID_undef && EVP_PBE_find(EVP_PBE_TYPE_OUTER, nid, nullptr, nullptr, nullptr)) return 1;
    char oid[128] = "";
    OBJ_obj2txt(oid, sizeof oid, algorithm->algorithm, 1);
    return strncmp(oid, "1.2.840.113549.1.5.", 19) == 0 || strncmp(oid, "1.2.840.113549.1.12.1.", 22) == 0;
}

void ReadKeyBlob(ConversionContext* context, const unsigned char* bytes, size_t length)
{
    BIO* mem = BIO_new_mem_buf(bytes, (int)length);
    if (!mem) {
        SetConversionFailure(context, CONVERSION_OUT_OF_MEMORY);
        return;
    }
    EVP_PKEY* key = b2i_PrivateKey_bio(mem);
    BIO_free(mem);
    ERR_clear_error();
    // A blob that cannot be decoded records no failure; with nothing else found,
    // ReadCertificateFile reports it as nothing usable.
    if (!key) return;
    context->formats |= FORMAT_KEY_BLOB;
    AddPrivateKey(context, key);
}

void HandleCertificateBlock(ConversionContext* context, const unsigned char* data, size_t length)
{
    const unsigned char* p = data;
    X509* certificate = d2i_X509(nullptr, &p, (long)length);
    if (!certificate) {
        // The second attempt must start at the same byte. It accepts the form with trust settings
        // after the certificate; if that fails too, the block is searched for other objects, which
        // covers a wrong label.
        p = data;
        certificate = d2i_X509_AUX(nullptr, &p, (long)length);
    }
    ERR_clear_error();
    if (certificate)
        AddCertificate(context, certificate);
    else
        ParseBinaryObjects(context, data, length);
}

void HandlePkcs7Block(ConversionContext* context, const unsigned char* data, size_t length)
{
    const unsigned char* p = data;
    PKCS7* pkcs7 = d2i_PKCS7(nullptr, &p, (long)length);
    ERR_clear_error();
    // A failed decode needs no branch, since adding from null and freeing null both do nothing.
    AddPkcs7Certificates(context, pkcs7);
    PKCS7_free(pkcs7);
}

/* A label: from after "-----BEGIN " to the next "-----" on the same line. */
int ReadLabel(const char* start, const char* end, char label[kMaxLabel + 1], const char** afterLabel)
{
    const char* p = start;
    while (p + 5 <= end && *p != '\n') {
        if (memcmp(p, "-----", 5) == 0) {
            size_t n = (size_t)(p - start);
            // An overlong label is refused, not cut, because a shortened one could equal a known
            // label. The limit leaves room for the NUL.
            if (n > kMaxLabel) return 0;
            for (size_t i = 0; i < n; ++i) {
                char c = start[i];
                // Labels are raised to upper case because HandlePemBlock compares them exactly:
                // "Certificate" arrives there as "CERTIFICATE".
                label[i] = (c >= 'a' && c <= 'z') ? (char)(c - 32) : c;
            }
            while (n > 0 && label[n - 1] == ' ') --n;
            label[n] = 0;
            *afterLabel = p;
            return 1;
        }
        ++p;
    }
    return 0;
}

/* Header lines ("Proc-Type: ...", "DEK-Info: ...") at the start of a block. */
const char* CollectHeaders(const char* p, const char* end, char headers[kHeaderBytes])
{
    size_t used = 0;
    headers[0] = 0;
    while (p < end && (*p == ' ' || *p == '\n')) ++p;
    const char* body = p;
    for (;;) {
        const char* lineEnd = (const char*)memchr(p, '\n', (size_t)(end - p));
        if (!lineEnd) lineEnd = end;
        // Base64 has no colon, so the first empty line or line without a colon ends the headers.
        // With two header lines, an empty line and then data, body ends up at the empty line.
        if (lineEnd == p || !memchr(p, ':', (size_t)(lineEnd - p))) break;
        size_t n = (size_t)(lineEnd - p);
        // A line that does not fit is left out whole, yet body still moves past it, so header text
        // is never decoded as key data.
        if (used + n + 1 < kHeaderBytes - 1) {
            memcpy(headers + used, p, n);
            used += n;
            headers[used++] = '\n';
            headers[used] = 0;
        }
        p = lineEnd < end ? lineEnd + 1 : end;
        body = p;
        if (p >= end) break;
    }
    return body;
}

void AppendWord(FixedText* out, int* first, const char* word, const char* base64Prefix)
{
    // Only the first word carries the prefix: PKCS#7 and an RSA key found in base64 text read
    // "base64 PKCS#7 + DER RSA key".
    out->AppendFormat("%s%s%s", *first ? "" : " + ", *first ? base64Prefix : "", word);
    *first = 0;
}

}  // namespace

// Tries the known DER forms in turn and returns how many bytes the recognised object took, or 0
// when none fits. A recognised object may still have recorded a failure, such as an unusable key
// type, so callers must look at the context as well. Each attempt starts with p back at the first
// byte, and a successful decode leaves p just past the object.
size_t RecogniseDerObject(ConversionContext* context, const unsigned char* bytes, size_t length)
{
    const unsigned char* p = bytes;
    long available = (long)length;
    ERR_clear_error();

    if (LooksLikePkcs12Version3(bytes, length)) {
        PKCS12* pkcs12 = d2i_PKCS12(nullptr, &p, available);
        ERR_clear_error();
        if (pkcs12) {
            context->formats |= FORMAT_PKCS12;
            ReadPkcs12(context, pkcs12);
            PKCS12_free(pkcs12);
            ERR_clear_error();
            return (size_t)(p - bytes);
        }
    }
    p = bytes;
    X509* certificate = d2i_X509(nullptr, &p, available);
    ERR_clear_error();
    if (certificate) {
        context->formats |= FORMAT_DER_CERTIFICATE;
        context->derCertificates++;
        AddCertificate(context, certificate);
        return (size_t)(p - bytes);
    }
    p = bytes;
    PKCS7* pkcs7 = d2i_PKCS7(nullptr, &p, available);
    ERR_clear_error();
    if (pkcs7) {
        int type = OBJ_obj2nid(pkcs7->type);
        // Other PKCS#7 content types carry no certificates for the set, so they are freed and the
        // remaining forms are tried.
        if (type == NID_pkcs7_signed || type == NID_pkcs7_signedAndEnveloped) {
            context->formats |= FORMAT_PKCS7;
            AddPkcs7Certificates(context, pkcs7);
            PKCS7_free(pkcs7);
            return (size_t)(p - bytes);
        }
        PKCS7_free(pkcs7);
    }
    p = bytes;
    X509_SIG* encrypted = d2i_X509_SIG(nullptr, &p, available);
    ERR_clear_error();
    if (encrypted) {
        const X509_ALGOR* algorithm = nullptr;
        X509_SIG_get0(encrypted, &algorithm, nullptr);
        // The structure is just an algorithm and an octet string, which other data can match too;
        // only a password-based algorithm shows that it is an encrypted key.
        if (algorithm && IsEncryptedKeyAlgorithm(algorithm)) {
            context->formats |= FORMAT_DER_ENCRYPTED_PKCS8;
            DecryptPkcs8Key(context, encrypted);
            X509_SIG_free(encrypted);
            ERR_clear_error();
            return (size_t)(p - bytes);
        }
        X509_SIG_free(encrypted);
    }
    p = bytes;
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, available);
    ERR_clear_error();
    if (info) {
        context->formats |= FORMAT_DER_PKCS8;
        AddPkcs8Key(context, info);
        PKCS8_PRIV_KEY_INFO_free(info);
        return (size_t)(p - bytes);
    }
    static const struct {
        const char* type;
        unsigned flag;
    } kTraditional[] = {{"RSA", FORMAT_DER_RSA}, {"EC", FORMAT_DER_EC}, {"DSA", FORMAT_DER_DSA}};
    // These older forms carry no algorithm identifier, so each type has to be tried by name. They
    // come last, after the forms that say what they are.
    for (const auto& kind : kTraditional) {
        size_t used = 0;
        EVP_PKEY* key = DecodeTraditionalKey(kind.type, bytes, length, &used);
        if (key) {
            context->formats |= kind.flag;
            AddPrivateKey(context, key);
            return used;
        }
    }
    return 0;
}

// A PVK file or key blob is taken as the whole buffer. Anything else is read as DER objects placed
// one after another, with white space or NULs allowed between them.
void ParseBinaryObjects(ConversionContext* context, const unsigned char* bytes, size_t length)
{
    if (length >= 24 && bytes[0] == 0x1E && bytes[1] == 0xF1 && bytes[2] == 0xB5 && bytes[3] == 0xB0) {
        context->formats |= FORMAT_PVK;
        ReadPvkKey(context, bytes, length);
        return;
    }
    if (length >= 16 && bytes[0] == 7 && bytes[1] == 2 &&
        (memcmp(bytes + 8, "RSA2", 4) == 0 || memcmp(bytes + 8, "DSS2", 4) == 0)) {
        ReadKeyBlob(context, bytes, length);
        return;
    }
    size_t at = 0;
    for (int objects = 0; objects < kMaxDerObjects && context->failure == 0; ++objects) {
        while (at < length && IsWhiteOrNul(bytes[at])) ++at;
        if (at >= length) break;
        // A 1200-byte certificate, a newline and a 900-byte one move at from 0 to 1200, 1201 and
        // 2101, where the scan ends.
        size_t used = RecogniseDerObject(context, bytes + at, length - at);
        // Unrecognised bytes end the scan without a failure, so objects found before them still
        // count.
        if (used == 0) break;
        at += used;
    }
}

void HandlePemBlock(ConversionContext* context, const char* label, const char* headers, const unsigned char* data,
                    size_t length)
{
    // Matching is exact, so a new label must be added in upper case, the form ReadLabel produces.
    auto is = [label](const char* name) { return strcmp(label, name) == 0; };
    const unsigned char* p = data;
    if (is("CERTIFICATE") || is("X509 CERTIFICATE") || is("X.509 CERTIFICATE")) {
        HandleCertificateBlock(context, data, length);
    } else if (is("TRUSTED CERTIFICATE")) {
        X509* certificate = d2i_X509_AUX(nullptr, &p, (long)length);
        ERR_clear_error();
        // AddCertificate ignores null, so a damaged block here adds nothing and reading goes on; a
        // damaged private key below records a failure and stops the file.
        AddCertificate(context, certificate);
    } else if (is("PKCS7") || is("PKCS #7 SIGNED DATA") || is("CMS")) {
        HandlePkcs7Block(context, data, length);
    } else if (is("PRIVATE KEY")) {
        PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, (long)length);
        ERR_clear_error();
        if (info)
            AddPkcs8Key(context, info);
        else
            SetConversionFailure(context, CONVERSION_NOTHING_USABLE);
        PKCS8_PRIV_KEY_INFO_free(info);
    } else if (is("ENCRYPTED PRIVATE KEY")) {
        X509_SIG* encrypted = d2i_X509_SIG(nullptr, &p, (long)length);
        ERR_clear_error();
        if (encrypted)
            DecryptPkcs8Key(context, encrypted);
        else
            SetConversionFailure(context, CONVERSION_NOTHING_USABLE);
        X509_SIG_free(encrypted);
    } else if (is("RSA PRIVATE KEY")) {
        ReadTraditionalPemKey(context, "RSA", headers, data, length);
    } else if (is("EC PRIVATE KEY")) {
        ReadTraditionalPemKey(context, "EC", headers, data, length);
    } else if (is("DSA PRIVATE KEY")) {
        ReadTraditionalPemKey(context, "DSA", headers, data, length);
    } else if (is("CERTIFICATE REQUEST") || is("NEW CERTIFICATE REQUEST")) {
        // Requests and public keys only leave a flag, which matters when the file held nothing
        // usable; beside a real certificate they do no harm.
        context->sawRequest = 1;
    } else if (is("PUBLIC KEY") || is("RSA PUBLIC KEY")) {
        context->sawPublicKey = 1;
    } else if (is("OPENSSH PRIVATE KEY")) {
        SetUnusableKeyType(context, "an OpenSSH key file - convert it with: ssh-keygen -p -m PEM");
    } else if (is("EC PARAMETERS") || is("DH PARAMETERS") || is("X509 CRL")) {
        /* Nothing the server can use, and nothing wrong either. */
    } else {
        // An unfamiliar label does not rule the block out: its content decides.
        ParseBinaryObjects(context, data, length);
    }
    ERR_clear_error();
}

void ParsePemText(ConversionContext* context, const char* text, size_t length)
{
    const char* end = text + length;
    const char* p = text;
    while (context->failure == 0) {
        const char* begin = (const char*)FindBytes((const unsigned char*)p, (size_t)(end - p), "-----BEGIN ", 11);
        if (!begin) return;
        char label[kMaxLabel + 1];
        const char* afterLabel = nullptr;
        if (!ReadLabel(begin + 11, end, label, &afterLabel)) {
            // The search resumes just after the rejected marker, so a broken BEGIN line does not
            // hide later blocks.
            p = begin + 11;
            continue;
        }
        const char* q = afterLabel;
        while (q < end && *q == '-') ++q;
        // The label after END is not compared with the one after BEGIN; the nearest END line
        // closes the block.
        const char* endLine = (const char*)FindBytes((const unsigned char*)q, (size_t)(end - q), "-----END ", 9);
        if (!endLine) return;
        context->formats |= FORMAT_PEM;
        char headers[kHeaderBytes];
        const char* body = CollectHeaders(q, endLine, headers);
        size_t bodyLength = (size_t)(endLine - body);
        // Four base64 characters make three bytes, and the extra 4 cover a remainder: 65
        // characters give 16 * 3 + 4 = 52 bytes. The wipe below must use the same size.
        unsigned char* decoded = (unsigned char*)malloc(bodyLength / 4 * 3 + 4);
        if (!decoded) {
            SetConversionFailure(context, CONVERSION_OUT_OF_MEMORY);
            return;
        }
        long decodedLength = DecodeBase64Lenient((const unsigned char*)body, bodyLength, decoded);
        if (decodedLength > 0) HandlePemBlock(context, label, headers, decoded, (size_t)decodedLength);
        WipeAndFree(decoded, bodyLength / 4 * 3 + 4);
        OPENSSL_cleanse(headers, sizeof headers);
        const char* close =
            (const char*)FindBytes((const unsigned char*)endLine + 9, (size_t)(end - endLine - 9), "-----", 5);
        // The block has already been handled here; without closing dashes there is only no certain
        // place to search on from.
        if (!close) return;
        p = close + 5;
    }
}

void ParseCertificateBuffer(ConversionContext* context, const unsigned char* bytes, size_t length)
{
    TextEncoding encoding = DetectTextEncoding(bytes, length);
    FormatTextTerminated(context->encodingText, sizeof context->encodingText, "%s", encoding.text);
    // Single-byte input without a byte order mark or PEM marker is tried as binary first when its
    // first byte fits one of the binary forms.
    if (encoding.width == 1 && encoding.markLength == 0 && !ContainsPemBegin(bytes, length) && length > 0 &&
        (bytes[0] == 0x07 || bytes[0] == 0x1E || bytes[0] == 0x30)) {
        ParseBinaryObjects(context, bytes, length);
        if (context->failure != 0 || context->found > 0) return;
        // 0x30 is also the character "0", so base64 text can enter this branch; when the binary
        // scan finds nothing, such text goes on to be decoded below.
        if (!IsBase64Text(bytes, length)) return;
    }
    size_t textCapacity = length + 1;
    char* text = (char*)malloc(textCapacity);
    if (!text) {
        SetConversionFailure(context, CONVERSION_OUT_OF_MEMORY);
        return;
    }
    size_t textLength = NormaliseCertificateText(bytes, length, &encoding, text);
    if (ContainsPemBegin((const unsigned char*)text, textLength)) {
        ParsePemText(context, text, textLength);
    } else if (!context->base64Decoded && IsBase64Text((const unsigned char*)text, textLength)) {
        size_t decodedCapacity = textLength / 4 * 3 + 4;
        unsigned char* decoded = (unsigned char*)malloc(decodedCapacity);
        if (!decoded) {
            SetConversionFailure(context, CONVERSION_OUT_OF_MEMORY);
        } else {
            long decodedLength = DecodeBase64Lenient((const unsigned char*)text, textLength, decoded);
            if (decodedLength > 0) {
                // DescribeConversion turns this flag into the "base64" prefix.
                context->base64Decoded = 1;
                ParseBinaryObjects(context, decoded, (size_t)decodedLength);
            }
            WipeAndFree(decoded, decodedCapacity);
        }
    }
    WipeAndFree(text, textCapacity);
}

// Words the summary in out. A size of 0 is allowed, as AppendFormat then writes nothing.
void DescribeConversion(const ConversionContext* context, char* out, size_t size)
{
    FixedText text = {out, size, 0};
    if (size) out[0] = 0;
    // PEM stands alone: formats recognised inside its blocks are not listed.
    if (context->formats & FORMAT_PEM) {
        text.AppendFormat("PEM");
    } else {
        int first = 1;
        const char* prefix = context->base64Decoded ? "base64 " : "";
        for (const auto& f : kFormatWords) {
            if (!(context->formats & f.flag)) continue;
            if (f.flag == FORMAT_DER_CERTIFICATE && context->derCertificates > 1)
                AppendWord(&text, &first, "DER certificates", prefix);
            else
                AppendWord(&text, &first, f.word, prefix);
        }
        if (first) text.AppendFormat("unknown");
    }
    if (context->encodingText[0]) text.AppendFormat(" (%s)", context->encodingText);
}

// Returns 1 with a description, or 0 with an error that begins with the printable path. The file
// is opened without blocking, so a named pipe with no writer cannot hang the call. A failure does
// not undo earlier additions: objects read before it stay in the caller's set.
int ReadCertificateFile(const char* path, int source, CertificateObjectSet* objects, const PassphraseForms* passphrase,
                        char* description, size_t descriptionCapacity, char* error, size_t errorCapacity, int* missing)
{
    char shownPath[HV_CERT_ERROR_BYTES];
    char reason[HV_ERROR_TEXT_BYTES];
    // The outputs are reset before the first return, so no path leaves a caller with old values.
    if (missing) *missing = 0;
    if (description && descriptionCapacity) description[0] = 0;
    if (error && errorCapacity) error[0] = 0;
    CopyPrintableText(shownPath, sizeof shownPath, path, -1);
    EnsureOpenSslReady();
    if (descriptionCapacity > HV_CERT_DESCRIPTION_BYTES) descriptionCapacity = HV_CERT_DESCRIPTION_BYTES;
    if (!path || !path[0] || !objects) {
        FormatTextTerminated(error, errorCapacity, "%s: cannot be opened (the path is not valid)", shownPath);
        return 0;
    }
    /* Symbolic links are followed: certificate tools keep the live files as links. */
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // errno is saved at once, before later calls can change it.
        int code = errno;
        // An absent path, like an empty file further down, counts as missing; other failures, such
        // as denied access, leave the flag at 0.
        if (missing) *missing = code == ENOENT || code == ENOTDIR;
        FormatWindowsError(code, reason);
        FormatTextTerminated(error, errorCapacity, "%s: cannot be opened (%s)", shownPath, reason);
        return 0;
    }
    struct stat info;
    if (fstat(fd, &info) != 0) {
        FormatWindowsError(errno, reason);
        close(fd);
        FormatTextTerminated(error, errorCapacity, "%s: cannot be opened (%s)", shownPath, reason);
        return 0;
    }
    if (S_ISDIR(info.st_mode)) {
        close(fd);
        FormatTextTerminated(error, errorCapacity, "%s: cannot be opened (it is a folder, not a file)", shownPath);
        return 0;
    }
    if (info.st_size == 0) {
        close(fd);
        if (missing) *missing = 1;
        FormatTextTerminated(error, errorCapacity, "%s: is empty", shownPath);
        return 0;
    }
    // The limit is tested before the allocation, and it also keeps the lengths within the int and
    // long that OpenSSL takes.
    if (info.st_size > HV_MAX_CERT_FILE_BYTES) {
        close(fd);
        FormatTextTerminated(error, errorCapacity, "%s: is larger than 1 MB - not a certificate or key file",
                             shownPath);
        return 0;
    }
    size_t size = (size_t)info.st_size;
    // calloc leaves four zero bytes after the content; they are not part of the length passed to
    // the parser.
    size_t capacity = size + 4;
    unsigned char* buffer = (unsigned char*)calloc(1, capacity);
    if (!buffer) {
        close(fd);
        FormatTextTerminated(error, errorCapacity, "%s: could not be read (out of memory)", shownPath);
        return 0;
    }
    size_t got = 0;
    // read may return less than asked, so the loop goes on until size is reached. A signal only
    // repeats the call, and an early end of file means the file shrank, in which case the bytes
    // received are parsed.
    while (got < size) {
        ssize_t n = read(fd, buffer + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            FormatWindowsError(errno, reason);
            close(fd);
            WipeAndFree(buffer, capacity);
            FormatTextTerminated(error, errorCapacity, "%s: cannot be opened (%s)", shownPath, reason);
            return 0;
        }
        if (n == 0) break;
        got += (size_t)n;
    }
    close(fd);
    if (got == 0) {
        WipeAndFree(buffer, capacity);
        if (missing) *missing = 1;
        FormatTextTerminated(error, errorCapacity, "%s: is empty", shownPath);
        return 0;
    }
    ConversionContext context;
    InitConversionContext(&context, objects, passphrase, source);
    ParseCertificateBuffer(&context, buffer, got);
    WipeAndFree(buffer, capacity);
    ERR_clear_error();
    // Only a file with no failure and nothing found gets its reason here. A request takes
    // precedence over a public key when both were seen.
    if (context.failure == 0 && context.found == 0)
        context.failure = context.sawRequest     ? CONVERSION_CERTIFICATE_REQUEST
                          : context.sawPublicKey ? CONVERSION_PUBLIC_KEY_ONLY
                                                 : CONVERSION_NOTHING_USABLE;
    if (context.failure != 0) {
        char sentence[256];
        ConversionFailureText(&context, sentence, sizeof sentence);
        FormatTextTerminated(error, errorCapacity, "%s: %s", shownPath, sentence);
        return 0;
    }
    DescribeConversion(&context, description, descriptionCapacity);
    return 1;
}
