// hv_page_controllers.cpp - the agent and portal controllers' request gates and
// their token stores.
#include "web/hv_page_controllers.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <atomic>

#include "web/hv_agent_session.h"
#include "web/hv_page_dispatch.h"
#include "web/hv_static_assets.h"
#include "web/hv_web_request.h"

namespace {

// Routes web requests for the agent and portal surfaces. DispatchToController calls ProcessInput
// of the controller it was given; that hands the request to the installed gate, or without one
// sets the request context, tries a static asset and then picks a page number for DispatchPage.
// The controllers also set up session stores, whose create and expire callbacks allocate and free
// the data of a node.
std::atomic<AgentRequestGate> g_agentGate{nullptr};
std::atomic<PortalRequestGate> g_portalGate{nullptr};

void CreatePortalText(SessionStore*, SessionNode* node)
{
    // Zeroed, so the text reads as empty until it is filled in.
    node->data = calloc(1, HV_PORTAL_TOKEN_TEXT_ROOM);
}

void CreateTicketIdSlot(SessionStore*, SessionNode* node)
{
    node->data = calloc(1, sizeof(uint64_t));
}

void FreeTokenData(SessionStore*, SessionNode* node)
{
    free(node->data);
    // Cleared so that a second call frees null, which does nothing.
    node->data = nullptr;
}

// 1 to 10 digits as a number, saturating beyond 32 bits; 0 for anything else.
uint32_t DecimalPageId(const char* text, size_t n)
{
    // Ten digits reach at most 9999999999, so the 64-bit sum cannot overflow: "4294967296"
    // saturates to 4294967295, while eleven digits give 0.
    if (n == 0 || n > 10) return 0;
    uint64_t value = 0;
    for (size_t i = 0; i < n; ++i) {
        if (!isdigit((unsigned char)text[i])) return 0;
        value = value * 10 + (uint64_t)(text[i] - '0');
    }
    return value > 0xffffffffu ? 0xffffffffu : (uint32_t)value;
}

}  // namespace

uint32_t AgentPageIdFromPath(const char* path)
{
    // The prefix matches in any case: "/Agent/26?x=1" gives 26, but "/agent/26/" gives 0 because
    // the slash is not a digit.
    if (!path || strncasecmp(path, "/agent/", 7) != 0) return 0;
    const char* id = path + 7;
    return DecimalPageId(id, strcspn(id, "?"));
}

CWGUIModelViewControllerHV_Solver::CWGUIModelViewControllerHV_Solver(SupportStore* s, ServiceConfig* c,
                                                                     uint32_t ageLimit, uint32_t timeout)
    : store(s), config(c), sessionAgeLimit(ageLimit), sessionTimeout(timeout)
{
    sessions.create = CreateAgentSessionData;
    sessions.expire = DeleteSessionData;
    sessions.limit = ageLimit;
    // The store keeps a pointer to this controller, so the object must stay at its address while
    // the store is in use.
    sessions.owner = this;
    throttle.assign(HV_SIGNIN_THROTTLE_SLOTS, SignInThrottleSlot{});
}

CWGUIModelViewControllerHV_Solver::~CWGUIModelViewControllerHV_Solver()
{
    sessions.Clear();
}

void SetAgentRequestGate(AgentRequestGate gate)
{
    g_agentGate.store(gate);
}

int CWGUIModelViewControllerHV_Solver::ProcessInput(WebRequest* request)
{
    // Loaded once, so the null check and the call see the same gate even if SetAgentRequestGate
    // swaps it meanwhile.
    AgentRequestGate gate = g_agentGate.load();
    if (gate) return gate(this, request);
    request->context = {kSurfaceAgent, nullptr, this, store};
    // A result of 0 means the asset was answered and no page may follow.
    if (ServeStaticAsset(request->path, request) == 0) return 0;
    char head[33];
    strncpy(head, request->path, 32);
    // strncpy leaves no NUL when the path has 32 characters or more.
    head[32] = 0;
    // Catches "/agent" and anything continuing it without a slash; "/agent/" itself passes on, so
    // the redirect cannot loop.
    if (strncasecmp(head, "/agent", 6) == 0 && head[6] != '/') {
        request->SendRedirect("/agent/");
        return 0;
    }
    // Every agent page needs the session gate; until it stands they all sign in.
    DispatchPage(26, request);
    return 0;
}

CWGUIModelViewControllerHV_Index::CWGUIModelViewControllerHV_Index(SupportStore* s, ServiceConfig* c, uint32_t,
                                                                   uint32_t)
    : store(s), config(c)
{
    requestTokens.create = CreatePortalText;
    requestTokens.expire = FreeTokenData;
    requestTokens.limit = 86400;
    requestTokens.owner = this;
    // Both stores share FreeTokenData, since each node's data is one calloc block whatever it
    // holds.
    downloadTokens.create = CreateTicketIdSlot;
    downloadTokens.expire = FreeTokenData;
    downloadTokens.limit = 3600;
    downloadTokens.owner = this;
}

CWGUIModelViewControllerHV_Index::~CWGUIModelViewControllerHV_Index()
{
    downloadTokens.Clear();
    requestTokens.Clear();
}

void SetPortalRequestGate(PortalRequestGate gate)
{
    g_portalGate.store(gate);
}

int CWGUIModelViewControllerHV_Index::ProcessInput(WebRequest* request)
{
    PortalRequestGate gate = g_portalGate.load();
    if (gate) return gate(this, request);
    request->context = {kSurfacePortal, nullptr, this, store};
    if (ServeStaticAsset(request->path, request) == 0) return 0;
    bool hasOid = false;
    // Presence is tested apart from the value: an oid that is no number still goes to
    // DispatchPage, as page 0, and never falls through to the path rules.
    for (int i = 0; i < request->queryCount; ++i)
        if (strcmp(request->queryNames[i], "oid") == 0) hasOid = true;
    if (hasOid) {
        const char* oid = request->GetQueryValue("oid");
        DispatchPage(oid ? DecimalPageId(oid, strlen(oid)) : 0, request);
        return 0;
    }
    bool agentQuery = false;
    for (int i = 0; i < request->queryCount; ++i)
        if (strcmp(request->queryNames[i], "agent") == 0) agentQuery = true;
    if (strcmp(request->path, "/") == 0) {
        // The agent parameter counts by its name alone, whatever its value.
        DispatchPage(agentQuery ? 26 : 11, request);
    } else if (strcasecmp(request->path, "/agent") == 0 || strcasecmp(request->path, "/agent/") == 0) {
        DispatchPage(26, request);
    }
    // Any other path stays unanswered: the web server answers 404 itself.
    return 0;
}

int DispatchToController(WebRequest* request, void* user)
{
    // A void pointer cast back adjusts nothing, so user must have been stored as a
    // CWGUIModelViewController pointer.
    CWGUIModelViewController* controller = static_cast<CWGUIModelViewController*>(user);
    if (!controller || !request) return 0;
    return controller->ProcessInput(request);
}
