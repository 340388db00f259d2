/*
 * hv_https_certificate.cpp - loading the HTTPS certificate (see
 * hv_https_certificate.h): files or the certificate store into one object set,
 * the choice of key, certificate and chain, the report and its summary, and the
 * TLS server context set-up.
 */
#include "web/hv_https_certificate.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include "core/hv_log.h"
#include "dev/source/hv_bounded_text.h"
#include "dev/source/hv_cert_names.h"
#include "dev/source/hv_cert_reader.h"
#include "dev/source/hv_openssl_ready.h"
#include "dev/source/hv_passphrase.h"
#include "web/hv_cert_store.h"
#include "web/hv_web_event.h"

namespace {

// Turns the HTTPS settings into a certificate, key and chain ready for a TLS context.
// LoadHttpsCertificate builds a request, and LoadCertificateMaterial reads the store or the files
// into one object set. SelectServerCertificate then picks the matching objects, fills the report
// and moves its choice out of the set, so that each object has one owner. The summary and warnings
// go to the log, and InstallCertificateInTlsContext later applies the result. OpenSSL's error
// queue is shared by these steps, so probes that may fail clear it behind them.
constexpr int kPassphraseLimit = 1023;
// Measured against the whole summary line, subject and issuer included, not against the names
// alone.
constexpr size_t kNamesShownLimit = 2000;
// The order matters because the context is set to server preference: forward-secret ECDHE suites
// come first, HIGH fills in the rest, and the ! entries remove suites for good. The list governs
// TLS 1.2; OpenSSL keeps TLS 1.3 suites in a separate setting.
constexpr const char* kServerCiphers =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-SHA384:ECDHE-RSA-AES256-SHA384:ECDHE-ECDSA-AES128-SHA256:"
    "ECDHE-RSA-AES128-SHA256:HIGH:!aNULL:!eNULL:!MD5:!RC4:!3DES:!DSS:!PSK:!SRP";
/* Only for resuming sessions inside this server; no client ever sees it. */
constexpr const char kSessionIdContext[] = "hv-https";

// Indexed by role number, so the order must match the paths array in LoadCertificateMaterial.
const char* const kRoleNames[3] = {"certificate file", "key file", "chain file"};

/* Two settings name one file when they reach the same device and inode (Linux
   paths are case-sensitive and may be links); unreadable paths compare as text. */
bool SameFile(const char* a, const char* b)
{
    struct stat sa, sb;
    if (stat(a, &sa) == 0 && stat(b, &sb) == 0) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    return strcmp(a, b) == 0;
}

// A null path and an empty one both mean that the setting is not used.
bool PathSet(const char* path)
{
    return path && path[0];
}

// The times are Unix seconds. A date that could not be read is 0, and readable is set only when
// both dates were read.
struct ValidityFacts {
    int readable;
    int64_t from, to;
    bool validNow;
};

// Both ends count as valid, so a certificate is still good in the very second of its notAfter.
// With an unreadable date validNow stays false, which makes such a certificate lose to a valid one
// in SelectServerCertificate.
ValidityFacts Validity(X509* certificate, int64_t now)
{
    ValidityFacts facts = {0, 0, 0, false};
    int a = Asn1TimeToUnixSeconds(X509_get0_notBefore(certificate), &facts.from);
    int b = Asn1TimeToUnixSeconds(X509_get0_notAfter(certificate), &facts.to);
    facts.readable = a && b;
    if (!a) facts.from = 0;
    if (!b) facts.to = 0;
    facts.validNow = facts.readable && facts.from <= now && now <= facts.to;
    return facts;
}

// Compares the certificate's public key with the given key. A mismatch is an ordinary answer here
// but leaves an entry in OpenSSL's error queue, which has to go before a later TlsReason could
// report it as the cause of something else.
bool Matches(X509* certificate, EVP_PKEY* key)
{
    int ok = X509_check_private_key(certificate, key) == 1;
    ERR_clear_error();
    return ok;
}

// Rotates the newest warning to the top and keeps the order of the others: a, b, c becomes c, a,
// b. The ranges overlap, so memmove is required.
void MoveWarningToFront(CertificateReport* report)
{
    int n = report->warningCount;
    if (n <= 1) return;
    char last[512];
    memcpy(last, report->warnings[n - 1], sizeof last);
    memmove(report->warnings[1], report->warnings[0], (size_t)(n - 1) * sizeof report->warnings[0]);
    memcpy(report->warnings[0], last, sizeof last);
}

// Lists the DNS and IP entries of the subject alternative name extension; other kinds are passed
// over and not counted. Without the extension names is null, the loop does not run and the free
// accepts null. Entries beyond HV_REPORT_MAX_NAMES are only counted, and the summary adds them to
// its "+N more".
void ReportNames(X509* certificate, CertificateReport* report)
{
    GENERAL_NAMES* names =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        char text[256];
        if (name->type == GEN_DNS) {
            char dns[250];
            const ASN1_IA5STRING* s = name->d.dNSName;
            // The ASN.1 string carries its own length and need not end in NUL, so the length is
            // passed along. At most 249 characters plus "DNS:" fit into text.
            CopyPrintableText(dns, sizeof dns, reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                              ASN1_STRING_length(s));
            FormatTextTerminated(text, sizeof text, "DNS:%s", dns);
        } else if (name->type == GEN_IPADD) {
            const unsigned char* ip = ASN1_STRING_get0_data(name->d.iPAddress);
            int length = ASN1_STRING_length(name->d.iPAddress);
            if (length == 4) {
                FormatTextTerminated(text, sizeof text, "IP:%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
            } else if (length == 16) {
                unsigned g[8];
                // Joins byte pairs in network order into eight groups. Zero runs are not
                // shortened, so the loopback address reads 0:0:0:0:0:0:0:1.
                for (int k = 0; k < 8; ++k) g[k] = (unsigned)(ip[2 * k] << 8 | ip[2 * k + 1]);
                FormatTextTerminated(text, sizeof text, "IP:%x:%x:%x:%x:%x:%x:%x:%x", g[0], g[1], g[2], g[3], g[4],
                                     g[5], g[6], g[7]);
            } else {
                continue;
            }
        } else {
            continue;
        }
        // The copy takes the full 256 bytes of text, so a row of report->names must be at least
        // that wide.
        if (report->nameCount < HV_REPORT_MAX_NAMES)
            memcpy(report->names[report->nameCount++], text, sizeof text);
        else
            ++report->moreNames;
    }
    GENERAL_NAMES_free(names);
    ERR_clear_error();
}

// Fills in key type, size and curve. AddWarnings compares these texts literally ("RSA", "DSA",
// "explicit curve"), so a changed wording here must be changed there too. For a key that is not EC
// the curve stays empty, and that emptiness is what switches the curve warnings off.
void ReportKey(EVP_PKEY* key, CertificateReport* report)
{
    int id = EVP_PKEY_get_base_id(key);
    const char* type = id == EVP_PKEY_RSA || id == EVP_PKEY_RSA_PSS ? "RSA" : id == EVP_PKEY_EC ? "EC" : "DSA";
    FormatTextTerminated(report->keyType, sizeof report->keyType, "%s", type);
    report->keyBits = EVP_PKEY_get_bits(key);
    if (id == EVP_PKEY_EC) {
        char group[80] = {0};
        size_t length = 0;
        // A key whose curve is given by raw parameters may have no group name to return; the
        // fallback text then marks it for AddWarnings.
        if (EVP_PKEY_get_utf8_string_param(key, "group", group, sizeof group, &length) == 1 && group[0])
            FormatTextTerminated(report->curve, sizeof report->curve, "%s", group);
        else
            FormatTextTerminated(report->curve, sizeof report->curve, "%s", "explicit curve");
    }
    ERR_clear_error();
}

// Prefers OpenSSL's long name for the algorithm. An algorithm OpenSSL has no number for is written
// as its dotted object identifier, and without any algorithm object the field keeps the empty text
// it had.
void ReportSignature(X509* certificate, CertificateReport* report)
{
    const X509_ALGOR* algorithm = nullptr;
    X509_get0_signature(nullptr, &algorithm, certificate);
    const ASN1_OBJECT* object = nullptr;
    if (algorithm) X509_ALGOR_get0(&object, nullptr, nullptr, algorithm);
    int nid = object ? OBJ_obj2nid(object) : NID_undef;
    if (nid != NID_undef)
        FormatTextTerminated(report->signatureAlgorithm, sizeof report->signatureAlgorithm, "%s", OBJ_nid2ln(nid));
    else if (object)
        OBJ_obj2txt(report->signatureAlgorithm, sizeof report->signatureAlgorithm, object, 1);
}

// Copies the facts about the chosen certificate into the report. It must run before AddWarnings,
// which reads daysLeft, chainCount, the issuer, the key fields and the date texts from there. The
// chain must hold no more than HV_REPORT_MAX_CHAIN entries, as chainSubjects is filled without a
// check; SelectServerCertificate keeps to that.
void FillReport(X509* certificate, EVP_PKEY* key, STACK_OF(X509) * chain, int64_t now, CertificateReport* report)
{
    X509NameToText(X509_get_subject_name(certificate), report->subject, sizeof report->subject);
    X509NameToText(X509_get_issuer_name(certificate), report->issuer, sizeof report->issuer);
    ValidityFacts v = Validity(certificate, now);
    report->validFrom = v.from;
    report->validTo = v.to;
    FormatUtcTime(report->validFromText, v.from);
    FormatUtcTime(report->validToText, v.to);
    int64_t seconds = v.to - now;
    // Rounds down on both sides of zero, so an expired certificate never shows 0 days: 86399
    // seconds left give 0, one second past gives -1, and 86401 seconds past give -2.
    int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
    // Clamped before the cast, as the 64-bit day count must fit into int32_t.
    if (days > 2000000000) days = 2000000000;
    if (days < -2000000000) days = -2000000000;
    report->daysLeft = (int32_t)days;
    report->selfSigned = IsSelfSignedCertificate(certificate) ? 1 : 0;
    ReportNames(certificate, report);
    ReportKey(key, report);
    ReportSignature(certificate, report);
    report->chainCount = sk_X509_num(chain);
    for (int i = 0; i < report->chainCount; ++i)
        X509NameToText(X509_get_subject_name(sk_X509_value(chain, i)), report->chainSubjects[i],
                       sizeof report->chainSubjects[i]);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Twenty bytes become 40 lower-case hex digits. Each snprintf also writes a NUL that the next
    // one overwrites, so thumbprint needs 41 bytes.
    if (X509_digest(certificate, EVP_sha1(), digest, &length) == 1 && length == 20)
        for (unsigned i = 0; i < 20; ++i) snprintf(report->thumbprint + 2 * i, 3, "%02x", digest[i]);
    ERR_clear_error();
}

// Checks the chosen certificate for what browsers are likely to object to, then names what was
// left out. None of this stops the load. The report holds a limited number of warnings and drops
// later ones, so the order of the checks decides which survive.
void AddWarnings(X509* certificate, bool chainIncomplete, int fromStore, int matchingCount,
                 CertificateObjectSet* objects, int chosenKey, const char* label, const char* const* filePaths,
                 int unusedCount, int64_t now, CertificateReport* report)
{
    ValidityFacts v = Validity(certificate, now);
    // Unreadable dates are held as 0 and would otherwise be reported as an expiry in 1970.
    if (v.readable) {
        if (now > v.to)
            AddCertificateWarning(report, "the certificate expired on %s - browsers will refuse it",
                                  report->validToText);
        else if (report->daysLeft < 15)
            AddCertificateWarning(report, "the certificate expires in %d day(s) (%s) - renew it soon", report->daysLeft,
                                  report->validToText);
        if (now < v.from)
            AddCertificateWarning(report, "the certificate is not valid until %s - check the server clock",
                                  report->validFromText);
    }
    // Speaks up only when no intermediate was found at all and the root stores do not give the
    // issuer either. A certificate issued directly by a known root needs no intermediate, and a
    // chain that has one but stops short of its root is accepted quietly, as roots are not sent
    // anyway.
    if (chainIncomplete && report->chainCount == 0 && FindIssuerInRootStores(certificate) != 1) {
        char issuer[300];
        CopyPrintableText(issuer, sizeof issuer, report->issuer, -1);
        if (fromStore)
            AddCertificateWarning(report,
                                  "the issuer of \"%s\" was not found in the Windows certificate stores - browsers may "
                                  "report a missing intermediate certificate; install the intermediate certificate "
                                  "in LocalMachine\\CA (Intermediate Certification Authorities)",
                                  issuer);
        else
            AddCertificateWarning(report,
                                  "the issuer of \"%s\" was not found in the given files - browsers may report a "
                                  "missing intermediate certificate; add the intermediate (chain) file",
                                  issuer);
    }
    if (strcmp(report->keyType, "RSA") == 0 && report->keyBits < 2048)
        AddCertificateWarning(report, "the RSA key has only %d bits - use 2048 bits or more", report->keyBits);
    else if (strcmp(report->keyType, "DSA") == 0)
        AddCertificateWarning(report,
                              "a DSA certificate cannot be used by browsers - reissue it with an RSA or ECDSA key");
    else if (report->curve[0] && strcmp(report->curve, "prime256v1") != 0 && strcmp(report->curve, "secp384r1") != 0) {
        if (strcmp(report->curve, "explicit curve") == 0)
            AddCertificateWarning(report, "browsers refuse an ECDSA certificate with explicit curve parameters - "
                                          "reissue it on P-256 or P-384");
        else
            AddCertificateWarning(
                report, "browsers may refuse an ECDSA certificate on %s - reissue it on P-256 or P-384", report->curve);
    }
    int digestNid = NID_undef, keyNid = NID_undef;
    // Splits the combined signature algorithm into digest and key type; an algorithm OpenSSL
    // cannot split is passed over without a warning.
    if (OBJ_find_sigid_algs(X509_get_signature_nid(certificate), &digestNid, &keyNid)) {
        if (digestNid == NID_md5 || digestNid == NID_md5_sha1)
            AddCertificateWarning(report, "the certificate is signed with MD5 - browsers refuse it; reissue it with "
                                          "SHA-256");
        else if (digestNid == NID_sha1)
            AddCertificateWarning(report, "the certificate is signed with SHA-1 - browsers refuse it; reissue it with "
                                          "SHA-256");
    }
    // The flags tell whether each extension is present. An absent one restricts nothing, so usage
    // bits are examined only when the certificate really carries the extension.
    uint32_t flags = X509_get_extension_flags(certificate);
    if ((flags & EXFLAG_XKUSAGE) && !(X509_get_extended_key_usage(certificate) & (XKU_SSL_SERVER | XKU_ANYEKU)))
        AddCertificateWarning(report,
                              "the certificate is not valid for TLS server authentication (extended key usage)");
    if ((flags & EXFLAG_KUSAGE) && !(X509_get_key_usage(certificate) & KU_DIGITAL_SIGNATURE))
        AddCertificateWarning(report, "the certificate is not valid for TLS server signatures (key usage without "
                                      "digitalSignature) - browsers may refuse it; reissue it with digitalSignature");
    // matchingCount includes the chosen certificate, so three matches are reported as two others.
    if (matchingCount > 1)
        AddCertificateWarning(report, "%d other certificate(s) for the same key were ignored", matchingCount - 1);
    // Names the places the surplus keys came from, each place once however many keys it gave.
    // Sources 0 to 2 index filePaths; source 3, an unset path or a store load (where filePaths is
    // null) falls back to the label.
    if (objects->keyCount > 1) {
        char list[1024];
        FixedText text = {list, sizeof list, 0};
        list[0] = 0;
        bool seen[4] = {false, false, false, false};
        for (int i = 0; i < objects->keyCount; ++i) {
            if (i == chosenKey) continue;
            int source = objects->keySources[i];
            if (source < 0 || source > 3 || seen[source]) continue;
            seen[source] = true;
            char name[512];
            if (source < 3 && filePaths && PathSet(filePaths[source]))
                CopyPrintableText(name, sizeof name, filePaths[source], -1);
            else
                FormatTextTerminated(name, sizeof name, "%s", label);
            text.AppendFormat("%s%s", text.length ? ", " : "", name);
        }
        AddCertificateWarning(report, "%d other private key(s) in %s belong to no certificate and were ignored",
                              objects->keyCount - 1, list);
    }
    if (unusedCount > 0)
        AddCertificateWarning(report,
                              "%d certificate(s) in the given files are not part of this certificate's chain and are "
                              "not sent",
                              unusedCount);
}

}  // namespace

// Formats into the next free row and cuts text that is too long for it. When the report is full or
// null the warning is dropped without notice.
void AddCertificateWarning(CertificateReport* report, const char* format, ...)
{
    if (!report || report->warningCount >= HV_REPORT_MAX_WARNINGS) return;
    va_list args;
    va_start(args, format);
    vsnprintf(report->warnings[report->warningCount], sizeof report->warnings[0], format, args);
    va_end(args);
    ++report->warningCount;
}

// Chooses one key, its best certificate and the chain above it. Returns 1 on success and 0 with
// error filled in, the reverse of LoadCertificateMaterial. On failure the set still owns
// everything; on success the chosen objects belong to loaded.
int SelectServerCertificate(CertificateObjectSet* objects, const char* label, const char* keyOrigin,
                            const char* const* filePaths, int fromStore, CertificateReport* report,
                            LoadedCertificate* loaded, char error[HV_CERT_MESSAGE_BYTES])
{
    if (objects->keyCount == 0) {
        FormatTextTerminated(error, HV_CERT_MESSAGE_BYTES, "no private key was found in %s", label);
        return 0;
    }
    if (objects->tooManyKeys) {
        FormatTextTerminated(error, HV_CERT_MESSAGE_BYTES,
                             "more than one private key was found in %s - keep only the server's key", label);
        return 0;
    }
    STACK_OF(X509)* certificates = objects->certificates;
    int count = sk_X509_num(certificates);
    int chosenKey = 0;
    // With several keys, exactly one may have a certificate. Keys are counted, not certificates,
    // hence the break after the first match: key A with two certificates and key B with none give
    // matchingKeys 1 and choose A. A single key skips this round, and a mismatch is reported
    // further down together with its origin.
    if (objects->keyCount > 1) {
        int matchingKeys = 0;
        chosenKey = -1;
        for (int k = 0; k < objects->keyCount; ++k) {
            for (int i = 0; i < count; ++i) {
                X509* c = sk_X509_value(certificates, i);
                if (c && Matches(c, objects->keys[k])) {
                    if (matchingKeys++ == 0) chosenKey = k;
                    break;
                }
            }
        }
        if (matchingKeys == 0) {
            FormatTextTerminated(error, HV_CERT_MESSAGE_BYTES,
                                 "no certificate in %s belongs to any of the %d private keys found there", label,
                                 objects->keyCount);
            return 0;
        }
        if (matchingKeys > 1) {
            FormatTextTerminated(error, HV_CERT_MESSAGE_BYTES,
                                 "more than one private key was found in %s - keep only the server's key", label);
            return 0;
        }
    }
    EVP_PKEY* key = objects->keys[chosenKey];
    int64_t now = (int64_t)time(nullptr);

    /* Matching certificates: a valid one beats an invalid one, then the later expiry. */
    char* used = static_cast<char*>(calloc((size_t)count + 1, 1));
    // The extra byte keeps the size above zero; calloc of nothing may return null, which would be
    // mistaken here for a lack of memory.
    if (!used) {
        FormatTextTerminated(error, HV_CERT_MESSAGE_BYTES, "the certificate could not be loaded (out of memory)");
        return 0;
    }
    int chosen = -1, matchingCount = 0;
    for (int i = 0; i < count; ++i) {
        X509* c = sk_X509_value(certificates, i);
        if (!c || !Matches(c, key)) continue;
        used[i] = 1; /* never a chain candidate */
        ++matchingCount;
        if (chosen < 0) {
            chosen = i;
            continue;
        }
        ValidityFacts a = Validity(sk_X509_value(certificates, chosen), now), b = Validity(c, now);
        // On day 50, a certificate valid until day 200 beats one valid until day 100, but both
        // beat one that runs from day 150 to day 300. With equal validity and expiry, the one
        // found first stays.
        if ((b.validNow && !a.validNow) || (b.validNow == a.validNow && b.to > a.to)) chosen = i;
    }
    if (chosen < 0) {
        free(used);
        FormatTextTerminated(error, HV_CERT_MESSAGE_BYTES, "no certificate in %s belongs to the private key from %s",
                             label, keyOrigin);
        return 0;
    }
    X509* certificate = sk_X509_value(certificates, chosen);

    /* Chain: the best issuer among the unused certificates, step by step. */
    int chainIndex[HV_REPORT_MAX_CHAIN];
    int chainLength = 0;
    bool incomplete = false;
    // A self-signed certificate has no issuer to look for: its chain stays empty and does not
    // count as incomplete.
    if (!IsSelfSignedCertificate(certificate)) {
        X509* current = certificate;
        for (;;) {
            int best = -1, bestScore = -1;
            int64_t bestTo = 0;
            for (int i = 0; i < count; ++i) {
                X509* c = sk_X509_value(certificates, i);
                if (!c || used[i] || X509_check_issued(c, current) != X509_V_OK) continue;
                ValidityFacts v = Validity(c, now);
                // Validity weighs more than being a root: valid root 3, valid intermediate 2,
                // invalid root 1, invalid intermediate 0. Equal scores go to the later expiry.
                // Starting bestScore at -1 lets even a candidate with score 0 win when it is the
                // only one.
                int score = (IsSelfSignedCertificate(c) ? 1 : 0) + (v.validNow ? 2 : 0);
                if (score > bestScore || (score == bestScore && v.to > bestTo)) {
                    best = i;
                    bestScore = score;
                    bestTo = v.to;
                }
            }
            ERR_clear_error();
            if (best < 0) {
                incomplete = true;
                break;
            }
            // Each round uses up one certificate, so the loop ends even when certificates have
            // issued each other.
            used[best] = 1;
            X509* winner = sk_X509_value(certificates, best);
            // A self-signed winner closes the chain without being added, since clients rely on
            // their own copy of the root. It is already marked used and so is not reported as
            // unused. For server, intermediate and root, the first round stores the intermediate,
            // the second finds the root and stops, and chainLength is 1.
            if (IsSelfSignedCertificate(winner) || chainLength == HV_REPORT_MAX_CHAIN) break;
            chainIndex[chainLength++] = best;
            current = winner;
        }
    }
    int unused = 0;
    for (int i = 0; i < count; ++i)
        if (sk_X509_value(certificates, i) && !used[i]) ++unused;
    free(used);

    // Until the hand-over at the end this stack only borrows its certificates from the set, so the
    // failure path below frees the stack alone and not its elements.
    STACK_OF(X509)* chain = sk_X509_new_null();
    if (!chain) {
        FormatTextTerminated(error, HV_CERT_MESSAGE_BYTES, "the certificate could not be loaded (out of memory)");
        return 0;
    }
    for (int i = 0; i < chainLength; ++i) {
        if (!sk_X509_push(chain, sk_X509_value(certificates, chainIndex[i]))) {
            sk_X509_free(chain);
            FormatTextTerminated(error, HV_CERT_MESSAGE_BYTES, "the certificate could not be loaded (out of memory)");
            return 0;
        }
    }
    FillReport(certificate, key, chain, now, report);
    AddWarnings(certificate, incomplete, fromStore, matchingCount, objects, chosenKey, label, filePaths, unused, now,
                report);

    /* The chosen objects leave the set, which frees the rest. */
    for (int i = 0; i < chainLength; ++i) sk_X509_set(certificates, chainIndex[i], nullptr);
    // Slots are set to null rather than deleted, so the indexes of the others stay valid. Left in
    // place, the objects would be freed once by the set and again by FreeLoadedCertificate.
    // Nothing can fail from here on, so ownership moves as a whole.
    sk_X509_set(certificates, chosen, nullptr);
    objects->keys[chosenKey] = nullptr;
    loaded->certificate = certificate;
    loaded->privateKey = key;
    loaded->chain = chain;
    return 1;
}

// Loads from the store (source 1) or from up to three files (source 0). Returns 0 on success and 1
// on failure with a message in error. Both loaded and report are overwritten, so anything loaded
// still owns must be freed before the call.
int LoadCertificateMaterial(const CertificateLoadRequest* request, LoadedCertificate* loaded, CertificateReport* report,
                            char error[HV_CERT_MESSAGE_BYTES])
{
    // error may be null only on this path; everything below writes to it without a check.
    if (!request || !loaded || !report) {
        if (error)
            FormatTextTerminated(error, HV_CERT_MESSAGE_BYTES, "%s",
                                 "the certificate could not be loaded (invalid arguments)");
        return 1;
    }
    memset(loaded, 0, sizeof *loaded);
    memset(report, 0, sizeof *report);
    error[0] = 0;
    EnsureOpenSslReady();
    ERR_clear_error();

    // The variables used after the done label are declared up here because C++ does not let a goto
    // jump over an initialization. result starts as failure, so an early goto needs to set only
    // the message.
    CertificateObjectSet objects;
    PassphraseForms* forms = static_cast<PassphraseForms*>(calloc(1, sizeof(PassphraseForms)));
    char* label = static_cast<char*>(calloc(1, 4 * HV_CERT_MESSAGE_BYTES));
    char* keyOrigin = static_cast<char*>(calloc(1, HV_CERT_MESSAGE_BYTES));
    char keyMessage[HV_CERT_MESSAGE_BYTES] = {0};
    int result = 1;
    const PassphraseForms* passphrase = nullptr;
    const char* paths[3] = {request->certificatePath, request->keyPath, request->chainPath};
    int chosen = 0;

    // The set is initialized first in this condition, so it is ready to be freed at done even when
    // one of the allocations failed.
    if (!InitCertificateObjectSet(&objects) || !forms || !label || !keyOrigin) {
        FormatTextTerminated(error, HV_CERT_MESSAGE_BYTES, "%s", "the certificate could not be loaded (out of memory)");
        goto done;
    }
    if (request->passphrase) {
        // A negative length means the passphrase ends in NUL; otherwise the given count is used. A
        // length of 1023 passes and 1024 is refused.
        size_t length = request->passphraseLength < 0 ? strlen(request->passphrase) : (size_t)request->passphraseLength;
        if (length > (size_t)kPassphraseLimit) {
            FormatTextTerminated(error, HV_CERT_MESSAGE_BYTES,
                                 "the password or passphrase is longer than %d characters", kPassphraseLimit);
            goto done;
        }
        BuildPassphraseForms(request->passphrase, length, forms);
        // Stays null when no passphrase was given, which keeps that case apart from an empty
        // passphrase.
        passphrase = forms;
    }

    if (request->source == 1) {
        if (!LoadCertificateFromWindowsStore(request->storeSetting, &objects, report, error, HV_CERT_MESSAGE_BYTES))
            goto done;
        char shown[256];
        CopyPrintableText(shown, sizeof shown, request->storeSetting, -1);
        FormatTextTerminated(label, 4 * HV_CERT_MESSAGE_BYTES, "the Windows certificate store (%s)", shown);
        FormatTextTerminated(keyOrigin, HV_CERT_MESSAGE_BYTES, "%s", label);
        chosen = SelectServerCertificate(&objects, label, keyOrigin, nullptr, 1, report, loaded, error);
    } else if (request->source == 0) {
        FixedText labelText = {label, 4 * HV_CERT_MESSAGE_BYTES, 0};
        FixedText sourceText = {report->source, sizeof report->source, 0};
        bool keyMissing = false;
        // Certificate, key and chain file are read in this order into the same set, so any object
        // may sit in any file, for example everything in one combined file.
        for (int role = 0; role < 3; ++role) {
            if (!PathSet(paths[role])) continue;
            bool repeat = false;
            for (int earlier = 0; earlier < role; ++earlier) {
                // A chain path equal to a missing key path is not treated as a repeat. It is read
                // in its own right, so that its failure is reported instead of the setting being
                // skipped silently.
                if (earlier == 1 && role == 2 && keyMissing) continue;
                if (PathSet(paths[earlier]) && SameFile(paths[earlier], paths[role])) repeat = true;
            }
            // Reading the same file twice would add its objects twice; with one file set as both
            // certificate and key, the key role is skipped.
            if (repeat) continue;
            char shown[HV_CERT_MESSAGE_BYTES];
            CopyPrintableText(shown, sizeof shown, paths[role], -1);
            labelText.AppendFormat("%s%s", labelText.length ? ", " : "", shown);

            char description[HV_CERT_DESCRIPTION_BYTES];
            char message[HV_CERT_MESSAGE_BYTES];
            int missing = 0;
            int keysBefore = objects.keyCount;
            if (ReadCertificateFile(paths[role], role, &objects, passphrase, description, sizeof description, message,
                                    sizeof message, &missing)) {
                sourceText.AppendFormat("%s%s: %s", sourceText.length ? "; " : "", kRoleNames[role], description);
                // Remembers the first file that yielded a key, for the message that no certificate
                // belongs to it.
                if (keysBefore == 0 && objects.keyCount > 0 && !keyOrigin[0])
                    FormatTextTerminated(keyOrigin, HV_CERT_MESSAGE_BYTES, "%s", shown);
                continue;
            }
            // A missing key file is not final, because the key may be in one of the other files.
            // The message is kept until the selection shows whether that was so. Any other failure
            // of the key file ends the load.
            if (role == 1 && missing) {
                keyMissing = true;
                FormatTextTerminated(keyMessage, sizeof keyMessage, "%s", message);
                continue;
            }
            // The joined form can arise only for the chain file, the one role read after the key
            // file.
            if (role == 1 || !keyMessage[0])
                FormatTextTerminated(error, HV_CERT_MESSAGE_BYTES, "%s", message);
            else
                FormatTextTerminated(error, HV_CERT_MESSAGE_BYTES, "%s; also %s", keyMessage, message);
            goto done;
        }
        if (labelText.length == 0) FormatTextTerminated(label, 4 * HV_CERT_MESSAGE_BYTES, "no certificate file is set");
        chosen = SelectServerCertificate(&objects, label, keyOrigin, paths, 0, report, loaded, error);
        // When the selection fails after a missing key file, that file is the likelier cause, so
        // its message replaces the one from the selection.
        if (!chosen && keyMessage[0]) FormatTextTerminated(error, HV_CERT_MESSAGE_BYTES, "%s", keyMessage);
        if (chosen && keyMessage[0]) {
            AddCertificateWarning(report,
                                  "%s - the key file was ignored and the private key in %s was used; clear the key "
                                  "file setting or point it at this certificate's key",
                                  keyMessage, keyOrigin[0] ? keyOrigin : "the other files");
            // The ignored key file is a mistake in the settings, so it is placed ahead of the
            // warnings about the certificate itself.
            MoveWarningToFront(report);
        }
    } else {
        FormatTextTerminated(error, HV_CERT_MESSAGE_BYTES,
                             "the certificate could not be loaded (unknown certificate source %d)", request->source);
        goto done;
    }
    result = chosen ? 0 : 1;

// Success and failure both pass through here. The chosen objects have already left the set, so
// freeing it drops only what was not selected.
done:
    FreeCertificateObjectSet(&objects);
    if (forms) {
        // The forms hold copies of the passphrase and must be wiped before their memory goes back
        // to the heap.
        WipePassphraseForms(forms);
        free(forms);
    }
    free(label);
    free(keyOrigin);
    // OPENSSL_cleanse is used because a plain memset of a buffer about to go out of scope may be
    // optimized away.
    OPENSSL_cleanse(keyMessage, sizeof keyMessage);
    ERR_clear_error();
    // Leaves loaded zeroed after a failure, so the caller never sees part of a certificate.
    if (result != 0) FreeLoadedCertificate(loaded);
    return result;
}

// Writes the report as one line into out, which must have room for HV_CERT_SUMMARY_BYTES, and
// returns the length of the text.
int FormatCertificateSummary(const CertificateReport* report, char out[HV_CERT_SUMMARY_BYTES])
{
    FixedText text = {out, HV_CERT_SUMMARY_BYTES, 0};
    out[0] = 0;
    text.AppendFormat("%s; issuer %s; valid %s to %s (%d days left); names ", report->subject, report->issuer,
                      report->validFromText, report->validToText, report->daysLeft);
    int shown = 0;
    if (report->nameCount == 0) text.AppendFormat("none");
    for (int i = 0; i < report->nameCount; ++i) {
        // The first name is shown however long the line already is; after that the limit is tested
        // before each further name, so the last one may run past it.
        if (i > 0 && text.length > kNamesShownLimit) break;
        text.AppendFormat("%s%s", i ? ", " : "", report->names[i]);
        ++shown;
    }
    // Adds the names held back here to those the report had no row for: 100 stored, 60 shown and 5
    // beyond the table give 45.
    int more = report->nameCount - shown + report->moreNames;
    if (more > 0) text.AppendFormat(" (+%d more)", more);
    text.AppendFormat("; key %s %d bits", report->keyType, report->keyBits);
    if (report->curve[0]) text.AppendFormat(" %s", report->curve);
    text.AppendFormat("; chain %d intermediate certificate(s)", report->chainCount);
    if (report->selfSigned) text.AppendFormat("; self-signed");
    text.AppendFormat("; from %s", report->source);
    return (int)text.length;
}

// Releases the contents but not the structure itself. Zeroing it afterwards makes a second call
// harmless, which LoadHttpsCertificate relies on after a failed load.
void FreeLoadedCertificate(LoadedCertificate* loaded)
{
    if (!loaded) return;
    sk_X509_pop_free(loaded->chain, X509_free);
    X509_free(loaded->certificate);
    EVP_PKEY_free(loaded->privateKey);
    memset(loaded, 0, sizeof *loaded);
}

namespace {

// Peeks at the oldest queued error without removing it, so it must run before the queue is
// cleared. InstallCertificateInTlsContext empties the queue at its start, which ties the reason to
// its own calls.
void TlsReason(char* out, size_t size)
{
    unsigned long code = ERR_peek_error();
    const char* reason = code ? ERR_reason_error_string(code) : nullptr;
    CopyPrintableText(out, size, reason ? reason : "unknown reason", -1);
}

}  // namespace

// Returns 0 on success and 1 with a message. The context takes its own references to certificate
// and key, so loaded keeps its ownership. After a failure the context may already hold some of the
// parts and should not be put to use.
int InstallCertificateInTlsContext(SSL_CTX* tlsContext, const LoadedCertificate* loaded,
                                   char error[HV_CERT_MESSAGE_BYTES])
{
    int result = 1;
    ERR_clear_error();
    char reason[256];
    if (!tlsContext || !loaded || !loaded->certificate || !loaded->privateKey) {
        FormatTextTerminated(error, HV_CERT_MESSAGE_BYTES, "%s", "no certificate is loaded");
    } else if (SSL_CTX_use_certificate(tlsContext, loaded->certificate) != 1) {
        TlsReason(reason, sizeof reason);
        FormatTextTerminated(error, HV_CERT_MESSAGE_BYTES, "the certificate was refused by the TLS library (%s)",
                             reason);
    } else if (SSL_CTX_use_PrivateKey(tlsContext, loaded->privateKey) != 1) {
        TlsReason(reason, sizeof reason);
        FormatTextTerminated(error, HV_CERT_MESSAGE_BYTES, "the private key was refused by the TLS library (%s)",
                             reason);
    } else if (SSL_CTX_check_private_key(tlsContext) != 1) {
        FormatTextTerminated(error, HV_CERT_MESSAGE_BYTES, "%s", "the certificate and the private key do not match");
    } else {
        result = 0;
        // Extra chain certificates add up in the context, so those of an earlier installation have
        // to go first.
        SSL_CTX_clear_extra_chain_certs(tlsContext);
        for (int i = 0; i < sk_X509_num(loaded->chain) && result == 0; ++i) {
            // SSL_CTX_add_extra_chain_cert takes ownership without adding a reference, so it gets
            // a copy and loaded keeps its own chain. If the call fails the copy is still ours to
            // free; X509_free accepts null when the copy itself failed.
            X509* copy = X509_dup(sk_X509_value(loaded->chain, i));
            if (!copy || SSL_CTX_add_extra_chain_cert(tlsContext, copy) != 1) {
                X509_free(copy);
                FormatTextTerminated(error, HV_CERT_MESSAGE_BYTES, "%s",
                                     "the intermediate certificates could not be added (out of memory)");
                result = 1;
            }
        }
        if (result == 0 && SSL_CTX_set_cipher_list(tlsContext, kServerCiphers) != 1) {
            FormatTextTerminated(error, HV_CERT_MESSAGE_BYTES, "%s", "the TLS library refused the cipher list");
            result = 1;
        }
        if (result == 0) {
            SSL_CTX_set_ecdh_auto(tlsContext, 1);
            // Server preference makes the order of kServerCiphers count. The protocol bits and the
            // minimum version below both hold the context to TLS 1.2 or later.
            SSL_CTX_set_options(tlsContext, SSL_OP_NO_SSLv2 | SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 |
                                                SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION);
            SSL_CTX_set_min_proto_version(tlsContext, TLS1_2_VERSION);
            SSL_CTX_set_session_id_context(tlsContext, reinterpret_cast<const unsigned char*>(kSessionIdContext),
                                           sizeof kSessionIdContext - 1);
        }
    }
    ERR_clear_error();
    return result;
}

// Loads the certificate and writes the outcome to the web server's log. Returns null on failure.
// Otherwise the caller owns the result and must pass it to FreeLoadedCertificate and then free the
// structure itself.
LoadedCertificate* LoadHttpsCertificate(const char* certificatePath, const char* keyPath, const char* chainPath,
                                        const char* passphrase, int passphraseLength, const char* storeSetting,
                                        WebServer* webServer)
{
    LoadedCertificate* loaded = static_cast<LoadedCertificate*>(calloc(1, sizeof(LoadedCertificate)));
    CertificateReport* report = static_cast<CertificateReport*>(calloc(1, sizeof(CertificateReport)));
    char* line = static_cast<char*>(malloc(HV_CERT_LINE_BYTES));
    if (!loaded || !report || !line) {
        LogWebEvent(webServer, kLogFail, "HTTPS certificate could not be loaded: out of memory");
        free(loaded);
        free(report);
        free(line);
        return nullptr;
    }
    CertificateLoadRequest request = {};
    // A store setting takes precedence and the file paths are then ignored. Without one, source
    // keeps the 0 of the empty initializer, which means files.
    if (PathSet(storeSetting)) {
        request.source = 1;
        request.storeSetting = storeSetting;
    } else {
        request.certificatePath = certificatePath;
        request.keyPath = keyPath;
        request.chainPath = chainPath;
    }
    request.passphrase = passphrase;
    request.passphraseLength = passphrase ? passphraseLength : 0;

    char error[HV_CERT_MESSAGE_BYTES];
    if (LoadCertificateMaterial(&request, loaded, report, error) == 0) {
        char summary[HV_CERT_SUMMARY_BYTES];
        FormatCertificateSummary(report, summary);
        FormatTextTerminated(line, HV_CERT_LINE_BYTES, "HTTPS certificate loaded: %s", summary);
        LogWebEvent(webServer, kLogNote, line);
        // One log line per warning, in report order, so a warning moved to the front is logged
        // first.
        for (int i = 0; i < report->warningCount; ++i) {
            FormatTextTerminated(line, HV_CERT_LINE_BYTES, "HTTPS certificate warning: %s", report->warnings[i]);
            LogWebEvent(webServer, kLogWarn, line);
        }
    } else {
        FormatTextTerminated(line, HV_CERT_LINE_BYTES, "HTTPS certificate could not be loaded: %s", error);
        LogWebEvent(webServer, kLogFail, line);
        // The contents were already released by the failed load; the structure allocated here
        // still has to be freed.
        FreeLoadedCertificate(loaded);
        free(loaded);
        loaded = nullptr;
    }
    free(report);
    free(line);
    return loaded;
}
