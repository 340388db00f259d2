// hv_social_reply.h - sending an agent's reply into a ticket's social
// conversation. Until the social channels are wired in, every send answers
// that the channel was not found.
#pragma once

#include <stdint.h>

class SupportStore;
struct TextBuffer;

// 1 sent; 0 not sent with the reason in reason (may be null).
int SendSocialReply(SupportStore* store, const TextBuffer* text, uint64_t qid, TextBuffer* reason);
