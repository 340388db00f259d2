/*
 * hv_form_guard.h - the guard of the public request form: the signing key
 * (drawn once at start from the system random source; while it is not ready
 * every public form submission is refused), signed single-use form tokens with
 * an optional quiz answer bound in, and a per-network submission counter.
 *
 * A token is "<issue time hex>.<nonce: 32 hex>.<signature: 64 hex>", with
 * ".<quiz signature: 64 hex>" when the quiz is on; at most 224 characters. The
 * nonce table has 512 entries: fixed memory, nothing allocated per request.
 * When it is full the entry with the earliest expiry gives way, so a token
 * could be replayed after 512 newer tokens were used within its day; the
 * submission limit (6 per 10 minutes) keeps that out of one client's reach.
 *
 * Two count tables (web/hv_window_counts.h): the form submissions, per IPv4
 * address or IPv6 /64, and the mails that public pages send for visitors, per
 * network (IPv4 /24, IPv6 /64) and per recipient. Each holds 512 entries
 * while it has uncapped ones to give up, and grows to at most 8,192 while
 * every entry is capped: a capped count stays for its whole window.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

enum {
    HV_FORM_GUARD_KEY_BYTES = 32,
    HV_FORM_TOKEN_MAX = 224,
    HV_FORM_SIGNATURE_HEX = 64,
    HV_FORM_NONCE_HEX = 32,
    HV_FORM_GUARD_TABLE_ENTRIES = 512,
    /* A count table full of capped entries grows to this many (about 0.7 MB),
       and only then lets its oldest capped entry go. */
    HV_FORM_GUARD_COUNT_BOUND = 8192
};

/* Check results. */
enum {
    FORM_TOKEN_ACCEPTED = 0,
    FORM_TOKEN_REFUSED = 1,
    FORM_TOKEN_WRONG_ANSWER = 2
};

/* 1 when the key was drawn (and the ready flag set); 0 with the key zeroed. */
int InitFormGuardKey(void);
int FormGuardKeyReady(void);
/* The key, or none while it is not ready. */
const unsigned char* FormGuardKey(void);

/* The clock the guard reads (seconds since 1970); null restores the system clock. */
typedef int64_t (*FormGuardClock)(void);
void SetFormGuardClock(FormGuardClock clock);

/* 64 lower-case hex digits of HMAC-SHA256 over "<issue>.<nonce>.q1" (quiz on)
   or ".q0" into out (65 bytes). 1 done; 0 when the key is not ready or the
   text does not fit. */
int SignFormToken(const char* issueTimeHex, const char* nonceHex, int quizOn, char out[HV_FORM_SIGNATURE_HEX + 1]);
/* The same over "<nonce>.<answer>". */
int SignQuizAnswer(const char* nonceHex, int32_t answer, char out[HV_FORM_SIGNATURE_HEX + 1]);

/* A new token issued now, the quiz answer bound in when quizOn; an empty token
   (which every check refuses) when the key is not ready or no random bytes
   could be drawn, and then 0. out needs HV_FORM_TOKEN_MAX + 1 bytes. */
int MakeFormToken(int quizOn, int32_t answer, char* out, size_t size);

/* FORM_TOKEN_ACCEPTED once per token issued 4 to 86,400 seconds ago with a
   matching quiz flag (and answer); FORM_TOKEN_WRONG_ANSWER when only the quiz
   answer is wrong (the token is spent all the same); FORM_TOKEN_REFUSED otherwise. */
int CheckFormToken(const char* token, int quizOn, int32_t answer);

/* Counts one submission of the client address (an IPv6 one by its /64; other
   text cut to 63 characters; none counts as "?"). 1 allowed: at most six in a
   window of 600 seconds that begins with the first of them; 0 refused (and
   still counted). */
int CountNetworkSubmission(const char* networkKey);
/* Counts one mail that a public page sends for a visitor (a confirmation, a
   chat transcript, a requests link) in the same kind of window, against the
   visitor's network (IPv4 /24, IPv6 /64) and against the recipient address
   (folded to lower case, its local part counted up to its first "+"), in a
   table apart from the submissions. 1 when both
   stay within six; 0 when either is over. A network over its count adds
   nothing to the recipient's. */
int CountPublicMail(const char* networkKey, const char* recipient);
/* Entries in use in the public-mail table (publicMail 1) or the submission table. */
size_t FormGuardCountEntries(int publicMail);

/* "one" to "nine" for 1 to 9; "" otherwise. */
const char* QuizNumberWord(int n);
/* Two lower-case hex digits per byte and a NUL. */
void HexEncodeLower(const unsigned char* bytes, size_t count, char* out);
/* 1 when the text has minimum to maximum characters, all 0-9 or a-f; 0 for null. */
int IsLowerHexOfLength(const char* text, size_t minimum, size_t maximum);
/* 1 when the 64 bytes are equal; reads all of both without an early exit. */
int EqualConstantTime64(const void* a, const void* b);

/* Empties the tables (as a restart does). */
void ResetFormGuardTables(void);
