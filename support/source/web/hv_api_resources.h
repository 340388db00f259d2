// hv_api_resources.h - the REST API's seven resource handlers. The route layer
// (hv_api_routes.h) has checked the token, the method and the write permission
// and hands over the main store, the token's department scope (0: all) and the
// route value. Each handler answers the request itself and returns the status.
//
// Department scope rule: a ticket is visible when it exists, is not merged into
// another and the scope is 0 or its department; an invisible ticket answers
// exactly like a missing one.
#pragma once

#include <stdint.h>

struct WebRequest;
class SupportStore;

// Largest names and subject a create keeps (bytes, cut at a character
// boundary). A description or reply text is stored whole: the request body's
// limit (262,144 bytes, hv_api_routes.cpp) bounds it, as the support form's
// plain description is bounded, and nothing a caller was told is stored is
// ever shortened.
inline constexpr int32_t kApiEmailLimit = 200;
inline constexpr int32_t kApiNameLimit = 200;
inline constexpr int32_t kApiSubjectLimit = 500;

int HandleApiListTickets(WebRequest* request, SupportStore* store, uint32_t scope);
int HandleApiCreateTicket(WebRequest* request, SupportStore* store, uint32_t scope, const char* body);
int HandleApiGetTicket(WebRequest* request, SupportStore* store, uint32_t scope, const char* tag);
int HandleApiAddReply(WebRequest* request, SupportStore* store, uint32_t scope, const char* tag, const char* body);
int HandleApiListTicketAttachments(WebRequest* request, SupportStore* store, uint32_t scope, const char* tag);
int HandleApiGetAttachment(WebRequest* request, SupportStore* store, uint32_t scope, const char* idText);
int HandleApiListEvents(WebRequest* request, SupportStore* store, uint32_t scope);
