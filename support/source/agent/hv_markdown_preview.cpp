// hv_markdown_preview.cpp - page 47 and the "OMMD-ERR" answer.
// The page never changes stored data; its answers on the plain-composer form
// carry "OMMD-ERR" so the composer keeps its rich content and shows why.
#include "agent/hv_markdown_preview.h"

#include <civetweb.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "agent/hv_agent_text.h"
#include "mail/hv_markdown.h"
#include "core/hv_text_buffer.h"
#include "db/hv_support_store.h"
#include "mail/hv_html_sanitizer.h"
#include "mail/hv_html_to_text.h"
#include "mail/hv_visible_text.h"
#include "store/hv_store_statements.h"
#include "web/hv_agent_session.h"
#include "web/hv_web_request.h"

namespace {

// Answers a posted composer body with a preview or a converted text. HandleMarkdownPreview picks
// the route from the form: without "bodyhtml" it renders "body" as markdown; with it, the rich
// HTML is sanitized first and then sent back as HTML, as text for "astext", or through
// AnswerPlainComposer for "asmd". The form has to be parsed before its fields are read. Failures
// on the "asmd" route go out through AnswerMarkdownStatus, so the caller can tell them from
// converted text, while the other routes send a fixed HTML fragment.
const char kExpired[] = "<p class=\"om-muted\">Session expired.</p>";
const char kInvalid[] = "<p class=\"om-muted\">Invalid request.</p>";
const char kNothing[] = "<p class=\"om-muted\">Nothing to preview yet.</p>";
const char kTooLong[] = "<p class=\"om-muted\">Too long to convert.</p>";
const char kFailed[] = "<p class=\"om-muted\">Could not convert - please try again.</p>";
const char kSwitchTooLong[] = "The reply is too long to switch formatting - shorten it first.";
const char kSwitchFailed[] = "Formatting could not be switched - please try again.";
const char kSwitchLossy[] = "Formatting could not be switched - this reply holds content the plain box cannot keep.";

// The length excludes the terminating zero, which is why callers with a fixed text pass sizeof
// minus 1.
void SendFixed(WebRequest* request, const char* body, size_t length, int status)
{
    if (status == 200)
        request->SendHtml(body, (int)length);
    else
        request->SendHtmlStatus(body, (int)length, status, nullptr);
}

void SendPlainText(WebRequest* request, const char* text, int32_t length)
{
    // When BeginAnswer refuses, nothing may be written to the connection, not even a header.
    if (!request->BeginAnswer(200)) return;
    mg_printf(request->connection,
              "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %d\r\n"
              "Cache-Control: no-cache, no-store, must-revalidate\r\nX-Content-Type-Options: nosniff\r\n\r\n",
              200, HttpStatusText(200), "text/plain; charset=utf-8", length);
    // The body has to be exactly as long as the Content-Length just sent; an empty text ends with
    // the headers.
    if (length > 0) mg_write(request->connection, text, (size_t)length);
}

bool FieldIsOne(const WebRequest* request, const char* name)
{
    // Only the exact value "1" counts: a missing field, an empty one or "01" reads as off.
    char value[4] = {0};
    return request->GetFormValue(name, value, sizeof value) == 0 && strcmp(value, "1") == 0;
}

// The plain-composer form: the rich body must become plain text without losing
// visible content.
void AnswerPlainComposer(WebRequest* request, const TextBuffer* html)
{
    ScopedTextBuffer text;
    int cut = 0;
    if (hvmail_html_to_text(text.get(), html->CStr(), html->Length(), 1, (int32_t)kMarkdownPreviewLimit, &cut) < 0)
        return AnswerMarkdownStatus(request, 500, kSwitchFailed);
    // Tested before the text is sent, or a shortened reply would replace the full one in the
    // composer.
    if (cut) return AnswerMarkdownStatus(request, 413, kSwitchTooLong);
    if (text.text.Length() > 0) return SendPlainText(request, text.CStr(), text.text.Length());
    if (html->Length() == 0) return SendPlainText(request, "", 0);
    // The first pass gave no text although there was HTML. The buffer is still empty, so this
    // second pass, with the fourth argument 0, starts clean; its result is only checked for
    // visible text and is never sent.
    if (hvmail_html_to_text(text.get(), html->CStr(), html->Length(), 0, (int32_t)kMarkdownPreviewLimit, nullptr) < 0)
        return AnswerMarkdownStatus(request, 500, kSwitchFailed);
    if (!HasVisibleText(text.CStr())) return SendPlainText(request, "", 0);
    // Reached only when the first pass found nothing to keep but the second shows visible content,
    // so switching would lose it.
    AnswerMarkdownStatus(request, 422, kSwitchLossy);
}

}  // namespace

void AnswerMarkdownStatus(WebRequest* request, int status, const char* message)
{
    // BeginAnswer comes last because it needs a valid request, and because nothing may follow it
    // but the answer itself.
    if (!request || !request->connection || !request->BeginAnswer(status)) return;
    std::string body = std::string("OMMD-ERR\n") + (message ? message : "");
    // The length counts the marker line too: the message "No" gives 9 + 2 = 11 bytes.
    mg_printf(request->connection,
              "HTTP/1.1 %d %s\r\nContent-Type: text/html\r\nContent-Length: %d\r\n"
              "Cache-Control: no-cache, no-store, must-revalidate\r\nX-Content-Type-Options: nosniff\r\n\r\n",
              status, HttpStatusText(status), (int)body.size());
    mg_write(request->connection, body.data(), body.size());
}

void HandleMarkdownPreview(uint32_t pageId, WebRequest* request)
{
    if (pageId != 47 || !request) return;
    // An expired session is answered with status 200 and a notice, so it shows up where the
    // preview would be.
    if (!request->context.session || !request->context.session->owner)
        return SendFixed(request, kExpired, sizeof kExpired - 1, 200);
    if (request->method != HV_WEB_METHOD_POST) return SendFixed(request, kInvalid, sizeof kInvalid - 1, 200);
    request->ParseForm();
    if (request->status != 0) return;  // the body was refused as too large
    ScopedTextBuffer out;
    // The presence of the field decides, not its content: an empty "bodyhtml" still takes the rich
    // route.
    if (!request->HasFormField("bodyhtml")) {
        ScopedTextBuffer body;
        request->GetFormText("body", body.get());
        // The plain preview runs on every keystroke: it stops at the reply limit.
        if (body.text.Length() > kMarkdownPreviewLimit) return SendFixed(request, kTooLong, sizeof kTooLong - 1, 413);
        RenderMarkdown(out.get(), body.CStr());
        // Checked before the length, so a failed build is not reported as nothing to preview.
        if (out.text.Failed()) return SendFixed(request, kFailed, sizeof kFailed - 1, 500);
        if (out.text.Length() == 0) return SendFixed(request, kNothing, sizeof kNothing - 1, 200);
        return SendFixed(request, out.CStr(), (size_t)out.text.Length(), 200);
    }
    // If both fields are set, "asmd" wins, because it is tested first at each step below.
    bool asText = FieldIsOne(request, "astext"), asMarkdown = FieldIsOne(request, "asmd");
    ScopedTextBuffer html;
    request->GetFormText("bodyhtml", html.get());
    // Refused before sanitizing, so an oversized body costs no conversion work; exactly 262144
    // still passes.
    if (html.text.Length() > kRichPreviewLimit) {
        if (asMarkdown) return AnswerMarkdownStatus(request, 413, kSwitchTooLong);
        return SendFixed(request, kTooLong, sizeof kTooLong - 1, 413);
    }
    hvmail_html_opts opts;
    hvmail_html_opts_init(&opts, asText || asMarkdown ? 5 : 4);
    // A form value that failed to load is caught first, so the sanitizer never works on an
    // incomplete body.
    if (html.text.Failed() || hvmail_sanitize_html(out.get(), html.CStr(), html.text.Length(), &opts, nullptr) < 0) {
        if (asMarkdown) return AnswerMarkdownStatus(request, 500, kSwitchFailed);
        return SendFixed(request, kFailed, sizeof kFailed - 1, 500);
    }
    if (asMarkdown) return AnswerPlainComposer(request, out.get());
    if (!asText) return SendFixed(request, out.CStr(), (size_t)out.text.Length(), 200);
    ScopedTextBuffer text;
    // A failed conversion drops what was written so far, so half a text is not passed off as the
    // whole.
    if (hvmail_html_to_text(text.get(), out.CStr(), out.text.Length(), 0, (int32_t)kMarkdownPreviewLimit, nullptr) < 0)
        text.text.Free();
    SendPlainText(request, text.CStr(), text.text.Length());
}
