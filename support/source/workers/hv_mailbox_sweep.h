// hv_mailbox_sweep.h - one pass of the mail worker over every department
// mailbox: each message is skipped, dropped into the dropped-mail log, held
// for review, added to its ticket as a requester reply or made a new ticket,
// and leaves the mailbox only after that is stored. The crash-loop journal of
// the worker run counts crashes and failures per message.
#pragma once

#include <stdint.h>

#include <vector>

#include "core/hv_text_buffer.h"

class SupportStore;
struct MailJournal;
struct WorkerSupervisor;

// What one worker run keeps between its sweeps: the journal (none: no
// crash-loop protection) and the channels already warned about a password
// sent in clear text.
struct MailWorkerRun {
    MailJournal* journal = nullptr;
    std::vector<uint32_t> clearTextWarned;
};

#define HV_MAIL_LARGEST_DOWNLOAD 94371840LL
#define HV_MAIL_SWEEP_BUDGET     536870912LL
#define HV_MAIL_SWEEP_MESSAGES   300
#define HV_HELD_MAIL_EXPIRY      5184000

// 0 after a sweep (also one cut short by a stop), 1 when it could not start
// (no store, or the screening rules could not be read). run may be null.
int SweepMailboxes(WorkerSupervisor* record, SupportStore* store, MailWorkerRun* run);

// "Last, First (x)" -> "First Last"; first name up to the last blank.
void NormalizeDisplayName(const char* raw, char out[391]);
void SplitDisplayName(const char* name, TextBuffer* first, TextBuffer* last);
