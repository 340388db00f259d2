// hv_held_mail_approval.h - turning one held mail into a ticket and putting a
// held mail back in the queue, with the audit lines both write.  The mail
// screening page calls these while it holds HeldMailLock.
#pragma once

#include <stdint.h>

#include "db/hv_row_types.h"

class SupportStore;
struct TextBuffer;

enum HeldApproveFailure : int32_t {
    kHeldApproveOk = 0,
    kHeldApproveCheckFailed = 1,  // the duplicate check could not run
    kHeldApproveFailed = 2,
};

struct HeldApproveResult {
    TextBuffer* tag;        // receives the ticket's tag (caller's buffer)
    int32_t alreadyTicket;  // 1 when the Message-ID already named a ticket
    int32_t failure;        // HeldApproveFailure
    int32_t filesDropped;   // files the ticket store could not keep
};

// The ticket id (0 on failure).  parts is consumed (emptied).
uint64_t ApproveHeldMailIntoTicket(SupportStore* store, const HeldMailRow* held, const char* html,
                                   AttachmentPartList* parts, HeldApproveResult* result);
// Stores the row again as a new held mail keeping its adddate, then moves the
// old id's remaining parts over.  The new id, or 0; *moved the parts moved.
uint64_t ReholdHeldMail(SupportStore* store, const HeldMailRow* held, const char* html, int32_t* moved);

void LogHeldMailApproveOutcome(uint64_t oldId, uint64_t newId, int32_t moved, int32_t filesRead);
// newId equal to oldId: the mail stayed held as it was.
void LogHeldMailChanged(uint64_t oldId, uint64_t newId, int32_t filesRead, int32_t filesNow, int32_t moved);
// A "Mail admin:" line to standard output and the service log.
void SayMailAdmin(const char* text);
// First name before the first blank, last name after it with leading blanks
// skipped; without a blank all of it is the first name.
void SplitRequesterName(const char* name, TextBuffer* first, TextBuffer* last);
// Cut to at most limit bytes; a UTF-8 sequence the cut falls into is dropped whole.
void CutTextAtCharacter(TextBuffer* text, int32_t limit);
