/*
 * hv_form_guard.cpp - form signing key, form tokens, the submission counter
 * and the count of public mails. The key is written once before the web
 * server starts and only read after; the nonce and submission tables live
 * under the guard lock, the public-mail table under a lock of its own.
 */
#include "web/hv_form_guard.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <mutex>

#include "web/hv_network_key.h"
#include "web/hv_window_counts.h"

namespace {

enum {
    kMinAge = 4,
    kMaxAge = 86400,
    kWindow = 600,
    kAllowedPerWindow = 6,
    kNetworkKeyMax = 63
};

unsigned char g_formKey[HV_FORM_GUARD_KEY_BYTES];
std::atomic<int> g_formKeyReady{0};

int64_t SystemClock(void)
{
    return (int64_t)time(nullptr);
}
std::atomic<FormGuardClock> g_clock{SystemClock};

/* The nonce table: the scan under the lock touches only the 16-byte slots (the
   first 8 hex digits as a tag and the expiry; expiry 0 = free), the full nonce
   text only when a tag matches. */
struct NonceSlot {
    uint64_t tag;
    int64_t expiry;
};

/* The guard lock. The work under it is short (a scan of 8 KB of slots), so
   waiters spin briefly before sleeping: with dozens of worker threads that
   saves most of the sleeping and waking. */
struct GuardLock {
    pthread_mutex_t mutex;
    GuardLock()
    {
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
        pthread_mutex_init(&mutex, &attributes);
        pthread_mutexattr_destroy(&attributes);
    }
    void lock() { pthread_mutex_lock(&mutex); }
    void unlock() { pthread_mutex_unlock(&mutex); }
};
GuardLock g_guardLock;
NonceSlot g_nonceSlots[HV_FORM_GUARD_TABLE_ENTRIES];
char g_nonceTexts[HV_FORM_GUARD_TABLE_ENTRIES][HV_FORM_NONCE_HEX + 1];
WindowCountTable g_submissions(HV_FORM_GUARD_TABLE_ENTRIES, HV_FORM_GUARD_COUNT_BOUND, kAllowedPerWindow, kWindow);
/* The public mails: visitor networks and recipients, apart from the
   submissions so that neither kind of flood pushes the other's counts out. */
std::mutex g_publicMailLock;
WindowCountTable g_publicMail(HV_FORM_GUARD_TABLE_ENTRIES, HV_FORM_GUARD_COUNT_BOUND, kAllowedPerWindow, kWindow);

int64_t Now()
{
    return g_clock.load()();
}

/* HMAC-SHA256 keyed once at InitFormGuardKey; each signature works on a copy,
   which skips the algorithm fetch and the key set-up of a one-shot HMAC. The
   template is only read after the key is drawn. */
EVP_MAC_CTX* g_macTemplate = nullptr;

int BuildMacTemplate()
{
    EVP_MAC_CTX_free(g_macTemplate);
    g_macTemplate = nullptr;
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    EVP_MAC_free(mac);
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
    if (!ctx || EVP_MAC_init(ctx, g_formKey, sizeof g_formKey, params) != 1) {
        EVP_MAC_CTX_free(ctx);
        return 0;
    }
    g_macTemplate = ctx;
    return 1;
}

int SignText(const char* text, size_t length, char out[HV_FORM_SIGNATURE_HEX + 1])
{
    if (!g_formKeyReady.load() || !g_macTemplate) return 0;
    unsigned char mac[EVP_MAX_MD_SIZE];
    size_t macLength = 0;
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_dup(g_macTemplate);
    int ok = ctx && EVP_MAC_update(ctx, (const unsigned char*)text, length) == 1 &&
             EVP_MAC_final(ctx, mac, &macLength, sizeof mac) == 1 && macLength == 32;
    EVP_MAC_CTX_free(ctx);
    if (!ok) return 0;
    HexEncodeLower(mac, 32, out);
    OPENSSL_cleanse(mac, sizeof mac);
    return 1;
}

/* Copies [start, end) into out when it fits. */
int CopyPart(const char* start, const char* end, char* out, size_t size)
{
    size_t n = (size_t)(end - start);
    if (n >= size) return 0;
    memcpy(out, start, n);
    out[n] = 0;
    return 1;
}

/* 1 when the nonce is recorded now; 0 when it was used before. Caller holds the lock. */
int RecordNonce(const char* nonce, int64_t issue, int64_t now)
{
    uint64_t tag;
    memcpy(&tag, nonce, sizeof tag);
    int free = -1, earliest = -1;
    int64_t earliestExpiry = INT64_MAX;
    for (int i = 0; i < HV_FORM_GUARD_TABLE_ENTRIES; ++i) {
        NonceSlot& slot = g_nonceSlots[i];
        int64_t expiry = slot.expiry;
        if (expiry != 0 && expiry <= now) slot.expiry = expiry = 0;
        if (expiry == 0) {
            if (free < 0) free = i;
            continue;
        }
        if (slot.tag == tag && memcmp(g_nonceTexts[i], nonce, HV_FORM_NONCE_HEX) == 0) return 0;
        if (expiry < earliestExpiry) {
            earliestExpiry = expiry;
            earliest = i;
        }
    }
    int at = free >= 0 ? free : earliest;
    g_nonceSlots[at].tag = tag;
    g_nonceSlots[at].expiry = issue + kMaxAge;
    memcpy(g_nonceTexts[at], nonce, HV_FORM_NONCE_HEX + 1);
    return 1;
}

}  // namespace

int InitFormGuardKey(void)
{
    g_formKeyReady.store(0);
    if (RAND_priv_bytes(g_formKey, sizeof g_formKey) == 1 && BuildMacTemplate()) {
        g_formKeyReady.store(1);
        return 1;
    }
    OPENSSL_cleanse(g_formKey, sizeof g_formKey);
    g_formKeyReady.store(0);
    return 0;
}

int FormGuardKeyReady(void)
{
    return g_formKeyReady.load();
}

const unsigned char* FormGuardKey(void)
{
    return g_formKeyReady.load() ? g_formKey : nullptr;
}

void SetFormGuardClock(FormGuardClock clock)
{
    g_clock.store(clock ? clock : SystemClock);
}

void HexEncodeLower(const unsigned char* bytes, size_t count, char* out)
{
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < count; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 15];
    }
    out[2 * count] = 0;
}

int IsLowerHexOfLength(const char* text, size_t minimum, size_t maximum)
{
    if (!text) return 0;
    size_t n = 0;
    for (; text[n]; ++n) {
        char c = text[n];
        if (n >= maximum || !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return 0;
    }
    return n >= minimum;
}

int EqualConstantTime64(const void* a, const void* b)
{
    return CRYPTO_memcmp(a, b, 64) == 0;
}

const char* QuizNumberWord(int n)
{
    static const char* const words[] = {"one", "two", "three", "four", "five", "six", "seven", "eight", "nine"};
    return n >= 1 && n <= 9 ? words[n - 1] : "";
}

int SignFormToken(const char* issueTimeHex, const char* nonceHex, int quizOn, char out[HV_FORM_SIGNATURE_HEX + 1])
{
    char text[112];
    int n = snprintf(text, sizeof text, "%s.%s.%s", issueTimeHex, nonceHex, quizOn ? "q1" : "q0");
    if (n < 0 || (size_t)n >= sizeof text) return 0;
    return SignText(text, (size_t)n, out);
}

int SignQuizAnswer(const char* nonceHex, int32_t answer, char out[HV_FORM_SIGNATURE_HEX + 1])
{
    char text[64];
    int n = snprintf(text, sizeof text, "%s.%d", nonceHex, (int)answer);
    if (n < 0 || (size_t)n >= sizeof text) return 0;
    return SignText(text, (size_t)n, out);
}

int MakeFormToken(int quizOn, int32_t answer, char* out, size_t size)
{
    if (!out || size == 0) return 0;
    out[0] = 0;
    unsigned char nonceBytes[16];
    if (!g_formKeyReady.load() || RAND_bytes(nonceBytes, sizeof nonceBytes) != 1) return 0;
    char issue[17], nonce[HV_FORM_NONCE_HEX + 1], signature[HV_FORM_SIGNATURE_HEX + 1], quiz[HV_FORM_SIGNATURE_HEX + 1];
    snprintf(issue, sizeof issue, "%llx", (unsigned long long)Now());
    HexEncodeLower(nonceBytes, sizeof nonceBytes, nonce);
    if (!SignFormToken(issue, nonce, quizOn, signature)) return 0;
    int n;
    if (quizOn) {
        if (!SignQuizAnswer(nonce, answer, quiz)) return 0;
        n = snprintf(out, size, "%s.%s.%s.%s", issue, nonce, signature, quiz);
    } else {
        n = snprintf(out, size, "%s.%s.%s", issue, nonce, signature);
    }
    if (n < 0 || (size_t)n >= size) {
        out[0] = 0;
        return 0;
    }
    return 1;
}

int CheckFormToken(const char* token, int quizOn, int32_t answer)
{
    if (!g_formKeyReady.load() || !token) return FORM_TOKEN_REFUSED;
    size_t length = strnlen(token, HV_FORM_TOKEN_MAX + 1);
    if (length == 0 || length > HV_FORM_TOKEN_MAX) return FORM_TOKEN_REFUSED;
    const char* end = token + length;
    const char* dot1 = strchr(token, '.');
    const char* dot2 = dot1 ? strchr(dot1 + 1, '.') : nullptr;
    if (!dot2) return FORM_TOKEN_REFUSED;
    const char* dot3 = strchr(dot2 + 1, '.');
    if ((quizOn != 0) != (dot3 != nullptr)) return FORM_TOKEN_REFUSED;

    char issue[17], nonce[HV_FORM_NONCE_HEX + 1], signature[HV_FORM_SIGNATURE_HEX + 1],
        quizSignature[HV_FORM_SIGNATURE_HEX + 1];
    if (!CopyPart(token, dot1, issue, sizeof issue) || !CopyPart(dot1 + 1, dot2, nonce, sizeof nonce) ||
        !CopyPart(dot2 + 1, dot3 ? dot3 : end, signature, sizeof signature) ||
        (dot3 && !CopyPart(dot3 + 1, end, quizSignature, sizeof quizSignature)))
        return FORM_TOKEN_REFUSED;
    if (!IsLowerHexOfLength(issue, 1, 16) || !IsLowerHexOfLength(nonce, 32, 32) ||
        !IsLowerHexOfLength(signature, 64, 64) || (dot3 && !IsLowerHexOfLength(quizSignature, 64, 64)))
        return FORM_TOKEN_REFUSED;

    char expected[HV_FORM_SIGNATURE_HEX + 1];
    if (!SignFormToken(issue, nonce, quizOn, expected) || !EqualConstantTime64(expected, signature))
        return FORM_TOKEN_REFUSED;

    unsigned long long issueValue = strtoull(issue, nullptr, 16);
    int64_t now = Now();
    int64_t age = 0;
    if (issueValue > (unsigned long long)INT64_MAX - kMaxAge ||
        __builtin_sub_overflow(now, (int64_t)issueValue, &age) || age < kMinAge || age > kMaxAge)
        return FORM_TOKEN_REFUSED;

    /* The answer's signature is worked out before the lock, so the lock only
       covers the table. */
    int answerRight =
        !quizOn || (SignQuizAnswer(nonce, answer, expected) && EqualConstantTime64(expected, quizSignature));
    std::lock_guard<GuardLock> hold(g_guardLock);
    if (!RecordNonce(nonce, (int64_t)issueValue, now)) return FORM_TOKEN_REFUSED;
    /* A wrong answer still spends the token: it cannot be tried with another. */
    return answerRight ? FORM_TOKEN_ACCEPTED : FORM_TOKEN_WRONG_ANSWER;
}

namespace {

/* "to:" and the address folded to lower case, its local part only up to its
   first "+": most mail servers deliver "v+1@" and "v+2@" to the one mailbox of
   "v@", which must not get six mails for each. A longer key than the table
   keeps becomes "to:#" and the start of its SHA-256, so that two long
   addresses never share a count. */
void RecipientKeyOf(const char* recipient, char key[kNetworkKeyMax + 1])
{
    const char* text = recipient ? recipient : "";
    const char* at = strrchr(text, '@');
    const char* plus = strchr(text, '+');
    char folded[320];
    size_t n = 0;
    for (const char* p = text; *p && n < sizeof folded - 1; ++p) {
        if (at && plus && plus < at && p == plus) p = at;  // skip the "+..." of the local part
        folded[n++] = (char)((*p >= 'A' && *p <= 'Z') ? *p + 32 : *p);
    }
    folded[n] = 0;
    if (n + 3 <= kNetworkKeyMax) {
        memcpy(key, "to:", 3);
        memcpy(key + 3, folded, n + 1);
        return;
    }
    unsigned char digest[32];
    unsigned int digestLength = 0;
    char hex[65];
    if (EVP_Digest(folded, n, digest, &digestLength, EVP_sha256(), nullptr) != 1) memset(digest, 0, sizeof digest);
    HexEncodeLower(digest, sizeof digest, hex);
    snprintf(key, kNetworkKeyMax + 1, "to:#%.59s", hex);
}

}  // namespace

int CountNetworkSubmission(const char* networkKey)
{
    char key[kNetworkKeyMax + 1];
    SubmissionAddressKey(networkKey, key);
    int64_t now = Now();
    std::lock_guard<GuardLock> hold(g_guardLock);
    return g_submissions.Count(key, now) <= kAllowedPerWindow;
}

int CountPublicMail(const char* networkKey, const char* recipient)
{
    char network[kNetworkKeyMax + 1], to[kNetworkKeyMax + 1];
    PublicMailNetworkKey(networkKey, network);
    RecipientKeyOf(recipient, to);
    int64_t now = Now();
    std::lock_guard<std::mutex> hold(g_publicMailLock);
    if (g_publicMail.Count(network, now) > kAllowedPerWindow) return 0;
    return g_publicMail.Count(to, now) <= kAllowedPerWindow;
}

size_t FormGuardCountEntries(int publicMail)
{
    if (publicMail) {
        std::lock_guard<std::mutex> hold(g_publicMailLock);
        return g_publicMail.Size();
    }
    std::lock_guard<GuardLock> hold(g_guardLock);
    return g_submissions.Size();
}

void ResetFormGuardTables(void)
{
    {
        std::lock_guard<std::mutex> hold(g_publicMailLock);
        g_publicMail.Clear();
    }
    std::lock_guard<GuardLock> hold(g_guardLock);
    memset(g_nonceSlots, 0, sizeof g_nonceSlots);
    memset(g_nonceTexts, 0, sizeof g_nonceTexts);
    g_submissions.Clear();
}
