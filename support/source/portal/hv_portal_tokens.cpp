// hv_portal_tokens.cpp - the portal controller's token stores.
#include "portal/hv_portal_tokens.h"

#include <stdio.h>
#include <string.h>

#include <mutex>

#include "web/hv_page_controllers.h"

// Mints and resolves the portal's tokens in two stores held by the controller: requestTokens ties
// a token to an e-mail address, downloadTokens ties one to a ticket id. Issuing sweeps the store,
// creates a token, then writes the value through the pointer Find returns; a look-up copies the
// value back out. Both work under the controller's lock, because that pointer leads straight into
// the store's own data.
int CreateLinkToken(CWGUIModelViewControllerHV_Index* controller, const char* email, char* token)
{
    if (!controller || !token) return 1;
    token[0] = 0;
    std::lock_guard<std::mutex> guard(controller->lock);
    controller->requestTokens.Sweep();
    if (!controller->requestTokens.Create(token) || !token[0]) return 1;
    char* data = static_cast<char*>(controller->requestTokens.Find(token));
    if (!data) return 1;
    snprintf(data, HV_PORTAL_TOKEN_TEXT_ROOM, "%s", email ? email : "");
    return 0;
}

int FindLinkToken(CWGUIModelViewControllerHV_Index* controller, const char* token, char* email)
{
    if (!controller || !token || !email) return 1;
    email[0] = 0;
    if (strlen(token) != HV_PORTAL_TOKEN_LENGTH) return 1;
    std::lock_guard<std::mutex> guard(controller->lock);
    const char* data = static_cast<const char*>(controller->requestTokens.Find(token));
    if (!data) return 1;
    // Copied while the lock is still held, so the caller never keeps a pointer into the store;
    // email must have room for HV_PORTAL_TOKEN_TEXT_ROOM bytes.
    snprintf(email, HV_PORTAL_TOKEN_TEXT_ROOM, "%s", data);
    return 0;
}

int IssueAttachmentToken(CWGUIModelViewControllerHV_Index* controller, uint64_t qid, char* token)
{
    if (!controller || !token) return 1;
    token[0] = 0;
    std::lock_guard<std::mutex> guard(controller->lock);
    controller->downloadTokens.Sweep();
    if (!controller->downloadTokens.Create(token) || !token[0]) return 1;
    uint64_t* data = static_cast<uint64_t*>(controller->downloadTokens.Find(token));
    if (!data) return 1;
    *data = qid;
    return 0;
}

uint64_t FindAttachmentTicket(CWGUIModelViewControllerHV_Index* controller, const char* token)
{
    if (!controller || !token || strlen(token) != HV_PORTAL_TOKEN_LENGTH) return 0;
    std::lock_guard<std::mutex> guard(controller->lock);
    const uint64_t* data = static_cast<const uint64_t*>(controller->downloadTokens.Find(token));
    // 0 means no ticket, so a token issued for qid 0 would look the same as an unknown one.
    return data ? *data : 0;
}
