/*
 * hv_cert_store.cpp - the HTTPS certificate from the folder certificate store
 * (see hv_cert_store.h): parsing the store setting, finding the certificate by
 * thumbprint, obtaining its key (exported through an in-memory PKCS#12 or used
 * in place) and adding the issuers the store and the system know.
 */
#include "web/hv_cert_store.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include "core/hv_data_folder.h"
#include "dev/source/hv_bounded_text.h"
#include "dev/source/hv_cert_names.h"
#include "dev/source/hv_passphrase.h"
#include "dev/source/hv_pkcs12_reader.h"

namespace {

// Upper bound on the issuers AddIssuerChain adds for one certificate. It also ends the walk when
// certificates name each other in a circle, where no self-signed one would ever stop it.
constexpr int kMaxStoreIssuers = 17;
// The system folder is tried with the suffixes .0 to .31 for one name hash.
constexpr int kMaxRootLookups = 32;
constexpr const char* kPrefix = "Windows certificate store: ";

int IsHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The argument must have passed IsHexDigit: whatever is not a digit or a lower-case letter is
// treated as 'A' to 'F'. For example, 'c' gives 2 + 10 = 12.
int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

/* Blanks, tabs, quotes, the byte-order mark and the direction marks. */
const char* SkipLeadingNoise(const char* p)
{
    for (;;) {
        if (*p == ' ' || *p == '\t' || *p == '"' || *p == '\'') {
            ++p;
        } else if ((unsigned char)p[0] == 0xEF && (unsigned char)p[1] == 0xBB && (unsigned char)p[2] == 0xBF) {
            p += 3;
        } else if ((unsigned char)p[0] == 0xE2 && (unsigned char)p[1] == 0x80 &&
                   ((unsigned char)p[2] == 0x8E || (unsigned char)p[2] == 0x8F)) {
            p += 3;
        } else {
            return p;
        }
    }
}

// The terminating zero counts as a separator, so TakeField also stops at the end of the text. Its
// caller must then check which separator it stands on.
int IsSeparator(char c)
{
    return c == '\\' || c == '/' || c == ':' || c == 0;
}

/* Copies up to limit characters ending at a separator; 0 when longer. */
int TakeField(const char** cursor, char* out, size_t limit)
{
    const char* p = *cursor;
    size_t n = 0;
    while (!IsSeparator(p[n])) {
        // limit leaves out the terminator, so out needs limit + 1 bytes. With a limit of 31, a
        // field of 31 characters passes and the 32nd refuses it, leaving cursor and out untouched.
        // An empty field is accepted here.
        if (n >= limit) return 0;
        ++n;
    }
    memcpy(out, p, n);
    out[n] = 0;
    *cursor = p + n;
    return 1;
}

// ENOTDIR means that a part of the path is a plain file, so the wanted file cannot exist either.
// Other codes, such as a refused access, mean that something may be there but could not be
// reached.
bool FileIsMissing(int code)
{
    return code == ENOENT || code == ENOTDIR;
}

/* The first certificate of a PEM file; errno tells why when null. */
X509* ReadPemCertificate(const char* path)
{
    FILE* file = fopen(path, "rb");
    if (!file) return nullptr;
    X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
    fclose(file);
    ERR_clear_error();
    // Set last, so that fclose cannot overwrite it. A file that opens but does not parse must not
    // look missing, because FindIssuerInSystemFolder ends its search at a missing file but steps
    // over a bad one.
    if (!certificate) errno = EINVAL;
    return certificate;
}

/* A certificate of the folder whose subject is the certificate's issuer and
   which signed it; null when none. Each file is one certificate. */
X509* FindIssuerInStoreFolder(const char* folder, X509* certificate)
{
    X509* found = nullptr;
    DIR* dir = opendir(folder);
    if (!dir) return nullptr;
    while (struct dirent* entry = readdir(dir)) {
        size_t n = strlen(entry->d_name);
        // At least one character must stand before ".pem", and the ending is compared with case.
        // This also passes over "." and "..".
        if (n < 5 || strcmp(entry->d_name + n - 4, ".pem") != 0) continue;
        char path[1280];
        FormatTextTerminated(path, sizeof path, "%s/%s", folder, entry->d_name);
        X509* candidate = ReadPemCertificate(path);
        if (!candidate) continue;
        // The first match in directory order wins, and that order is not sorted. The caller
        // receives the reference and must free it; candidates that do not match are freed below.
        if (X509_check_issued(candidate, certificate) == X509_V_OK) {
            found = candidate;
            break;
        }
        X509_free(candidate);
    }
    closedir(dir);
    ERR_clear_error();
    return found;
}

/* The system CA folder keeps hashed names "<hash>.<n>". */
X509* FindIssuerInSystemFolder(X509* certificate)
{
    int ok = 0;
    // Success comes back through ok, because any hash value, zero included, could be a real one.
    unsigned long hash = X509_NAME_hash_ex(X509_get_issuer_name(certificate), nullptr, nullptr, &ok);
    if (!ok) {
        ERR_clear_error();
        return nullptr;
    }
    for (int i = 0; i < kMaxRootLookups; ++i) {
        char path[1024];
        // The hash is padded to eight digits: 0x1a2b with i = 0 gives "00001a2b.0". Different
        // subjects can share a hash and are told apart by the suffix, so each candidate still has
        // to be checked against the certificate.
        FormatTextTerminated(path, sizeof path, "%s/%08lx.%d", SystemCaFolder(), hash, i);
        X509* candidate = ReadPemCertificate(path);
        if (!candidate) {
            // Suffixes are taken to run without gaps, so the first missing number ends the search.
            // A file that exists but cannot be read or parsed is only skipped.
            if (FileIsMissing(errno)) break;
            continue;
        }
        if (X509_check_issued(candidate, certificate) == X509_V_OK) return candidate;
        X509_free(candidate);
    }
    ERR_clear_error();
    return nullptr;
}

void LocationFolder(const char* location, const char* store, char* out, size_t size)
{
    char root[512];
    CertificateStoreRoot(root, sizeof root);
    FormatTextTerminated(out, size, "%s/%s/%s", root, location, store);
}

/* Issuer of the certificate from the named stores of a location, then the system. */
X509* FindIssuer(const char* location, const char* const* stores, X509* certificate)
{
    // The list ends with a null pointer and its order is the priority: a match in an earlier store
    // hides those in later stores and in the system folder. The returned certificate belongs to
    // the caller.
    for (const char* const* s = stores; *s; ++s) {
        char folder[1024];
        LocationFolder(location, *s, folder, sizeof folder);
        X509* found = FindIssuerInStoreFolder(folder, certificate);
        if (found) return found;
    }
    return FindIssuerInSystemFolder(certificate);
}

// The defaults describe a key without a .meta file: it may be exported and is not marked as cng.
struct KeyFileFacts {
    int exportable = 1;
    int cng = 0;
};

/* "exportable=0|1" and "provider=capi|cng" lines; a missing file keeps the defaults. */
KeyFileFacts ReadMetaFile(const char* path)
{
    KeyFileFacts facts;
    FILE* file = fopen(path, "r");
    if (!file) return facts;
    char line[256];
    while (fgets(line, sizeof line, file)) {
        // Cutting at either character lets files with CR LF line ends match too. The comparisons
        // below are exact, so a line with extra blanks is ignored, and when a setting is repeated
        // the last line wins.
        line[strcspn(line, "\r\n")] = 0;
        if (strcmp(line, "exportable=0") == 0) facts.exportable = 0;
        if (strcmp(line, "exportable=1") == 0) facts.exportable = 1;
        if (strcmp(line, "provider=cng") == 0) facts.cng = 1;
        if (strcmp(line, "provider=capi") == 0) facts.cng = 0;
    }
    fclose(file);
    return facts;
}

EVP_PKEY* ReadKeyFile(const char* path)
{
    FILE* file = fopen(path, "rb");
    if (!file) return nullptr;
    // With no callback, OpenSSL takes a non-null last argument as the passphrase. With null there,
    // an encrypted key file would make it ask on the terminal and block the process.
    EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, nullptr, (void*)"");
    fclose(file);
    ERR_clear_error();
    return key;
}

}  // namespace

int ProbeCertificateKeyExport(const char* folder, const char* thumbprintHex, KeyExportProbe* probe)
{
    memset(probe, 0, sizeof *probe);
    char keyPath[1280], metaPath[1280];
    FormatTextTerminated(keyPath, sizeof keyPath, "%s/%s.key", folder, thumbprintHex);
    FormatTextTerminated(metaPath, sizeof metaPath, "%s/%s.meta", folder, thumbprintHex);
    struct stat st;
    // Only the presence of a regular file is tested. The key is neither opened nor parsed, so
    // acquired does not promise that this account can read it.
    if (stat(keyPath, &st) != 0 || !S_ISREG(st.st_mode)) {
        probe->lastError = (uint32_t)(errno ? errno : ENOENT);
        return 0;
    }
    KeyFileFacts facts = ReadMetaFile(metaPath);
    probe->acquired = 1;
    probe->isCng = (uint32_t)facts.cng;
    probe->exportable = (uint32_t)facts.exportable;
    return 1;
}

// Gives other files access to LocationFolder, which is local to this one, so both build the same
// path.
void StoreLocationFolder(const char* location, const char* store, char* out, size_t size)
{
    LocationFolder(location, store, out, size);
}

void CertificateStoreRoot(char* out, size_t size)
{
    char data[HV_DATA_FOLDER_SIZE];
    GetDataFolder(data);
    if (!data[0]) {
        FormatTextTerminated(out, size, "%s", "");
        return;
    }
    FormatTextTerminated(out, size, "%s/certstore", data);
}

const char* SystemCaFolder(void)
{
    // Looked up anew on each call. The returned text may belong to the environment, so callers
    // must not free it, and should use it before the variable can change.
    const char* folder = getenv("HELVN_SYSTEM_CA_DIR");
    return folder && folder[0] ? folder : "/etc/ssl/certs";
}

int ParseStoreSetting(const char* text, StoreLocation* location)
{
    memset(location, 0, sizeof *location);
    if (!text) return 0;
    const char* p = SkipLeadingNoise(text);
    // The prefix is optional, so "cert:\LocalMachine\My\<thumbprint>" and
    // "LocalMachine\My:<thumbprint>" give the same location.
    if (strncasecmp(p, "cert:", 5) == 0) p += 5;
    while (*p == '\\' || *p == '/') ++p;

    char where[32];
    if (!TakeField(&p, where, 31)) return 0;
    if (strcasecmp(where, "LocalMachine") == 0)
        location->localMachine = 1;
    else if (strcasecmp(where, "CurrentUser") != 0)
        return 0;
    // TakeField also stops at a colon or at the end of the text, but only a slash or backslash may
    // follow the location name.
    if (*p != '\\' && *p != '/') return 0;
    ++p;

    char store[64];
    if (!TakeField(&p, store, 63)) return 0;
    size_t n = strlen(store);
    while (n > 0 && store[n - 1] == ' ') store[--n] = 0;
    if (n == 0) return 0;
    // Maps two display names to the folder names. Both replacements are shorter than the text they
    // overwrite, so they fit in the buffer.
    if (strcasecmp(store, "Personal") == 0) strcpy(store, "My");
    if (strcasecmp(store, "Web Hosting") == 0) strcpy(store, "WebHosting");
    // The name becomes one component of a path. Dots are refused, so ".." cannot lead out of the
    // location's folder.
    for (const char* s = store; *s; ++s) {
        char c = *s;
        bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
                       c == '_' || c == '-';
        if (!allowed) return 0;
    }
    // Folder names may be case-sensitive, so "MY" becomes "My". Only these two names are
    // normalised; others, such as "root", keep the case they were typed in.
    if (strcasecmp(store, "my") == 0) strcpy(store, "My");
    if (strcasecmp(store, "webhosting") == 0) strcpy(store, "WebHosting");

    if (*p != ':' && *p != '\\' && *p != '/') return 0;
    ++p;
    int digits = 0;
    for (; *p; ++p) {
        // Everything that is not a hexadecimal digit is skipped, so thumbprints pasted with
        // blanks, colons, a closing quote or invisible marks are accepted. Stray letters from a to
        // f do count as digits.
        if (!IsHexDigit(*p)) continue;
        if (digits == 40) return 0;
        char c = *p;
        // Kept in lower case because the .pem, .key and .meta file names are built from this text.
        location->thumbprintHex[digits] = (char)((c >= 'A' && c <= 'F') ? c - 'A' + 'a' : c);
        // An even position fills the high half of a byte and an odd one the low half: "3F" first
        // stores 0x30, then adds 0x0F to make 0x3F.
        if (digits % 2 == 0)
            location->thumbprint[digits / 2] = (unsigned char)(HexValue(c) << 4);
        else
            location->thumbprint[digits / 2] |= (unsigned char)HexValue(c);
        ++digits;
    }
    if (digits != 40) {
        memset(location, 0, sizeof *location);
        return 0;
    }
    memcpy(location->storeName, store, strlen(store) + 1);
    FormatTextTerminated(location->displayName, sizeof location->displayName, "%s\\%s",
                         location->localMachine ? "LocalMachine" : "CurrentUser", store);
    return 1;
}

namespace {

/* The key through a PKCS#12 container made in memory under a one-time password
   and read back with that password alone, as a key that may leave the store
   would travel. 1 when the object set gained a key. */
int ExportStoreCertificateKey(X509* certificate, EVP_PKEY* key, ConversionContext* context)
{
    unsigned char random[16];
    char password[33];
    // Without random bytes there is no password, so nothing is exported. The caller sees 0 with no
    // failure recorded and goes on to the in-place route.
    if (RAND_bytes(random, sizeof random) != 1) {
        ERR_clear_error();
        return 0;
    }
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        // Each byte gives two characters, 0xA7 becoming "a7", so 16 bytes fill 32 characters plus
        // the terminator.
        password[2 * i] = hex[random[i] >> 4];
        password[2 * i + 1] = hex[random[i] & 15];
    }
    password[32] = 0;
    // Success is judged by this count growing, not by the result of any single call below.
    int keysBefore = context->objects->keyCount;
    unsigned char* exported = nullptr;
    int exportedLength = 0;
    PKCS12* made = PKCS12_create(password, nullptr, key, certificate, nullptr, 0, 0, 0, 0, 0);
    // With a null pointer passed in, i2d_PKCS12 allocates the buffer itself, so it has to be freed
    // here.
    if (made) exportedLength = i2d_PKCS12(made, &exported);
    PKCS12_free(made);
    if (exportedLength > 0) {
        // d2i_PKCS12 moves the pointer it is given. The copy keeps exported at the start of the
        // buffer for wiping and freeing.
        const unsigned char* cursor = exported;
        PKCS12* container = d2i_PKCS12(nullptr, &cursor, exportedLength);
        if (container) {
            PassphraseCandidate candidate = {reinterpret_cast<const unsigned char*>(password), 32, 0};
            UnpackPkcs12SafeContents(context, container, &candidate, 1);
            PKCS12_free(container);
        }
    }
    // OPENSSL_cleanse is used because the compiler may drop a plain memset on memory that is not
    // read again.
    OPENSSL_cleanse(random, sizeof random);
    OPENSSL_cleanse(password, sizeof password);
    if (exported) {
        OPENSSL_cleanse(exported, (size_t)exportedLength);
        OPENSSL_free(exported);
    }
    ERR_clear_error();
    return context->objects->keyCount > keysBefore;
}

void AddIssuerChain(const StoreLocation& where, X509* certificate, ConversionContext* context)
{
    const char* location = where.localMachine ? "LocalMachine" : "CurrentUser";
    static const char* const kStores[] = {"CA", "Root", "AuthRoot", nullptr};
    X509* current = certificate;
    // Takes a reference of its own, so that the loop can release current the same way on each
    // round while the caller's certificate stays valid.
    X509_up_ref(current);
    // Ends at a self-signed certificate, at a missing issuer or at the limit. For a server
    // certificate under one intermediate and a root, it adds two and stops when current is the
    // root.
    for (int added = 0; added < kMaxStoreIssuers && !IsSelfSignedCertificate(current); ++added) {
        X509* issuer = FindIssuer(location, kStores, current);
        X509_free(current);
        current = nullptr;
        if (!issuer) break;
        // One reference goes with AddCertificate, the other stays with the loop as the next
        // current.
        X509_up_ref(issuer);
        AddCertificate(context, issuer);
        current = issuer;
    }
    X509_free(current);
    ERR_clear_error();
}

}  // namespace

// Works in the order setting, folder, certificate, key, issuers, and stops at the first step that
// cannot go on. The certificate is added before its key is looked for, so objects may already have
// changed when 0 is returned.
int LoadCertificateFromWindowsStore(const char* storeSetting, CertificateObjectSet* objects, CertificateReport* report,
                                    char* error, size_t errorSize)
{
    StoreLocation where;
    if (!ParseStoreSetting(storeSetting, &where)) {
        char shown[256];
        CopyPrintableText(shown, sizeof shown, storeSetting ? storeSetting : "", -1);
        FormatTextTerminated(error, errorSize,
                             "%sthe store setting '%s' is not valid - use LocalMachine\\My:<40-hex thumbprint>",
                             kPrefix, shown);
        return 0;
    }
    const char* hex = where.thumbprintHex;
    char folder[1024];
    LocationFolder(where.localMachine ? "LocalMachine" : "CurrentUser", where.storeName, folder, sizeof folder);
    struct stat st;
    int statResult = stat(folder, &st);
    // A path that exists but is not a folder is given ENOTDIR, so it is reported like a missing
    // store. errno is saved at once, before later calls can change it.
    int code = statResult == 0 ? ENOTDIR : errno;
    if (statResult != 0 || !S_ISDIR(st.st_mode)) {
        if (FileIsMissing(code)) {
            FormatTextTerminated(error, errorSize, "%sno certificate with thumbprint %s in %s", kPrefix, hex,
                                 where.displayName);
        } else {
            char reason[HV_ERROR_TEXT_BYTES];
            FormatWindowsError(code, reason);
            FormatTextTerminated(error, errorSize, "%sthe store %s cannot be opened (%s)", kPrefix, where.displayName,
                                 reason);
        }
        return 0;
    }

    /* A file whose certificate does not carry its name's thumbprint counts as absent. */
    char path[1280];
    FormatTextTerminated(path, sizeof path, "%s/%s.pem", folder, hex);
    X509* certificate = ReadPemCertificate(path);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    // The thumbprint is the SHA-1 digest of the whole encoded certificate, 20 bytes or 40
    // hexadecimal digits.
    if (certificate && (X509_digest(certificate, EVP_sha1(), digest, &digestLength) != 1 || digestLength != 20 ||
                        memcmp(digest, where.thumbprint, 20) != 0)) {
        X509_free(certificate);
        certificate = nullptr;
    }
    ERR_clear_error();
    if (!certificate) {
        FormatTextTerminated(error, errorSize, "%sno certificate with thumbprint %s in %s", kPrefix, hex,
                             where.displayName);
        return 0;
    }
    ConversionContext context;
    InitConversionContext(&context, objects, nullptr, CERT_SOURCE_STORE);
    // The extra reference is for AddCertificate; this function still needs the certificate for the
    // export and for the issuer search.
    X509_up_ref(certificate);
    AddCertificate(&context, certificate);

    char keyPath[1280], metaPath[1280];
    FormatTextTerminated(keyPath, sizeof keyPath, "%s/%s.key", folder, hex);
    FormatTextTerminated(metaPath, sizeof metaPath, "%s/%s.meta", folder, hex);
    // Opened only to learn why it might fail. ReadKeyFile returns a bare null, which could not
    // tell a missing key from one this account may not read.
    FILE* keyFile = fopen(keyPath, "rb");
    if (!keyFile) {
        int code = errno;
        if (FileIsMissing(code))
            FormatTextTerminated(error, errorSize, "%sthe certificate %s has no private key", kPrefix, hex);
        else
            FormatTextTerminated(error, errorSize,
                                 "%sthe private key of %s cannot be read by this account - grant it read access "
                                 "(read permission on %s)",
                                 kPrefix, hex, keyPath);
        X509_free(certificate);
        return 0;
    }
    fclose(keyFile);
    KeyFileFacts facts = ReadMetaFile(metaPath);
    EVP_PKEY* key = ReadKeyFile(keyPath);
    if (!key) {
        FormatTextTerminated(error, errorSize, "%sthe certificate %s has no private key", kPrefix, hex);
        X509_free(certificate);
        return 0;
    }

    int inPlace = 0;
    // An exportable key takes the PKCS#12 route, whatever its provider. With exportable=0 the
    // export is not tried: a capi key is then added directly, and a cng key ends in the message
    // below.
    int haveKey = facts.exportable && ExportStoreCertificateKey(certificate, key, &context);
    // A failure already recorded in the context rules out the second route; it is reported at the
    // end of the function.
    if (!haveKey && context.failure == CONVERSION_OK) {
        if (facts.cng) {
            FormatTextTerminated(error, errorSize,
                                 "%sthe private key of %s is not exportable and cannot be used in place by this "
                                 "build - set \"exportable=1\" in %s or export it to a .pfx file and use the file "
                                 "option",
                                 kPrefix, hex, metaPath);
            EVP_PKEY_free(key);
            X509_free(certificate);
            return 0;
        }
        /* Used where it lies: the key file is read as it is. */
        int keysBefore = objects->keyCount;
        AddPrivateKey(&context, key);
        // AddPrivateKey takes the key over, so the pointer is cleared to keep the EVP_PKEY_free
        // below from releasing it again. After an export the key is still owned here and is freed
        // there.
        key = nullptr;
        inPlace = objects->keyCount > keysBefore;
    }
    EVP_PKEY_free(key);

    AddIssuerChain(where, certificate, &context);
    X509_free(certificate);

    FormatTextTerminated(report->source, sizeof report->source, "Windows certificate store %s (%s)", where.displayName,
                         inPlace ? "key used in place from the store's key file" : "key exported in memory");
    report->keyInPlace = inPlace ? 1 : 0;
    // Checked last because the adding steps record their failures in the context. The report has
    // been filled in by then, even when 0 is returned.
    if (context.failure != CONVERSION_OK) {
        char reason[256];
        ConversionFailureText(&context, reason, sizeof reason);
        FormatTextTerminated(error, errorSize, "%sthe certificate %s %s", kPrefix, hex, reason);
        return 0;
    }
    return 1;
}

int FindIssuerInRootStores(X509* certificate)
{
    unsigned char* der = nullptr;
    // The encoding itself is not used. It only shows whether the name can be encoded, which
    // separates -1 from a plain "not found".
    int length = i2d_X509_NAME(X509_get_issuer_name(certificate), &der);
    OPENSSL_free(der);
    if (length <= 0) {
        ERR_clear_error();
        return -1;
    }
    static const char* const kRoots[] = {"Root", "AuthRoot", nullptr};
    // Only LocalMachine is searched, and not its CA store, so an intermediate kept there does not
    // count as found.
    X509* issuer = FindIssuer("LocalMachine", kRoots, certificate);
    if (!issuer) return 0;
    X509_free(issuer);
    return 1;
}
