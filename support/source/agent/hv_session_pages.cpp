// hv_session_pages.cpp - sign-in, the agent shell, sign-out, session extension
// and the password change.
#include "agent/hv_session_pages.h"

#include <civetweb.h>
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <mutex>
#include <string>

#include <openssl/crypto.h>

#include "agent/hv_agent_gate.h"
#include "agent/hv_agent_signin.h"
#include "agent/hv_agent_text.h"
#include "agent/hv_request_origin.h"
#include "agent/hv_signin_attempts.h"
#include "core/hv_json_text.h"
#include "core/hv_service_config.h"
#include "core/hv_text_buffer.h"
#include "platform/hv_named_objects.h"
#include "web/hv_agent_session.h"
#include "web/hv_branding_values.h"
#include "web/hv_page_answers.h"
#include "web/hv_page_controllers.h"
#include "web/hv_page_dispatch.h"
#include "web/hv_session_store.h"
#include "web/hv_web_request.h"
#include "web/hv_web_resources.h"

namespace {

// Handles the pages that begin, show, prolong and end an agent's session, and the one that changes
// the password. Sign-in hands the browser a session id, in a cookie or in the answer's body; later
// requests arrive with a session in request->context.session, which the handlers use for names and
// flags. The lasting record sits in the owning controller's session tree, so extension and
// sign-out look it up by id and change it under owner->lock. Handlers answer through the request's
// send methods, except for sign-in success and sign-out, which write their own headers in order to
// set the cookie.
const char kCookieFlags[] = "; HttpOnly; SameSite=Strict; Path=/agent";
const char kPasswordChanged[] =
    "<div class=\"om-page om-pwpage\" data-pwchanged=\"1\"><div class=\"om-notice om-notice--ok\" "
    "data-omnotice>Your password has been changed.</div><div class=\"om-pwactions\"><button type=\"button\" "
    "class=\"om-btn om-btn--primary\" data-pwcontinue>Continue to the workspace</button></div></div>";

// Null when the request has no session, which callers use as the test for being signed in.
CWGUIModelViewControllerHV_Solver* OwnerOf(const WebRequest* request)
{
    AgentSession* session = request->context.session;
    return session ? session->owner : nullptr;
}

// The session's own controller comes first. Without a session the request's controller is used,
// and the cast gives null if it is of another type, so callers must be ready for null.
CWGUIModelViewControllerHV_Solver* ControllerOf(const WebRequest* request)
{
    CWGUIModelViewControllerHV_Solver* owner = OwnerOf(request);
    if (owner) return owner;
    return dynamic_cast<CWGUIModelViewControllerHV_Solver*>(request->context.controller);
}

// Up to 389 bytes of a form field; false when the field is missing.
bool ReadFormField(const WebRequest* request, const char* name, char (&out)[390])
{
    // Because out is a reference to an array, sizeof gives its full 390 bytes and not the size of
    // a pointer. GetFormValue reports success as 0.
    return request->GetFormValue(name, out, sizeof out) == 0;
}

// Takes the first byte of each name in upper case: "ana" and "ruiz" give "AR", one name gives one
// letter, and no name or no session gives "A". The three bytes hold two letters and the closing
// zero.
void Initials(const AgentSession* session, char out[3])
{
    size_t n = 0;
    if (session && session->firstName[0]) out[n++] = (char)toupper((unsigned char)session->firstName[0]);
    if (session && session->lastName[0]) out[n++] = (char)toupper((unsigned char)session->lastName[0]);
    if (n == 0) out[n++] = 'A';
    out[n] = 0;
}

// Figures copied out while the lock is held, so the answer and the audit line can be written after
// it is released. The zero defaults are what a caller gets when the stored session is gone.
struct SessionFigures {
    int32_t secondsLeft = 0;
    int32_t extensionsLeft = 0;
    bool extended = false;
    std::string login;
};

// Finds the stored session behind the request's copy and, when asked and when an extension is
// left, uses one up and restarts the clock. The remaining figures are read after that step, so
// they already show its effect.
SessionFigures ReadOrExtendSession(const AgentSession* copy, bool extend)
{
    SessionFigures figures;
    CWGUIModelViewControllerHV_Solver* owner = copy->owner;
    // Held from the lookup to the last read: two requests at once cannot both spend the last
    // extension, and sign-out, which takes the same lock, cannot remove the node in between.
    std::lock_guard<std::mutex> hold(owner->lock);
    SessionNode* node = owner->sessions.tree.FindOrAdd(copy->sessionId, false, nullptr);
    AgentSession* stored = node && owner->sessions.Alive(node) ? static_cast<AgentSession*>(node->data) : nullptr;
    // An id alone is not enough; the stored fingerprint must also equal the one in the copy, or
    // the caller gets the zero figures.
    if (!stored || strcmp(stored->fingerprint, copy->fingerprint) != 0) return figures;
    if (extend && stored->extensionsLeft >= 1) {
        uint64_t now = LocalFileTimeNow();
        // The node's stamp and the session's start time are set to the same moment. The seconds
        // left are worked out from startTime below, so both must move together.
        node->stamp = now;
        stored->extensionsLeft--;
        stored->startTime = now;
        figures.extended = true;
        figures.login = stored->loginName;
    }
    figures.secondsLeft = SessionSecondsLeft((int32_t)owner->sessionAgeLimit, stored->startTime);
    figures.extensionsLeft = stored->extensionsLeft;
    return figures;
}

}  // namespace

// Each handler tests for its own number again and returns without an answer on a mismatch, so a
// number changed here must change there too. 28 is also in the path that sign-in returns, and 52
// in the password form's action.
void InstallSessionPages(void)
{
    SetPageHandler(27, HandleAgentLogin);
    SetPageHandler(28, HandleAgentHome);
    SetPageHandler(29, HandleAgentSignOut);
    SetPageHandler(51, HandleSessionExtend);
    SetPageHandler(52, HandleChangePassword);
}

// The answers written here by hand say "Connection: close": the web server does
// not keep connections open, and a client that assumed otherwise would send its
// next request into a closed socket.
void SendLoginAnswer(WebRequest* request, const char* body, const char* cookie)
{
    // When the answer cannot be started, nothing may be written to the connection.
    if (!request->BeginAnswer(200)) return;
    size_t length = body ? strlen(body) : 0;
    mg_printf(request->connection, "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nCache-Control: "
                                   "no-store\r\n");
    // The cookie line has to come before the blank line that ends the headers. Header mode passes
    // null here and carries the id in the body.
    if (cookie && *cookie) mg_printf(request->connection, "Set-Cookie: %s\r\n", cookie);
    mg_printf(request->connection, "Content-Length: %d\r\nConnection: close\r\n\r\n", (int)length);
    if (length) mg_write(request->connection, body, length);
}

// Reads the form, counts the attempt, checks the password and answers with a short text: a path on
// success, otherwise a word that tells the client what happened. A request that is not a POST or
// lacks a field is turned away before it is counted.
void HandleAgentLogin(uint32_t pageId, WebRequest* request)
{
    if (pageId != 27 || !request) return;
    if (AgentTraceEnabled()) fputs("\nCWObj_hvsolver_login_form::CWObj_hvsolver_login_form()\n", stdout);
    CWGUIModelViewControllerHV_Solver* controller = ControllerOf(request);
    char user[390], pass[390];
    request->ParseForm();
    if (!controller || request->method != HV_WEB_METHOD_POST || !ReadFormField(request, "user", user) ||
        !ReadFormField(request, "pass", pass)) {
        // The lengths of these fixed answers are written by hand and must be changed together with
        // the text.
        request->SendHtml("login-failed", 12);
        return;
    }
    const char* address = request->RemoteAddress();
    // Counting comes before the password is checked, so a locked sign-in never reaches
    // SignInAgent. Success clears the count again below.
    if (!CountSignInAttempt(controller, user, address)) {
        OPENSSL_cleanse(pass, sizeof pass);
        request->SendHtml("login-locked", 12);
        return;
    }
    char fingerprint[HV_SESSION_TEXT_ROOM];
    ClientFingerprint(fingerprint, sizeof fingerprint, request);
    AgentSession session;
    session.Init();
    int code = 0;
    int signedIn = SignInAgent(controller, user, pass, fingerprint, &session, &code);
    // The password is wiped as soon as it has been used, whatever the result. A plain memset on an
    // array that is not read again could be optimised away.
    OPENSSL_cleanse(pass, sizeof pass);
    if (signedIn) {
        ClearSignInAttempts(controller, user, address);
        char body[512], cookie[512];
        // In cookie mode the body is just "/agent/28" and the id travels in Set-Cookie. In header
        // mode the id follows on a second line, for the client to keep and send itself.
        if (AgentCookieMode(controller)) {
            snprintf(body, sizeof body, "/agent/%d", 28);
            // Secure is added only for HTTPS, because a browser would not send such a cookie back
            // over plain HTTP.
            snprintf(cookie, sizeof cookie, "helvn_ses=%s%s%s", session.sessionId, kCookieFlags,
                     IsHttpsRequest(request, controller->config) ? "; Secure" : "");
            SendLoginAnswer(request, body, cookie);
        } else {
            snprintf(body, sizeof body, "/agent/%d\n%s", 28, session.sessionId);
            SendLoginAnswer(request, body, nullptr);
        }
        // The local session still holds the id that was just handed out.
        OPENSSL_cleanse(&session, sizeof session);
        return;
    }
    // An unreachable database gets its own word and a 503, so the client can tell an outage from a
    // wrong password and try again.
    if (code == HV_SIGNIN_DB_UNAVAILABLE) {
        request->SendHtmlStatus("login-dbunavailable", 19, 503, "Retry-After: 5");
        return;
    }
    request->SendHtml("login-failed", 12);
}

// Fills the shell page's template with the agent's names, the branding and a few flags. It works
// without a session too, using "Agent" for the missing names.
void HandleAgentHome(uint32_t pageId, WebRequest* request)
{
    if (pageId != 28 || !request) return;
    const AgentSession* session = request->context.session;
    TextBuffer name, first;
    name.Init();
    first.Init();
    if (session) {
        AppendHtmlEscaped(&name, session->firstName);
        if (session->lastName[0]) {
            name.AppendChar(' ');
            AppendHtmlEscaped(&name, session->lastName);
        }
        AppendHtmlEscaped(&first, session->firstName);
    }
    if (name.Length() == 0) name.AppendCStr("Agent");
    if (first.Length() == 0) first.AppendCStr("Agent");
    char initials[3];
    Initials(session, initials);
    // Without a session (header mode: loading a page cannot send the session
    // header) the shell still wears the service's branding, the public values
    // the portal shows to anyone, so a saved name shows at the next load.
    BrandingValues brand;
    brand.Clear();
    BuildAgentBranding(session && session->owner ? session->owner->store : request->context.store, &brand);
    // A buffer that failed leaves its value incomplete, so the page is not rendered at all and the
    // failure answer is sent.
    bool brandFailed =
        brand.orgname.Failed() || brand.agentlogo.Failed() || brand.customstyle.Failed() || brand.agentcolours.Failed();
    // Names and values alternate, and the count passed on is half the array's length, here 11, so
    // a new entry needs both parts. The values point into the buffers above, which must not be
    // released before RenderResource has returned.
    const char* pairs[] = {"brandname",     brand.orgname.CStr(),
                           "brandtile",     brand.agentlogo.CStr(),
                           "brandhead",     brand.customstyle.CStr(),
                           "agentcolours",  brand.agentcolours.CStr(),
                           "ses",           "",
                           "sessionmode",   session ? "cookie" : "header",
                           "agentname",     name.CStr(),
                           "agentfirst",    first.CStr(),
                           "agentinitials", initials,
                           "agentversion",  "2.45",
                           "mustchange",    session && session->mustChangePassword ? "1" : "0"};
    size_t length = 0;
    char* page =
        (name.Failed() || first.Failed() || brandFailed)
            ? nullptr
            : RenderResource("WEB_HVSOLVER_MAIN_PAGE_ALL", pairs, (int)(sizeof pairs / sizeof pairs[0] / 2), &length);
    if (page)
        SendHtmlPage(request, page, (int)length);
    else
        SendPageBuildFailure(request, "agent page");
    free(page);
    brand.Free();
    name.Release();
    first.Release();
}

// Drops the stored session, then redirects to the sign-in address and clears the cookie. Without a
// session the redirect and the cookie removal are still sent.
void HandleAgentSignOut(uint32_t pageId, WebRequest* request)
{
    if (pageId != 29 || !request) return;
    CWGUIModelViewControllerHV_Solver* controller = ControllerOf(request);
    CWGUIModelViewControllerHV_Solver* owner = OwnerOf(request);
    if (owner) {
        AgentSession* copy = request->context.session;
        WriteAuditLine("agent sign-out", copy->loginName, "");
        // The lock ends with this block, so a slow client does not hold it while the answer is
        // written.
        std::lock_guard<std::mutex> hold(owner->lock);
        SessionNode* node = owner->sessions.tree.FindOrAdd(copy->sessionId, false, nullptr);
        if (node) {
            // The expire callback works on the node, so it has to run before Remove takes the
            // entry out of the tree.
            if (node->data && owner->sessions.expire) owner->sessions.expire(&owner->sessions, node);
            owner->sessions.tree.Remove(copy->sessionId);
        }
    }
    if (!request->BeginAnswer(302)) return;
    bool secure = IsHttpsRequest(request, controller ? controller->config : nullptr);
    // A browser replaces a cookie only when name and path match, so this uses the same name and
    // the same flags, with their Path, as sign-in. Max-Age=0 makes it drop the cookie at once.
    mg_printf(request->connection,
              "HTTP/1.1 302 Found\r\nLocation: /agent/\r\nCache-Control: no-store\r\nSet-Cookie: "
              "helvn_ses=%s%s; Max-Age=0\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
              kCookieFlags, secure ? "; Secure" : "");
}

// Serves both as a status query and as the extension itself: only a POST with act=extendsession
// changes anything, and any other request from a signed-in agent just reads the figures. Both get
// the same JSON.
void HandleSessionExtend(uint32_t pageId, WebRequest* request)
{
    if (pageId != 51 || !request) return;
    AgentSession* copy = request->context.session;
    if (!copy || !copy->owner) {
        request->SendJson("{\"auth\":false}", 14);
        return;
    }
    bool extend = false;
    if (request->method == HV_WEB_METHOD_POST) {
        request->ParseForm();
        char act[390];
        extend = ReadFormField(request, "act", act) && strcmp(act, "extendsession") == 0;
    }
    SessionFigures figures = ReadOrExtendSession(copy, extend);
    if (figures.extended) {
        char detail[64];
        // Counts up from what is left: if the limit were 3 and 2 remained, the line would read
        // "extension 1 of 3".
        snprintf(detail, sizeof detail, "extension %d of %d", HV_SESSION_EXTENSIONS - figures.extensionsLeft,
                 HV_SESSION_EXTENSIONS);
        WriteAuditLine("agent session extended", figures.login.c_str(), detail);
    }
    std::string firstValue = copy->firstName[0] ? copy->firstName : "Agent";
    std::string nameValue = firstValue;
    if (copy->lastName[0]) nameValue += std::string(" ") + copy->lastName;
    char initials[3], tail[96];
    Initials(copy, initials);
    TextBuffer body;
    body.Init();
    body.AppendCStr("{\"auth\":true,\"first\":\"");
    // Names are escaped for JSON, so a quote or backslash in one cannot end the string early.
    JsonEscapeAppend(&body, firstValue.data(), (int32_t)firstValue.size());
    body.AppendCStr("\",\"name\":\"");
    JsonEscapeAppend(&body, nameValue.data(), (int32_t)nameValue.size());
    body.AppendCStr("\",\"initials\":\"");
    JsonEscapeAppend(&body, initials, (int32_t)strlen(initials));
    // The tail begins by closing the initials string opened above.
    snprintf(tail, sizeof tail, "\",\"sessionsecsleft\":%d,\"sessionextendsleft\":%d}", figures.secondsLeft,
             figures.extensionsLeft);
    body.AppendCStr(tail);
    if (body.Failed())
        SendPageBuildFailure(request, "session status");
    else
        request->SendJson(body.CStr(), body.Length());
    body.Release();
}

// Writes the form, with a notice above it when message is neither null nor empty. A required
// change has its own introduction and no Cancel button. The message is escaped but noticeClass is
// not, so pass only a fixed class name.
void RenderChangePasswordPage(TextBuffer* out, bool required, const char* message, const char* noticeClass)
{
    out->AppendCStr("<div class=\"om-page om-pwpage\"><h1 class=\"om-h1\">Change password</h1>");
    out->AppendCStr(required ? "<p class=\"om-sub\">Your administrator requires you to set a new password before "
                               "continuing.</p>"
                             : "<p class=\"om-sub\">Choose a new password for your agent account.</p>");
    if (message && *message) {
        out->AppendCStr("<div class=\"om-notice ");
        out->AppendCStr(noticeClass ? noticeClass : "om-notice--err");
        out->AppendCStr("\" data-omnotice>");
        AppendHtmlEscaped(out, message);
        out->AppendCStr("</div>");
    }
    out->AppendCStr("<form data-pwform action=\"/agent/52\" method=\"post\">");
    out->AppendCStr("<label class=\"om-flabel\" for=\"om-pw-cur\">Current password</label><input class=\"om-finput\" "
                    "id=\"om-pw-cur\" type=\"password\" name=\"currentpassword\" autocomplete=\"current-password\" "
                    "required />");
    out->AppendCStr("<label class=\"om-flabel\" for=\"om-pw-new\">New password</label><input class=\"om-finput\" "
                    "id=\"om-pw-new\" type=\"password\" name=\"newpassword\" autocomplete=\"new-password\" "
                    "aria-describedby=\"om-pw-hint\" required />");
    out->AppendCStr("<label class=\"om-flabel\" for=\"om-pw-new2\">Confirm new password</label><input "
                    "class=\"om-finput\" id=\"om-pw-new2\" type=\"password\" name=\"newpassword2\" "
                    "autocomplete=\"new-password\" aria-describedby=\"om-pw-hint\" required />");
    char hint[96];
    // The hint uses the same constant that the handler checks, so the two cannot drift apart. Its
    // id is the one both new-password inputs name in aria-describedby.
    snprintf(hint, sizeof hint, "<p class=\"om-fhint\" id=\"om-pw-hint\">At least %d characters.</p>",
             HV_PASSWORD_MIN_LENGTH);
    out->AppendCStr(hint);
    out->AppendCStr("<div class=\"om-pwactions\"><button type=\"submit\" class=\"om-btn om-btn--primary\">Change "
                    "password</button>");
    if (!required) out->AppendCStr("<button type=\"button\" class=\"om-btn\" data-pwcancel>Cancel</button>");
    out->AppendCStr("</div></form></div>");
}

// A GET shows the empty form. A POST runs the checks in turn and keeps the first complaint in
// message; a null message at the end means the password was changed, and anything else shows the
// form again with that text.
void HandleChangePassword(uint32_t pageId, WebRequest* request)
{
    if (pageId != 52 || !request) return;
    AgentSession* copy = request->context.session;
    if (!copy || !copy->owner) {
        AnswerStatusCode(request, "OMPW-ERR", "Your session has expired. Please sign in again.");
        return;
    }
    TextBuffer page;
    page.Init();
    bool required = copy->mustChangePassword != 0;
    if (request->method != HV_WEB_METHOD_POST) {
        RenderChangePasswordPage(&page, required, nullptr, nullptr);
    } else {
        request->ParseForm();
        TextBuffer current, fresh, again;
        current.Init();
        fresh.Init();
        again.Init();
        request->GetFormText("currentpassword", &current);
        request->GetFormText("newpassword", &fresh);
        request->GetFormText("newpassword2", &again);
        const char* message = nullptr;
        if (fresh.Length() < HV_PASSWORD_MIN_LENGTH)
            message = "Your new password is too short.";
        else if (strcmp(TextOrEmpty(&fresh), TextOrEmpty(&again)) != 0)
            message = "The new passwords do not match.";
        else if (strcmp(TextOrEmpty(&fresh), TextOrEmpty(&current)) == 0)
            message = "Your new password must be different from your current password.";
        else {
            // Taken only once the form has passed its own checks. It is a try and not a wait, so
            // an agent is told to come back later while an administrator is editing.
            ConfigEditLock* lock = TryLockConfigEdit();
            if (!lock)
                message = "The administrator is editing system settings right now. Please try again in a few "
                          "minutes.";
            else {
                int result = SetAgentPassword(copy->owner, copy->agentId, copy->sessionId, TextOrEmpty(&current),
                                              TextOrEmpty(&fresh));
                // Released straight after the change and before the result is looked at, so every
                // result gives the lock back.
                UnlockConfigEdit(lock);
                // Results 1 to 3 become messages and any other value counts as success, so a new
                // failure code needs its own line here.
                if (result == 1) message = "Your current password is incorrect.";
                if (result == 2)
                    message = "Your sign-in is managed by your organization's directory; the password cannot be "
                              "changed here.";
                if (result == 3) message = "The password could not be changed. Please try again.";
            }
        }
        // Wipes the whole capacity and not just the text's length, since more bytes than the
        // current text may have been used. This has to come before Release and runs for success
        // and failure alike; message points to a literal and stays valid.
        for (TextBuffer* t : {&current, &fresh, &again}) {
            if (t->data) OPENSSL_cleanse(t->data, (size_t)t->capacity);
            t->Release();
        }
        if (!message) {
            WriteAuditLine("agent password change", copy->loginName, "");
            // The size of the array includes its closing zero, which is not sent.
            request->SendHtml(kPasswordChanged, (int)sizeof kPasswordChanged - 1);
            page.Release();
            return;
        }
        RenderChangePasswordPage(&page, required, message, "om-notice--err");
    }
    if (page.Failed())
        SendPageBuildFailure(request, "password page");
    else
        request->SendHtml(page.CStr(), page.Length());
    page.Release();
}
