// The agent workspace (this folder): the request gate in front of every
// "/agent" page, sign-in and sessions, the agent pages and the helpers they share.
//
// hv_agent_gate.cpp - the request gate of the agent workspace.
#include "agent/hv_agent_gate.h"

#include <civetweb.h>
#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <atomic>
#include <mutex>

#include "agent/hv_request_origin.h"
#include "agent/hv_session_standing.h"
#include "core/hv_service_config.h"
#include "db/hv_config_cache.h"
#include "db/hv_support_store.h"
#include "web/hv_agent_session.h"
#include "web/hv_page_controllers.h"
#include "web/hv_page_dispatch.h"
#include "web/hv_request_trace.h"
#include "web/hv_session_store.h"
#include "web/hv_static_assets.h"
#include "web/hv_web_request.h"

namespace {

std::atomic<bool> g_consoleTrace{false};

const char kMustChangeFragment[] =
    "<div class=\"om-empty\" data-mustchange=\"1\">Please change your password before continuing.</div>";

uint32_t PageIdFromPath(const char* path, bool* redirect)
{
    *redirect = false;
    char head[33];
    strncpy(head, path, 32);
    head[32] = 0;
    if (strncasecmp(head, "/agent", 6) != 0) return 0;
    if (head[6] != '/') {
        *redirect = true;
        return 0;
    }
    const char* id = path + 7;
    size_t n = strcspn(id, "?");
    if (n == 0 || n > 10) return 0;
    uint64_t value = 0;
    for (size_t i = 0; i < n; ++i) {
        if (!isdigit((unsigned char)id[i])) return 0;
        value = value * 10 + (uint64_t)(id[i] - '0');
    }
    return value > 0xffffffffu ? 0xffffffffu : (uint32_t)value;
}

void CopyLimited(char* out, size_t size, const char* text, size_t limit)
{
    size_t n = strnlen(text, limit);
    if (n >= size) n = size - 1;
    memcpy(out, text, n);
    out[n] = 0;
}

bool HasSessionHeader(const WebRequest* request)
{
    const char* header = request->GetHeader("X-Helvn-Session");
    return header && *header;
}

// The session query value travels in history, Referer headers and logs: it
// counts only in header mode and only for a GET of the three pages a browser
// opens by link (attachment and export downloads), never in cookie mode.
bool QueryTokenAllowed(bool cookieMode, const WebRequest* request, uint32_t page)
{
    if (cookieMode || request->method != HV_WEB_METHOD_GET) return false;
    return page == 54 || page == 55 || page == 57;
}

void FindSessionToken(const WebRequest* request, bool cookieMode, uint32_t page, char* token, size_t size)
{
    token[0] = 0;
    const char* header = request->GetHeader("X-Helvn-Session");
    if (header && *header) {
        CopyLimited(token, size, header, HV_SESSION_TOKEN_LIMIT);
        return;
    }
    // In header mode a cookie left from an earlier cookie-mode sign-in is stale:
    // taking it would shadow the session the page names in its address.
    const char* cookie = cookieMode ? request->GetHeader("Cookie") : nullptr;
    if (cookie && FindSessionCookie(cookie, token, size) == 0) return;
    const char* query = request->GetQueryValue("ses");
    if (query && QueryTokenAllowed(cookieMode, request, page)) CopyLimited(token, size, query, HV_SESSION_TOKEN_LIMIT);
}

void SendExpired(WebRequest* request)
{
    if (!request->BeginAnswer(401)) return;
    mg_printf(
        request->connection,
        "HTTP/1.1 401 Unauthorized\r\nContent-Type: text/plain; charset=utf-8\r\nCache-Control: "
        "no-store\r\nX-Content-Type-Options: nosniff\r\nContent-Length: 14\r\nConnection: close\r\n\r\nOMAUTH-EXPIRED");
}

}  // namespace

void SetAgentTraceEnabled(bool enabled)
{
    g_consoleTrace.store(enabled);
}

bool AgentTraceEnabled(void)
{
    return g_consoleTrace.load();
}

bool AgentCookieMode(const CWGUIModelViewControllerHV_Solver* controller)
{
    return !controller || !controller->config || controller->config->wwwsescookie != 0;
}

int FindSessionCookie(const char* cookie, char* out, size_t size)
{
    out[0] = 0;
    const char* at = cookie;
    while ((at = strcasestr(at, "helvn_ses")) != nullptr) {
        bool wordStart = at == cookie || at[-1] == ' ';
        const char* after = at + 9;
        at = after;
        if (!wordStart || *after != '=') continue;
        const char* value = after + 1;
        size_t n = strcspn(value, " ");
        if (n > 0 && value[n - 1] == ';') --n;
        if (n >= 3 && value[0] == '"' && value[n - 1] == '"') {
            ++value;
            n -= 2;
        }
        if (n == 0 || n > HV_SESSION_TOKEN_LIMIT || n >= size) return 1;
        memcpy(out, value, n);
        out[n] = 0;
        return 0;
    }
    return 1;
}

int ClientFingerprint(char* out, size_t size, const WebRequest* request)
{
    const char* agent = request->GetHeader("User-Agent");
    const char* address = request->RemoteAddress();
    size_t a = agent ? strnlen(agent, HV_FINGERPRINT_AGENT_BYTES) : 0;
    size_t b = address ? strnlen(address, HV_FINGERPRINT_ADDRESS_BYTES) : 0;
    if (a >= size) a = size - 1;
    if (a + b >= size) b = size - 1 - a;
    if (a) memcpy(out, agent, a);
    if (b) memcpy(out + a, address, b);
    out[a + b] = 0;
    return 0;
}

bool PageNeedsSession(uint32_t page)
{
    return (page >= 26 && page <= 44) || (page >= 46 && page <= 55) || (page >= 57 && page <= 60);
}

int32_t SessionSecondsLeft(int32_t limit, uint64_t start)
{
    if (start == 0 || limit <= 0) return 0;
    uint64_t now = LocalFileTimeNow();
    if (now <= start) return limit;
    int64_t left = (int64_t)limit - (int64_t)((now - start) / 10000000ull);
    return left < 0 ? 0 : (int32_t)left;
}

int ProcessAgentRequest(CWGUIModelViewControllerHV_Solver* controller, WebRequest* request)
{
    request->context = {kSurfaceAgent, nullptr, controller, controller->store};
    if (ServeStaticAsset(request->path, request) == 0) return 0;
    // A post another site made the agent's browser send changes nothing and
    // is not read.
    if (request->method == HV_WEB_METHOD_POST &&
        IsCrossSiteRequest(request, IsHttpsRequest(request, controller->config))) {
        static const char kRefused[] = "This request came from another site and was refused.";
        request->SendHtmlStatus(kRefused, (int)sizeof kRefused - 1, 403, nullptr);
        return 0;
    }
    if (AgentTraceEnabled()) {
        fputs("\nCWGUIModelViewControllerHV_Solver::ProcessInput()\n", stdout);
        TraceRequest(request);
    } else if (request->method == HV_WEB_METHOD_POST) {
        request->ParseForm();  // the trace's side effect, which the pages rely on
    }
    bool redirect = false;
    uint32_t page = PageIdFromPath(request->path, &redirect);
    if (redirect) {
        request->SendRedirect("/agent/");
        return 0;
    }
    // Only a post signs out: a GET is what an <img> or a link on any page can
    // make the browser send, and it carries nothing the cross-site check could
    // refuse. It gets what the shell's page would answer.
    if (page == 29 && request->method != HV_WEB_METHOD_POST) page = 28;
    bool cookieMode = AgentCookieMode(controller);
    char token[HV_SESSION_TOKEN_LIMIT + 1];
    FindSessionToken(request, cookieMode, page, token, sizeof token);
    char fingerprint[HV_SESSION_TEXT_ROOM];
    ClientFingerprint(fingerprint, sizeof fingerprint, request);
    AgentSession copy;
    copy.Init();
    bool found = false;
    if (token[0]) {
        std::lock_guard<std::mutex> hold(controller->lock);
        AgentSession* stored = static_cast<AgentSession*>(controller->sessions.Find(token));
        if (stored && strcmp(stored->fingerprint, fingerprint) == 0) {
            copy = *stored;
            found = true;
        }
    }
    if (page == 26 || page == 27) {
        DispatchPage(page, request);
        return 0;
    }
    // A session whose agent was deactivated or got another password since
    // (here or in the control panel) ends and counts as none.
    if (found && !AgentSessionStands(controller, copy)) found = false;
    if (found) {
        if (copy.mustChangePassword) {
            std::lock_guard<std::mutex> hold(controller->lock);
            SolverRow* agent = FindCachedAgent(controller->store, copy.agentId);
            if (!agent || (agent->sflags & 2u) == 0) {
                AgentSession* stored = static_cast<AgentSession*>(controller->sessions.Find(copy.sessionId));
                if (stored) stored->mustChangePassword = 0;
                copy.mustChangePassword = 0;
            }
        }
        if (copy.mustChangePassword && page != 28 && page != 29 && page != 51 && page != 52) {
            request->SendHtml(kMustChangeFragment, (int)sizeof kMustChangeFragment - 1);
            return 0;
        }
        request->context.session = &copy;
    } else if (!cookieMode && page == 28) {
        request->context.controller = nullptr;
    } else if (PageNeedsSession(page)) {
        if (page == 28 || page == 29)
            page = 26;
        else if ((page == 54 || page == 55 || page == 57) && !HasSessionHeader(request))
            page = 26;
        else if (page != 46) {  // the chat console answers "Session expired." in its own line protocol
            SendExpired(request);
            return 0;
        }
    } else {
        page = 26;
    }
    if (!PageNeedsSession(page)) {
        page = 26;
        request->context.session = nullptr;
        request->context.controller = controller;
    }
    DispatchPage(page, request);
    request->context.session = nullptr;
    return 0;
}
