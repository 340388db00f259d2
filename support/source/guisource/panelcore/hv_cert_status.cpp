// hv_cert_status.cpp - the store listing and the certificate check of the Web
// interface page. Reading, key probing and loading are the service's own code
// (web/): this file only walks the store folders and words the results.
#include "guisource/panelcore/hv_cert_status.h"

#include <dirent.h>
#include <errno.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dev/source/hv_bounded_text.h"
#include "dev/source/hv_cert_names.h"
#include "dev/source/hv_openssl_ready.h"
#include "web/hv_cert_store.h"
#include "web/hv_https_certificate.h"

namespace {

// Lists the certificates in two machine store folders and tests the HTTPS certificate settings,
// wording both outcomes into the caller's text buffers. One StoreWalk passes through both folders,
// so they share the entry count and its limit. ListStoreCertificates runs that walk on scratch
// memory and fills the caller's array only when it succeeds. CheckHttpsCertificate loads the
// configured material and builds a long report and a short status, both emptied first because
// AppendBounded adds to what is already there. OpenSSL is made ready before the walk starts.
struct StoreWalk {
    StoreCertificateEntry* entries;
    int count;
};

// A name is 40 hexadecimal digits, the 20 bytes of a SHA-1 digest, plus ".pem": 44 characters. The
// length is tested first, which makes name + 40 valid and rules out a NUL among the digits, which
// strchr would accept.
bool IsThumbprintName(const char* name)
{
    if (strlen(name) != 44 || strcmp(name + 40, ".pem") != 0) return false;
    for (int i = 0; i < 40; ++i)
        if (!strchr("0123456789abcdefABCDEF", name[i])) return false;
    return true;
}

// Expects a zeroed entry: the display name is the subject's common name, and the first DNS name
// steps in only while displayName is still empty.
void FillNames(X509* certificate, StoreCertificateEntry* entry)
{
    GENERAL_NAMES* names =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    FixedText joined = {entry->names, sizeof entry->names, 0};
    char firstDns[256] = "";
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        if (name->type != GEN_DNS) continue;
        char dns[256];
        // The length is passed along because an ASN.1 string need not end with a NUL.
        CopyPrintableText(dns, sizeof dns, (const char*)ASN1_STRING_get0_data(name->d.dNSName),
                          ASN1_STRING_length(name->d.dNSName));
        if (!firstDns[0]) memcpy(firstDns, dns, sizeof dns);
        joined.AppendFormat("%s%s", joined.length ? ", " : "", dns);
    }
    GENERAL_NAMES_free(names);

    X509_NAME* subject = X509_get_subject_name(certificate);
    int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (at >= 0) {
        unsigned char* utf8 = nullptr;
        // On failure the length is negative and utf8 stays null, which OPENSSL_free accepts, so
        // one free serves both outcomes.
        int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
        if (length > 0) CopyPrintableText(entry->displayName, sizeof entry->displayName, (const char*)utf8, length);
        OPENSSL_free(utf8);
    }
    // Copies all 256 bytes of firstDns, so displayName must be at least that large.
    if (!entry->displayName[0]) memcpy(entry->displayName, firstDns, sizeof firstDns);
    // A failed extension or text conversion can leave entries in the thread's OpenSSL error queue,
    // where a later call's error handling could take them for its own.
    ERR_clear_error();
}

// One store folder: 0 walked (or missing), -1 it cannot be opened (errno kept in *code).
int WalkStore(const char* store, StoreWalk* walk, int* code)
{
    char folder[1024];
    StoreLocationFolder("LocalMachine", store, folder, sizeof folder);
    DIR* dir = opendir(folder);
    if (!dir) {
        // A missing folder counts as an empty store. With both missing, the listing ends with 0
        // certificates and no error.
        if (errno == ENOENT || errno == ENOTDIR) return 0;
        *code = errno;
        return -1;
    }
    std::vector<std::string> files;
    while (struct dirent* item = readdir(dir))
        if (IsThumbprintName(item->d_name)) files.emplace_back(item->d_name);
    closedir(dir);
    // readdir promises no order. Sorting keeps the list stable and also settles which files are
    // left out when the limit is reached.
    std::sort(files.begin(), files.end());

    char label[32];
    FormatTextTerminated(label, sizeof label, "LocalMachine\\%s", store);
    for (const std::string& file : files) {
        // The count carries over from the previous store, so a full "My" leaves no room for
        // "WebHosting".
        if (walk->count >= HV_STORE_LIST_MAX) break;
        // The lower-case copy is only for comparing with the computed digest. The probe and the
        // path keep the name's own case, since file names can be case-sensitive.
        std::string hex = file.substr(0, 40);
        for (char& c : hex) c = (char)tolower((unsigned char)c);
        KeyExportProbe probe;
        // A file that cannot be probed, opened or parsed is passed over, so one bad file does not
        // end the listing.
        if (!ProbeCertificateKeyExport(folder, file.substr(0, 40).c_str(), &probe)) continue;

        char path[1280];
        FormatTextTerminated(path, sizeof path, "%s/%s", folder, file.c_str());
        FILE* in = fopen(path, "rb");
        if (!in) continue;
        X509* certificate = PEM_read_X509(in, nullptr, nullptr, nullptr);
        fclose(in);
        ERR_clear_error();
        if (!certificate) continue;
        // A file whose certificate does not carry its name's thumbprint is not the store's.
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int digestLength = 0;
        // Starts empty, so a failed digest can never equal the 40 digits of the name and the file
        // is skipped.
        char digestHex[41] = "";
        // Each byte writes two digits and a NUL that the next byte overwrites; the last NUL lands
        // at index 40, the end of the array.
        if (X509_digest(certificate, EVP_sha1(), digest, &digestLength) == 1 && digestLength == 20)
            for (int i = 0; i < 20; ++i) snprintf(digestHex + 2 * i, 3, "%02x", digest[i]);
        if (hex != digestHex) {
            X509_free(certificate);
            continue;
        }

        StoreCertificateEntry* entry = &walk->entries[walk->count];
        // Clearing matters because FillNames tests for an empty name and expiry stays 0 when the
        // date cannot be converted. The slot joins the list only when the count is raised at the
        // end.
        memset(entry, 0, sizeof *entry);
        FormatTextTerminated(entry->storeLabel, sizeof entry->storeLabel, "%s", label);
        memcpy(entry->thumbprint, digestHex, sizeof entry->thumbprint);
        FormatTextTerminated(entry->storeSetting, sizeof entry->storeSetting, "%s:%s", label, digestHex);
        FillNames(certificate, entry);
        int64_t seconds = 0;
        if (Asn1TimeToUnixSeconds(X509_get0_notAfter(certificate), &seconds)) entry->expiry = seconds;
        FormatUtcTime(entry->expiryText, entry->expiry);
        entry->exportable = probe.exportable ? 1 : 0;
        int keyType = EVP_PKEY_base_id(X509_get0_pubkey(certificate));
        // A non-exportable RSA key outside CNG gives 1; the same key gives 0 once it is exportable
        // or held by CNG.
        entry->inPlace = !probe.exportable && !probe.isCng && (keyType == EVP_PKEY_RSA || keyType == EVP_PKEY_DSA);
        X509_free(certificate);
        ERR_clear_error();
        ++walk->count;
    }
    return 0;
}

}  // namespace

// Cuts without notice when space runs out: with capacity 10, "abcdef" plus "vwxyz" has room for 3
// and becomes "abcdefvwx". A maxLength of 0 or less takes the whole text.
void AppendBounded(char* buffer, size_t capacity, const char* text, int maxLength)
{
    if (!buffer || capacity < 1 || !text) return;
    // A buffer without a NUL counts as full: nothing is added and its last byte becomes the NUL.
    size_t used = strnlen(buffer, capacity - 1);
    size_t length = maxLength > 0 ? strnlen(text, (size_t)maxLength) : strlen(text);
    size_t room = capacity - 1 - used;
    if (length > room) length = room;
    memcpy(buffer + used, text, length);
    buffer[used + length] = 0;
}

int EnumerateStoreCertificates(StoreCertificateEntry* entries, char* errorText)
{
    errorText[0] = 0;
    if (!entries) {
        FormatTextTerminated(errorText, HV_STORE_ERROR_BYTES, "%s", "Windows certificate store: invalid arguments");
        return -1;
    }
    EnsureOpenSslReady();
    StoreWalk walk = {entries, 0};
    int opened = 0, code = 0;
    for (const char* store : {"My", "WebHosting"})
        if (WalkStore(store, &walk, &code) == 0) ++opened;
    // One usable store is enough for a result. When both fail, code holds the error of the second.
    if (!opened) {
        char reason[HV_ERROR_TEXT_BYTES];
        FormatWindowsError(code, reason);
        FormatTextTerminated(errorText, HV_STORE_ERROR_BYTES,
                             "Windows certificate store: the certificate stores cannot be opened (%s)", reason);
        return -1;
    }
    return walk.count;
}

// The caller's array needs room for HV_STORE_LIST_MAX entries. Only the first count are written;
// those beyond keep their old content.
int ListStoreCertificates(StoreCertificateEntry* entries, char* status)
{
    status[0] = 0;
    if (!entries) return 0;
    StoreCertificateEntry* scratch =
        static_cast<StoreCertificateEntry*>(calloc(HV_STORE_LIST_MAX, sizeof(StoreCertificateEntry)));
    if (!scratch) {
        FormatTextTerminated(status, HV_STORE_STATUS_BYTES, "%s", "Windows certificate store: out of memory");
        return -1;
    }
    char error[HV_STORE_ERROR_BYTES];
    int count = EnumerateStoreCertificates(scratch, error);
    if (count < 0) {
        FormatTextTerminated(status, HV_STORE_STATUS_BYTES, "%s",
                             error[0] ? error : "Windows certificate store: the certificates could not be listed");
    } else {
        for (int i = 0; i < count; ++i) {
            StoreCertificateEntry* to = &entries[i];
            const StoreCertificateEntry* from = &scratch[i];
            memset(to, 0, sizeof *to);
            // These literal sizes must not exceed the fields they fill, so a change to
            // StoreCertificateEntry has to be repeated here.
            FormatTextTerminated(to->storeSetting, 128, "%s", from->storeSetting);
            FormatTextTerminated(to->storeLabel, 32, "%s", from->storeLabel);
            FormatTextTerminated(to->thumbprint, 41, "%s", from->thumbprint);
            FormatTextTerminated(to->displayName, 256, "%s", from->displayName);
            FormatTextTerminated(to->names, 512, "%s", from->names);
            FormatTextTerminated(to->expiryText, 32, "%s", from->expiryText);
            to->expiry = from->expiry;
            to->exportable = from->exportable;
            to->inPlace = from->inPlace;
        }
    }
    free(scratch);
    return count;
}

void CertificateStatusLine(const CertificateReport* info, char* status)
{
    char primary[300];
    const char* name = info->nameCount > 0 ? info->names[0] : info->subject;
    if (info->nameCount > 0) {
        if (strncmp(name, "DNS:", 4) == 0)
            name += 4;
        else if (strncmp(name, "IP:", 3) == 0)
            name += 3;
    }
    FormatTextTerminated(primary, sizeof primary, "%s", name);
    FormatTextTerminated(status, HV_CHECK_STATUS_BYTES, "%s, expires %.31s (%d days left)", primary, info->validToText,
                         info->daysLeft);
    if (info->warningCount > 0) {
        char more[48];
        snprintf(more, sizeof more, "; %d warning(s)", info->warningCount);
        AppendBounded(status, HV_CHECK_STATUS_BYTES, more, 0);
    }
}

int CheckHttpsCertificate(int source, const char* certificateFile, const char* keyFile, const char* chainFile,
                          const char* passPhrase, const char* storeSetting, char* report, char* status)
{
    report[0] = 0;
    status[0] = 0;
    CertificateLoadRequest request;
    request.source = source == 1 ? 1 : 0;
    request.certificatePath = certificateFile ? certificateFile : "";
    request.keyPath = keyFile ? keyFile : "";
    request.chainPath = chainFile ? chainFile : "";
    // An empty pass phrase counts as none and is passed as a null pointer with length 0.
    request.passphrase = passPhrase && passPhrase[0] ? passPhrase : nullptr;
    request.passphraseLength = request.passphrase ? -1 : 0;
    request.storeSetting = storeSetting ? storeSetting : "";

    LoadedCertificate loaded;
    // Cleared before loading because FreeLoadedCertificate runs at the end whether or not the load
    // succeeded.
    memset(&loaded, 0, sizeof loaded);
    CertificateReport* info = static_cast<CertificateReport*>(calloc(1, sizeof(CertificateReport)));
    char* summary = static_cast<char*>(calloc(1, HV_CERT_SUMMARY_BYTES));
    if (!info || !summary) {
        // free accepts null, so this covers either allocation failing.
        free(info);
        free(summary);
        AppendBounded(report, HV_CHECK_REPORT_BYTES, "HTTPS certificate could not be loaded: out of memory", 0);
        AppendBounded(status, HV_CHECK_STATUS_BYTES, "out of memory", 0);
        return 0;
    }
    char error[HV_CERT_MESSAGE_BYTES];
    // The loader reports success as 0, while this function returns 1 for it.
    int loadedOk = LoadCertificateMaterial(&request, &loaded, info, error) == 0;
    if (!loadedOk) {
        AppendBounded(report, HV_CHECK_REPORT_BYTES, "HTTPS certificate could not be loaded: ", 0);
        AppendBounded(report, HV_CHECK_REPORT_BYTES, error, 0);
        AppendBounded(status, HV_CHECK_STATUS_BYTES, error, 0);
    } else {
        FormatCertificateSummary(info, summary);
        AppendBounded(report, HV_CHECK_REPORT_BYTES, "HTTPS certificate loaded: ", 0);
        AppendBounded(report, HV_CHECK_REPORT_BYTES, summary, 0);
        // The second limit keeps the index inside the warnings array; the status line still gives
        // the whole warningCount.
        for (int i = 0; i < info->warningCount && i < HV_REPORT_MAX_WARNINGS; ++i) {
            AppendBounded(report, HV_CHECK_REPORT_BYTES, "\nHTTPS certificate warning: ", 0);
            AppendBounded(report, HV_CHECK_REPORT_BYTES, info->warnings[i], 511);
        }
        CertificateStatusLine(info, status);
    }
    FreeLoadedCertificate(&loaded);
    free(summary);
    // OPENSSL_cleanse is used because a plain memset just before free may be optimised away.
    OPENSSL_cleanse(info, sizeof *info);
    free(info);
    return loadedOk ? 1 : 0;
}
