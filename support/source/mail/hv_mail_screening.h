// hv_mail_screening.h - the decision on one received message before it is
// stored: mail loops with the department's own mailbox, the administrator's
// screening rules, bounces and automatic replies. Runs on the mail worker's
// thread with its store.
#pragma once

#include <stdint.h>

#include "core/hv_text_buffer.h"
#include "db/hv_row_types.h"
#include "mail/hv_converter_records.h"

class SupportStore;
struct FetchedMessage;

enum ScreeningKind {
    kScreenAccept = 0,
    kScreenDrop = 1,
    kScreenHold = 2,
    kScreenFailed = 3,  // the requester directory could not be read
};

struct ScreeningVerdict {
    int32_t kind = kScreenAccept;
    const char* reason = nullptr;  // static text, drops only
    uint64_t ruleId = 0;
    int32_t riskLevel = 0;
    TextBuffer label = {};  // hold label, at most 624 bytes; the caller frees it
};

int ContainsNoCase(const char* text, const char* pattern);
int StartsWithNoCase(const char* text, const char* prefix);
int AnyNameContains(const hvmail_part_list* names, char words[][256], int count);

// The verdict's kind. sender is lower-case; texts may be null (read as empty).
int ScreenInboundMail(FetchedMessage* message, SupportStore* store, const char* sender, const char* subject,
                      const char* plainText, const char* convertedText, const hvmail_part_list* parts,
                      const hvmail_part_list* skippedNames, int32_t skippedOverflow, const ChannelEmailRow* channel,
                      const MailRuleRowList* rules, ScreeningVerdict* verdict);
