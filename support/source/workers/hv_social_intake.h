// hv_social_intake.h - one inbound social message stored exactly once in the
// ticket of its conversation, or a ticket opened for a new conversation.
#pragma once

#include <stdint.h>

#include "db/hv_row_types.h"

class SupportStore;
struct ServiceConfig;
struct TextBuffer;

constexpr int32_t kSocialIdLimit = 624;

struct SocialMessage {
    const SocialChannelRow* channel = nullptr;
    const char* threadId = "";  // the platform conversation
    const char* senderId = "";
    const char* senderName = "";
    const char* messageId = "";
    const char* timeText = "";
    const TextBuffer* text = nullptr;
    const char* cursor = "";          // where the poller started
    int32_t* counter = nullptr;       // messages stored in this poll
    uint64_t* threadCache = nullptr;  // the conversation's stid, 0 unknown (may be null)
};

// 1 handled (stored now, stored before, or given up), 2 skipped for good, 0
// deferred (offered again at the next sweep; the poller stops its walk).
int IngestSocialMessage(const SocialMessage* message, SupportStore* store, const ServiceConfig* config);

// candidate after cursor: numeric compares unsigned 64-bit decimals, else
// bytes. Empty candidate: never; empty cursor: always.
int IsNewerSocialId(const char* candidate, const char* cursor, int numeric);

// "social.<sender>@x.invalid" (messenger, instagram by channel type).
void SocialRequesterAddress(int32_t chantype, const char* senderId, TextBuffer* out);
