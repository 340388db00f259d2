// hv_portal_tokens.h - the portal controller's two token stores: link tokens
// (a day, token to e-mail address) and attachment tokens (an hour, token to
// ticket id). Each call takes the controller's lock for one store call and
// never holds it while a page is built or the store is read.
#pragma once

#include <stdint.h>

class CWGUIModelViewControllerHV_Index;

enum {
    HV_PORTAL_TOKEN_LENGTH = 40,
};

// Token stores. Tokens are 40 lower-case hexadecimal characters (41 bytes with
// the terminator). Create: 0 and the token, 1 when none could be made.
int CreateLinkToken(CWGUIModelViewControllerHV_Index* controller, const char* email, char* token);
// 0 and the e-mail address (391 bytes) of a live link token, 1 otherwise.
int FindLinkToken(CWGUIModelViewControllerHV_Index* controller, const char* token, char* email);
int IssueAttachmentToken(CWGUIModelViewControllerHV_Index* controller, uint64_t qid, char* token);
// The ticket id of a live attachment token, 0 otherwise.
uint64_t FindAttachmentTicket(CWGUIModelViewControllerHV_Index* controller, const char* token);
