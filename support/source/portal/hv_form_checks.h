// hv_form_checks.h - the checks the public forms share: e-mail addresses
// (core/hv_email_address.h), control bytes, character counts and cuts, line ends, numbers, the ordered list of field
// errors, the network key the submission counter uses, and the count of the mails public pages send.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "core/hv_email_address.h"

struct WebRequest;
struct ServiceConfig;
struct TextBuffer;

// The text holds a NUL or another control byte (DEL included). multiLine lets
// tab, CR and LF through. Form values are stored with their length but read as
// C strings by the checks, so a NUL would hide what follows it from the check.
int HoldsControlByte(const char* text, int32_t length, int multiLine);
// The answer for a field refused by HoldsControlByte that has no message of its own.
extern const char kControlCharacterMessage[];

// UTF-8 characters of the text (bytes that do not begin a character are not counted).
int32_t CountUtf8Chars(const char* text, int32_t length);
// Cuts the text to at most maxBytes without splitting a character.
void CutAtCharBoundary(TextBuffer* text, int32_t maxBytes);
// The length a cut to maxBytes would keep.
int32_t CharBoundaryLength(const char* text, int32_t length, int32_t maxBytes);
// CR LF and a lone CR become LF, in place.
void NormalizeLineEnds(TextBuffer* text);
// An optional sign, digits with at most one ".", at least one digit.
int IsFormNumber(const char* text);

struct FormError {
    std::string field;  // the field id, or empty
    std::string text;   // plain text (escaped when shown)
};
typedef std::vector<FormError> FormErrorList;

// "Label: message" with a label, else the message alone.
void AddFormError(FormErrorList* list, const char* field, const char* label, const char* message);
// "Label: Shorten this to %d characters or fewer."
void AddTooLongError(FormErrorList* list, const char* field, const char* label, int limit);
// The text of the first error of the field, or null.
const char* FindFormError(const FormErrorList* list, const char* field);

// The client's address as the web server reports it; behind the configured
// proxy (webformproxy equal to that address) the last X-Forwarded-For entry.
// key needs 64 bytes. Returns key.
const char* ClientNetworkKey(WebRequest* request, const ServiceConfig* config, char* key);

// Counts a mail that a public page is about to send to the recipient for the
// request's visitor (against the visitor's network - an IPv4 /24 or IPv6 /64 -
// and against the recipient, web/hv_form_guard.h); 1 when it may go. Held
// back, it writes at most one WARN line a minute naming what (e.g. "a chat
// transcript").
int AllowPublicMail(WebRequest* request, const ServiceConfig* config, const char* recipient, const char* what);
