// hv_form_checks.cpp - shared checks of the public forms.
#include "portal/hv_form_checks.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <atomic>

#include "core/hv_log.h"
#include "core/hv_service_config.h"
#include "core/hv_text_buffer.h"
#include "web/hv_form_guard.h"
#include "web/hv_network_key.h"
#include "web/hv_web_request.h"

namespace {
// Minute of the last held-back line, shared by all callers of AllowPublicMail whatever mail they
// name.
std::atomic<int64_t> g_heldBackMinute{0};
}  // namespace

const char kControlCharacterMessage[] = "Remove the control characters from this field - they cannot be saved.";

int HoldsControlByte(const char* text, int32_t length, int multiLine)
{
    // A null text holds nothing and gives 0. "a", LF, "b" passes with multiLine and is refused
    // without it.
    for (int32_t i = 0; text && i < length; ++i) {
        unsigned char c = (unsigned char)text[i];
        if (multiLine && (c == '\t' || c == '\r' || c == '\n')) continue;
        if (c < 0x20 || c == 0x7f) return 1;
    }
    return 0;
}

int32_t CountUtf8Chars(const char* text, int32_t length)
{
    int32_t count = 0;
    // Bytes of the form 10xxxxxx continue a character and are skipped, so a two-byte "é" counts
    // once.
    for (int32_t i = 0; text && i < length; ++i)
        if (((unsigned char)text[i] & 0xc0) != 0x80) ++count;
    return count;
}

int32_t CharBoundaryLength(const char* text, int32_t length, int32_t maxBytes)
{
    if (length <= maxBytes) return length;
    // text[end] is the first byte dropped; if it continues a character, the cut falls inside that
    // character. For "aé" (3 bytes) cut to 2, byte 2 is a continuation, so end moves to 1 and "a"
    // remains.
    int32_t end = maxBytes;
    // Back to the start of the character the cut would split.
    while (end > 0 && ((unsigned char)text[end] & 0xc0) == 0x80) --end;
    return end;
}

void CutAtCharBoundary(TextBuffer* text, int32_t maxBytes)
{
    if (!text || !text->data || text->length <= maxBytes) return;
    text->length = CharBoundaryLength(text->data, text->length, maxBytes);
    text->data[text->length] = 0;
}

void NormalizeLineEnds(TextBuffer* text)
{
    if (!text || !text->data) return;
    // The write position never passes the read position, so the text can be rewritten in place.
    // "a", CR LF, CR, "b" becomes "a", LF, LF, "b".
    int32_t w = 0;
    for (int32_t r = 0; r < text->length; ++r) {
        char c = text->data[r];
        if (c == '\r') {
            if (r + 1 < text->length && text->data[r + 1] == '\n') ++r;
            c = '\n';
        }
        text->data[w++] = c;
    }
    text->length = w;
    text->data[w] = 0;
}

int IsFormNumber(const char* text)
{
    if (!text) return 0;
    const char* p = text;
    if (*p == '+' || *p == '-') ++p;
    int digits = 0, dots = 0;
    for (; *p; ++p) {
        if (*p >= '0' && *p <= '9')
            ++digits;
        else if (*p == '.' && ++dots <= 1)
            continue;
        else
            return 0;
    }
    return digits > 0;
}

void AddFormError(FormErrorList* list, const char* field, const char* label, const char* message)
{
    // message must not be null; field and label may be. Errors keep the order in which they are
    // added.
    FormError e;
    e.field = field ? field : "";
    if (label && *label) e.text = std::string(label) + ": ";
    e.text += message;
    list->push_back(e);
}

void AddTooLongError(FormErrorList* list, const char* field, const char* label, int limit)
{
    char message[64];
    snprintf(message, sizeof message, "Shorten this to %d characters or fewer.", limit);
    AddFormError(list, field, label, message);
}

const char* FindFormError(const FormErrorList* list, const char* field)
{
    if (!list || !field) return nullptr;
    for (const FormError& e : *list)
        if (e.field == field) return e.text.c_str();
    return nullptr;
}

const char* ClientNetworkKey(WebRequest* request, const ServiceConfig* config, char* key)
{
    const char* address = request ? request->RemoteAddress() : "";
    snprintf(key, 64, "%s", address ? address : "");
    // X-Forwarded-For is read only when the connection comes from the configured proxy, because
    // any client can send that header itself.
    if (!config || config->webformproxy.Length() == 0 || strcmp(config->webformproxy.CStr(), key) != 0) return key;
    const char* forwarded = request->GetHeader("X-Forwarded-For");
    if (!forwarded || !*forwarded) return key;
    const char* last = strrchr(forwarded, ',');
    const char* p = last ? last + 1 : forwarded;
    while (*p == ' ' || *p == '\t') ++p;
    char entry[64];
    size_t n = 0;
    // Copying stops at the first character that cannot belong to an address, or at 63, which
    // leaves room for the NUL in the 64-byte key. An entry with nothing usable keeps the
    // connection's address.
    while (n < 63 && p[n] && (strchr("0123456789abcdefABCDEF.:%", p[n]))) {
        entry[n] = p[n];
        ++n;
    }
    entry[n] = 0;
    if (n > 0) memcpy(key, entry, n + 1);
    return key;
}

int AllowPublicMail(WebRequest* request, const ServiceConfig* config, const char* recipient, const char* what)
{
    char key[64];
    // This call also fills key, which the held-back line below reads again.
    if (CountPublicMail(ClientNetworkKey(request, config, key), recipient)) return 1;
    int64_t minute = (int64_t)time(nullptr) / 60;
    // Of several threads in one minute, the exchange shows an older value to a single one, which
    // writes the line.
    if (g_heldBackMinute.exchange(minute) == minute) return 0;
    char network[HV_NETWORK_KEY_MAX + 1];
    PublicMailNetworkKey(key, network);
    char line[256];
    snprintf(line, sizeof line,
             "Portal: %s was not sent - more than six mails in ten minutes for the visitor's network (%s) or for "
             "the recipient",
             what, network);
    if (ServiceLog* log = GetInstalledServiceLog())
        log->Write(line, kLogWarn);
    else
        WriteLogSinkLine(line);
    return 0;
}
