// hv_ai_hook_call.cpp - provider request bodies and headers, answer reading and
// the HTTP hook call. An opened key lives only in the opened copy and the
// header buffer, each reserved before the key goes in and wiped before free.
#include "outbound/hv_ai_hook_call.h"

#include <stdio.h>
#include <string.h>

#include "core/hv_json_text.h"
#include "core/hv_sealing.h"
#include "core/hv_text_buffer.h"
#include "db/hv_row_types.h"
#include "outbound/hv_http_post.h"

// Sends a prompt to an HTTP hook and turns the answer into text or a message for the agent.
// CallHookEndpoint lets BuildProviderRequest write the body and header lines, posts them once,
// wipes the headers and hands status and answer to ParseProviderResponse. The provider type
// selects both the request format and the way the answer is read, so the two must be changed
// together.
const char kHookCredentialsNotOpened[] = "The AI connection's credentials could not be opened - nothing was sent.";

namespace {

void SetMessage(TextBuffer* message, const char* text)
{
    if (message) message->Assign(text, static_cast<int32_t>(strlen(text)));
}

// A line break in a credential would end its header line and start another one.
bool HoldsLineBreakOrNul(const TextBuffer& t)
{
    return memchr(t.CStr(), '\r', static_cast<size_t>(t.Length())) ||
           memchr(t.CStr(), '\n', static_cast<size_t>(t.Length())) ||
           memchr(t.CStr(), 0, static_cast<size_t>(t.Length()));
}

// A header line is "Name: value": a token name, a colon, then anything.
bool IsHeaderLine(const TextBuffer& t)
{
    const char* s = t.CStr();
    int32_t i = 0;
    while (i < t.Length() && s[i] != ':') {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // The range test comes first for a reason: strchr would also find a NUL, as it matches the
        // terminator of the list.
        if (c <= 0x20 || c >= 0x7f || strchr("()<>@,;\\\"/[]?={}", c)) return false;
        i++;
    }
    return i > 0 && i < t.Length();
}

// Opens a sealed credential into out. An empty stored value opens to empty.
// false: it did not open, or the plain text would break the request head.
bool OpenCredential(const TextBuffer& sealed, TextBuffer* out)
{
    out->Free();
    if (sealed.Length() == 0) return true;
    // Opening happens in place on a copy, so the hook row keeps its sealed value. After a failure
    // out may still hold secret text, and the caller has to wipe it in either case.
    out->Assign(sealed.CStr(), sealed.Length());
    if (out->Failed() || OpenSealedSecret(out) != 0) return false;
    return !HoldsLineBreakOrNul(*out);
}

void AppendJsonMember(TextBuffer* body, const char* name, const char* value, int32_t length, bool comma)
{
    // The name is written unescaped and must be a plain literal; the value is escaped.
    if (comma) body->AppendChar(',');
    body->AppendChar('"');
    body->AppendCStr(name);
    body->AppendCStr("\":\"");
    JsonEscapeAppend(body, value, length);
    body->AppendChar('"');
}

void AppendMessage(TextBuffer* body, const char* role, const char* content, int32_t length)
{
    body->AppendCStr("{\"role\":\"");
    body->AppendCStr(role);
    body->AppendCStr("\",\"content\":\"");
    JsonEscapeAppend(body, content, length);
    body->AppendCStr("\"}");
}

}  // namespace

const char* DefaultProviderModel(int32_t providertype)
{
    switch (providertype) {
    case 1: return "claude-sonnet-5";
    case 2: return "gpt-4o";
    case 3: return "grok-2-latest";
    default: return "";
    }
}

int BuildProviderRequest(const AIHookRow* hook, const TextBuffer* prompt, TextBuffer* body, const char** contentType,
                         TextBuffer* headerLines, int32_t maxTokens, TextBuffer* message)
{
    // Header lines left from an earlier use may hold a key, so they are wiped rather than just
    // emptied.
    WipeSecretText(headerLines);
    body->Free();
    const char* promptText = prompt ? prompt->CStr() : "";
    int32_t promptLength = prompt ? prompt->Length() : 0;
    // Without a provider the prompt itself is the body, and the stored credential must be a
    // complete "Name: value" line.
    if (hook->hooktype != 1 || hook->providertype == 0) {
        *contentType = "text/plain; charset=utf-8";
        body->Assign(promptText, promptLength);
        if (hook->authheader.Length() == 0) return 0;
        TextBuffer line{};
        bool ok = OpenCredential(hook->authheader, &line) && IsHeaderLine(line);
        if (ok) {
            // Reserves the line plus its CR and LF up front, so that the buffer need not grow and
            // leave a copy of the secret in freed memory.
            headerLines->Reserve(line.Length() + 2);
            headerLines->Append(line.CStr(), line.Length());
            headerLines->AppendCStr("\r\n");
        }
        WipeSecretText(&line);
        if (!ok) {
            body->Free();
            SetMessage(message, kHookCredentialsNotOpened);
            return 1;
        }
        return 0;
    }
    *contentType = "application/json";
    TextBuffer key{};
    if (!OpenCredential(hook->apikey, &key)) {
        WipeSecretText(&key);
        SetMessage(message, kHookCredentialsNotOpened);
        return 1;
    }
    // The fixed text around the key is 44 characters for type 1 and 24 for the others, so 64
    // leaves room. Longer header text needs a larger reserve for the same reason as above.
    headerLines->Reserve(key.Length() + 64);
    int32_t type = hook->providertype;
    const char* model = hook->model.Length() > 0 ? hook->model.CStr() : DefaultProviderModel(type);
    int32_t modelLength = hook->model.Length() > 0 ? hook->model.Length() : static_cast<int32_t>(strlen(model));
    char tokens[32];
    // Starts with a comma because it follows the model member directly. A maxTokens of 0, as
    // CallHookEndpoint passes, becomes 1024.
    snprintf(tokens, sizeof tokens, ",\"max_tokens\":%d", maxTokens > 0 ? maxTokens : 1024);
    const TextBuffer& instructions = hook->instructions;
    body->AppendChar('{');
    AppendJsonMember(body, "model", model, modelLength, false);
    body->AppendCStr(tokens);
    // Type 1 takes the instructions as a top-level "system" member, while the other types take
    // them as a first message with the role "system". Empty instructions are left out in both.
    if (type == 1) {
        if (instructions.Length() > 0)
            AppendJsonMember(body, "system", instructions.CStr(), instructions.Length(), true);
        body->AppendCStr(",\"messages\":[");
        AppendMessage(body, "user", promptText, promptLength);
        body->AppendCStr("]}");
        headerLines->AppendCStr("x-api-key: ");
        headerLines->Append(key.CStr(), key.Length());
        headerLines->AppendCStr("\r\nanthropic-version: 2023-06-01\r\n");
    } else {
        body->AppendCStr(",\"messages\":[");
        if (instructions.Length() > 0) {
            AppendMessage(body, "system", instructions.CStr(), instructions.Length());
            body->AppendChar(',');
        }
        AppendMessage(body, "user", promptText, promptLength);
        body->AppendCStr("]}");
        headerLines->AppendCStr("Authorization: Bearer ");
        headerLines->Append(key.CStr(), key.Length());
        headerLines->AppendCStr("\r\n");
    }
    WipeSecretText(&key);
    return 0;
}

int ParseProviderResponse(int32_t providertype, int32_t status, TextBuffer* answer, TextBuffer* message)
{
    char text[96];
    // Without a provider the answer is already the text and stays untouched; a status other than
    // 200 is a failure.
    if (providertype == 0) {
        if (status == 200) return 1;
        snprintf(text, sizeof text, "The hook endpoint answered with status %d.", status);
        SetMessage(message, text);
        return 0;
    }
    const char* all = answer->CStr();
    if (status == 200) {
        // The search for the text starts at this marker, so members of the same name earlier in
        // the answer are passed over.
        const char* at = strstr(all, providertype == 1 ? "\"content\"" : "\"message\"");
        TextBuffer found{};
        if (at && JsonGetString(at, providertype == 1 ? "text" : "content", &found) == 1 && !found.Failed()) {
            // The text is first copied to found, because at points into the answer that is being
            // replaced.
            answer->Assign(found.CStr(), found.Length());
            found.Release();
            return 1;
        }
        found.Release();
        SetMessage(message, "The AI provider response could not be understood.");
        return 0;
    }
    // The provider's own error message is preferred; if it is missing or empty, the status number
    // is reported.
    const char* at = strstr(all, "\"error\"");
    TextBuffer found{};
    if (at && JsonGetString(at, "message", &found) == 1 && found.Length() > 0) {
        TextBuffer out{};
        out.AppendCStr("The AI provider returned an error: ");
        out.Append(found.CStr(), found.Length());
        if (message) message->Assign(out.CStr(), out.Length());
        out.Release();
    } else {
        snprintf(text, sizeof text, "The AI provider answered with status %d.", status);
        SetMessage(message, text);
    }
    found.Release();
    return 0;
}

int CallHookEndpoint(const AIHookRow* hook, const TextBuffer* prompt, TextBuffer* answer, TextBuffer* message,
                     int32_t limitMs)
{
    TextBuffer body{}, headers{}, transport{};
    const char* contentType = nullptr;
    if (BuildProviderRequest(hook, prompt, &body, &contentType, &headers, 0, message) != 0) {
        WipeSecretText(&headers);
        body.Release();
        return 0;
    }
    int32_t status = 0;
    int posted =
        PostHttpOnce(hook->endpoint.CStr(), contentType, &headers, &body, limitMs < 1 ? kHookDefaultLimitMs : limitMs,
                     kHookAnswerLimit, &status, answer, &transport);
    // The key is no longer needed once the post returns, so it is wiped before the answer is
    // looked at.
    WipeSecretText(&headers);
    body.Release();
    int result;
    if (!posted) {
        const char* t = transport.CStr();
        // These strings must match the wording of PostHttpOnce exactly; any other text is reported
        // as a failed connection.
        SetMessage(message, strcmp(t, "not a valid http(s) url") == 0 ? "The hook endpoint is not a valid http(s) url."
                            : strcmp(t, "no answer in time") == 0     ? "The hook endpoint did not answer in time."
                                                                      : "Could not connect to the hook endpoint.");
        result = 0;
    } else {
        result = ParseProviderResponse(hook->providertype, status, answer, message);
    }
    transport.Release();
    return result;
}
