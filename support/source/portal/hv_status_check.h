// hv_status_check.h - page 16, where a requester without an account finds out
// where a request stands: the look-up by ticket number and e-mail address, the
// form, and the answering of the finished page. The dispatch of the page is in
// hv_status_page.*, the reply branch in hv_portal_reply.*.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "db/hv_row_types.h"

struct WebRequest;
struct TextBuffer;
class SupportStore;
class CWGUIModelViewControllerHV_Index;

enum {
    HV_TICKET_NUMBER_LENGTH = 16,
    HV_LOOKUP_EMAIL_MAX = 254,
    HV_LOOKUP_NUMBER_REFILL_MAX = 64,
};

// The refill of the form; every text may be null.
struct StatusFormState {
    const char* ticketNumber;
    const char* email;
    const char* emailError;
    const char* linkEmail;
    const char* linkEmailError;
};

extern const char kLookupNotFound[];
// The look-up's answer while the database cannot be read: no ticket is called
// missing for it.
extern const char kLookupUnreachable[];

// The look-up address check over the field's length bytes: the field error, or
// null when the address passes. A NUL inside counts as a bad address.
const char* LookupEmailError(const char* email, int32_t length);

// 1 and the 16-character tag in out (17 bytes), or 0 and an empty out.
int NormaliseTicketNumber(const char* text, char* out);

// 1 when the requester may see the ticket (row holds the last ticket of a merge
// chain), 0 otherwise, -1 when the database could not be read. merged and
// normalised (17 bytes) may be null.
int FindRequesterTicket(SupportStore* store, const char* number, const char* email, QueryRow* row, int* merged,
                        char* normalised);

// The portal can mail a link: a usable sending channel exists.
int IsPortalMailAvailable(SupportStore* store);

// Appends the form page body. Error and success texts go in as they are; refill
// values and field errors are escaped.
void RenderStatusCheckForm(TextBuffer* out, int32_t pageId, const char* error, const char* success, int embed,
                           int mailAvailable, const StatusFormState* state);

// Answers page 16 with the body: the out-of-memory answer when the body failed,
// else the page, as an error page when errorFlag is set.
void AnswerStatusPage(WebRequest* request, SupportStore* store, TextBuffer* body, int embed, int errorFlag);
