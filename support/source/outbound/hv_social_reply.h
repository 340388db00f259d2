// hv_social_reply.h - sending an agent's reply into a ticket's social
// conversation: an X direct message into the conversation, or a Graph API
// message from the page or account to the person. Runs on the request's
// thread after the reply was stored; nothing is stored or retried here.
#pragma once

#include <stdint.h>

class SupportStore;
struct TextBuffer;

// 1 sent (status 200 or 201); 0 not sent with the reason in reason (may be
// null): "bad args", "Could not be checked - try again.", "no social thread
// for this ticket", "channel not found", "channel has no access token",
// "channel access token could not be opened", "send failed - invalid
// conversation or account id", "provider error: ...", "send failed (status
// N)", "send failed - <transport error>".
int SendSocialReply(SupportStore* store, const TextBuffer* text, uint64_t qid, TextBuffer* reason);
