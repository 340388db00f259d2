// hv_chat_transcript.h - the mail that gives a visitor the whole conversation
// when the chat ends, sent over the chat department's sending channel and
// recorded with the chat ticket so that a reply to it threads back.
#pragma once

#include <stdint.h>

#include "db/hv_row_types.h"

struct TextBuffer;
struct WebRequest;
class SupportStore;
class CWGUIModelViewControllerHV_Index;

// The pseudo-domain of the addresses made up for visitors who gave none; no
// mail is ever sent to it.
#define HV_CHAT_VISITOR_DOMAIN "visitor.helvane.invalid"

// Mails the transcript of the session's ticket to visemail: 1 sent (and
// recorded); 0 not sent, also when the visitor's network or the address has
// had its share of public mails (AllowPublicMail). Silent: a failure is only
// the result.
int SendChatTranscript(WebRequest* request, CWGUIModelViewControllerHV_Index* controller, const ChatSessionRow* session,
                       const char* tag);

// The mail's HTML body for the ticket's messages (exposed for its tests).
void BuildChatTranscriptBody(SupportStore* store, const ChatSessionRow* session, const char* tag,
                             const MessageRowList* messages, TextBuffer* out);
