// hv_confirmation_mail.h - the mail that confirms a web-form request: ticket
// number, status link and an invitation to reply, sent over the department's
// sending channel and recorded with the ticket so the reply threads back.
#pragma once

#include <stdint.h>

struct WebRequest;
struct TextBuffer;
class SupportStore;
class CWGUIModelViewControllerHV_Index;

// Sends the confirmation of a stored ticket. 1 when the mail went out (and was
// recorded); 0 when nothing was sent, also when the visitor's network or the
// address has had its share of public mails (AllowPublicMail). A failure after
// a channel was found writes one rate-limited line naming the ticket and the
// reason.
int SendConfirmationMail(WebRequest* request, CWGUIModelViewControllerHV_Index* controller, uint64_t qid,
                         uint32_t deptid, const char* email, const char* tag, const TextBuffer* subject);

// Records a sent portal mail with the ticket: the Message-ID row (when an id is
// given) and the sent-mail row holding the body's text rendering. Nothing for
// ticket 0.
void RecordConfirmationMail(SupportStore* store, const char* messageId, uint64_t qid, const TextBuffer* html);

// The mail's HTML body (exposed for its tests); an empty link leaves the
// status-check sentence out.
void BuildConfirmationBody(const char* subject, int32_t subjectLength, const char* tag, const char* link,
                           TextBuffer* out);
