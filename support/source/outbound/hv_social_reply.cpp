// hv_social_reply.cpp - the social send stand-in: no channel is wired in yet.
#include "outbound/hv_social_reply.h"

#include "core/hv_text_buffer.h"

int SendSocialReply(SupportStore*, const TextBuffer*, uint64_t, TextBuffer* reason)
{
    if (reason) {
        reason->Free();
        reason->AppendCStr("channel not found");
    }
    return 0;
}
