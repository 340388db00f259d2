// hv_agent_desks.cpp - the networks an agent signed in from lately.
#include "agent/hv_agent_desks.h"

#include <stdio.h>
#include <string.h>

#include "web/hv_network_key.h"
#include "web/hv_page_controllers.h"

// Remembers, for each agent, the networks of his sign-ins in a fixed set of places inside the
// controller's map. Addresses are reduced to a network key first, so two addresses with the same
// key share a place.
bool IsAgentDeskLocked(CWGUIModelViewControllerHV_Solver* controller, uint64_t agentId, const char* address,
                       int64_t now)
{
    auto found = controller->agentDesks.find(agentId);
    if (found == controller->agentDesks.end()) return false;
    char network[HV_NETWORK_KEY_MAX + 1];
    SubmissionAddressKey(address, network);
    // A zero signedInAt marks an unused place. A time later than now, as after a clock set back,
    // doesn't count.
    for (const AgentDesk& d : found->second.desk)
        if (d.signedInAt && strcmp(d.network, network) == 0)
            return now >= d.signedInAt && now - d.signedInAt < HV_AGENT_DESK_SECONDS;
    return false;
}

void NoteAgentDeskLocked(CWGUIModelViewControllerHV_Solver* controller, uint64_t agentId, const char* address,
                         int64_t now)
{
    char network[HV_NETWORK_KEY_MAX + 1];
    SubmissionAddressKey(address, network);
    AgentDesks& desks = controller->agentDesks[agentId];
    AgentDesk* place = nullptr;
    for (AgentDesk& d : desks.desk) {
        if (d.signedInAt && strcmp(d.network, network) == 0) {
            place = &d;
            break;
        }
        // An unused place has time 0, so it is taken before the oldest sign-in is overwritten.
        if (!place || d.signedInAt < place->signedInAt) place = &d;
    }
    snprintf(place->network, sizeof place->network, "%s", network);
    place->signedInAt = now;
}
