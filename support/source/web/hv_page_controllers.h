// hv_page_controllers.h - the two page controllers the web server dispatches to:
// the agent workspace ("/agent") and the customer portal ("/" and the REST API
// under "/api/v1"). Both keep the main store and the configuration; the agent
// controller guards its sessions and sign-in throttle slots with one lock, the
// portal controller its two token stores with another.
//
// The pages are not built yet: every request is answered 404.
#pragma once

#include <stdint.h>

#include <mutex>

struct mg_connection;
class SupportStore;
struct ServiceConfig;

class CWGUIModelViewController {
public:
    // Slot 0: handles one request; returns the HTTP status it answered with.
    virtual int ProcessInput(struct mg_connection* conn) = 0;
    virtual ~CWGUIModelViewController() {}
};

enum {
    HV_SIGNIN_THROTTLE_SLOTS = 512
};

struct SignInThrottleSlot {
    uint32_t addressHash;
    uint32_t failures;
    int64_t firstFailure;
};

class CWGUIModelViewControllerHV_Solver : public CWGUIModelViewController {
public:
    CWGUIModelViewControllerHV_Solver(SupportStore* store, ServiceConfig* config, uint32_t sessionAgeLimit,
                                      uint32_t sessionTimeout);
    ~CWGUIModelViewControllerHV_Solver() override;
    int ProcessInput(struct mg_connection* conn) override;

    SupportStore* store;
    ServiceConfig* config;
    uint32_t sessionAgeLimit;  // seconds (solvseslimit)
    uint32_t sessionTimeout;   // seconds (solvtimeout)
    SignInThrottleSlot throttle[HV_SIGNIN_THROTTLE_SLOTS];
    std::mutex lock;
};

class CWGUIModelViewControllerHV_Index : public CWGUIModelViewController {
public:
    // The two further values are accepted and ignored: the token stores use fixed ages.
    CWGUIModelViewControllerHV_Index(SupportStore* store, ServiceConfig* config, uint32_t ignoredLimit,
                                     uint32_t ignoredTimeout);
    ~CWGUIModelViewControllerHV_Index() override;
    int ProcessInput(struct mg_connection* conn) override;

    SupportStore* store;
    ServiceConfig* config;
    uint32_t requestTokenAge;   // 86,400 s
    uint32_t downloadTokenAge;  // 3,600 s
    std::mutex lock;
};

// The handler registered for "/agent" and "/": slot 0 of the controller in user.
int DispatchToController(struct mg_connection* conn, void* user);
// The handler registered for "/api/v1" with the portal controller as user.
int HandleRestApiRequest(struct mg_connection* conn, void* user);
// Writes a small 404 answer; returns 404.
int AnswerNotFound(struct mg_connection* conn);
