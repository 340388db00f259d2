// hv_page_controllers.h - the two page controllers the web server dispatches to:
// the agent workspace ("/agent") and the customer portal ("/", and the REST API
// under "/api/v1"). Both keep the main store and the configuration; the agent
// controller guards its session store and sign-in attempt slots with one lock,
// the portal controller its two token stores with another.
//
// Each controller's ProcessInput is its request gate: it serves the static
// assets, sets the request's typed page context and hands the page id to
// DispatchPage. The agent workspace installs the agent controller's gate at start
// (SetAgentRequestGate); without it every agent page shows the sign-in page.
#pragma once

#include <stdint.h>

#include <map>
#include <mutex>
#include <vector>

#include "web/hv_session_store.h"

struct WebRequest;
class SupportStore;
struct ServiceConfig;

class CWGUIModelViewController {
public:
    // Slot 0: handles one request; the answer is what the request's status records.
    virtual int ProcessInput(WebRequest* request) = 0;
    virtual int ReservedHookA(int, int) = 0;
    virtual int ReservedHookB(int, int) = 0;
    virtual ~CWGUIModelViewController() {}
    static int ReservedHook(int, int) { return 0; }
};

enum {
    HV_SIGNIN_THROTTLE_SLOTS = 512,       // the attempt table's size while it has room
    HV_SIGNIN_THROTTLE_SLOTS_MAX = 8192,  // what it grows to when every slot is locked
    HV_PORTAL_TOKEN_TEXT_ROOM = 391,
};

struct SignInThrottleSlot {
    char key[192];
    int32_t count;
    int64_t windowStart;
    int64_t lockedUntil;
};

// Failed sign-ins of one agent, whatever the address (seconds since 1970).
struct AccountSignInCount {
    int32_t count = 0;
    int64_t windowStart = 0;
    int64_t lockedUntil = 0;
};

// The networks (an IPv4 address, an IPv6 /64) an agent last signed in from,
// with the time of that sign-in (seconds since 1970); 0 an empty place.
enum {
    HV_AGENT_DESKS = 8
};
struct AgentDesk {
    char network[64];
    int64_t signedInAt;
};
struct AgentDesks {
    AgentDesk desk[HV_AGENT_DESKS] = {};
};

// What the gate last read of an agent's row: whether the agent is still
// active and a digest of the stored password, so that a session ends when
// either changes, even when another process wrote the row.
struct AgentStanding {
    uint64_t checkedAt = 0;  // LocalFileTimeNow of the read; 0 never read
    int32_t found = 0;       // 1 the row exists
    int32_t active = 0;      // isnotactive was 0
    uint64_t passwordStamp = 0;
};

class CWGUIModelViewControllerHV_Solver : public CWGUIModelViewController {
public:
    CWGUIModelViewControllerHV_Solver(SupportStore* store, ServiceConfig* config, uint32_t sessionAgeLimit,
                                      uint32_t sessionTimeout);
    ~CWGUIModelViewControllerHV_Solver() override;
    int ProcessInput(WebRequest* request) override;
    int ReservedHookA(int a, int b) override { return ReservedHook(a, b); }
    int ReservedHookB(int a, int b) override { return ReservedHook(a, b); }

    SupportStore* store;
    ServiceConfig* config;
    SessionStore sessions;                                   // AgentSession records
    uint32_t sessionAgeLimit;                                // seconds (solvseslimit)
    uint32_t sessionTimeout;                                 // seconds (solvtimeout); no page uses it
    std::vector<SignInThrottleSlot> throttle;                // by typed name and address
    std::map<uint64_t, AccountSignInCount> accountAttempts;  // by agent id
    std::map<uint64_t, AgentStanding> agentStanding;         // by agent id
    std::map<uint64_t, AgentDesks> agentDesks;               // by agent id; not kept across restarts
    std::mutex lock;
};

class CWGUIModelViewControllerHV_Index : public CWGUIModelViewController {
public:
    // The two further values are accepted and ignored: the token stores use fixed ages.
    CWGUIModelViewControllerHV_Index(SupportStore* store, ServiceConfig* config, uint32_t ignoredLimit,
                                     uint32_t ignoredTimeout);
    ~CWGUIModelViewControllerHV_Index() override;
    int ProcessInput(WebRequest* request) override;
    int ReservedHookA(int a, int b) override { return ReservedHook(a, b); }
    int ReservedHookB(int a, int b) override { return ReservedHook(a, b); }

    SupportStore* store;
    ServiceConfig* config;
    SessionStore requestTokens;   // store A: a day, a 391-byte text each
    SessionStore downloadTokens;  // store B: an hour, a 64-bit ticket id each
    std::mutex lock;
};

// The agent workspace's request gate: answers one request for the controller.
typedef int (*AgentRequestGate)(CWGUIModelViewControllerHV_Solver* controller, WebRequest* request);
// Installs the gate (none restores the sign-in-only fallback); called at start.
void SetAgentRequestGate(AgentRequestGate gate);

// The portal's request gate (the portal library's controller): answers one
// request for the controller; installed at start (none restores the minimal
// gate of this library).
typedef int (*PortalRequestGate)(CWGUIModelViewControllerHV_Index* controller, WebRequest* request);
void SetPortalRequestGate(PortalRequestGate gate);

// The callback registered for "/agent" and "/": slot 0 of the controller in user.
int DispatchToController(WebRequest* request, void* user);
// The page id of an agent path: what follows "/agent/" up to "?", 1 to 10
// digits (saturating), else 0.
uint32_t AgentPageIdFromPath(const char* path);
