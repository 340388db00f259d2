// hv_message_insert.h - the message insert every store writer shares (one
// parameter builder, one re-check), and the AUDIT line of an event whose
// ticket could not be read.
#pragma once

#include <cstdint>

#include "db/hv_dbu.h"
#include "db/hv_row_types.h"
#include "store/hv_store_statements.h"

// The re-check of a message insert: the newest message with these values.
// Replaces out's statement and parameters; 0, or -1 when they could not be built.
int32_t PrepareMessageRecheck(SelectContext* out, int32_t msgtype, uint64_t qid, uint64_t adddate, uint64_t authorid,
                              uint32_t attachcount, const TextBuffer* textcontent);

// After a commit whose answer was lost: the message with these values, if the
// commit took effect.  1 found (*mid), 0 not stored, -1 the check failed
// (*mid 0 unless found).  On MariaDB the look runs on a reopened connection,
// which first ends the lost session, so a COMMIT the server was still
// running has finished or been rolled back by then; when the old session
// does not end in time the look fails (-1).
int32_t FindCommittedMessage(CDBU* connection, int32_t msgtype, uint64_t qid, uint64_t adddate, uint64_t authorid,
                             uint32_t attachcount, const TextBuffer* textcontent, uint64_t* mid);

// Inserts the message row with PrepareMessageRecheck's re-check after a lost
// connection.  The new mid, or 0 with *reason (StoreFailureReason, may be null).
uint64_t InsertMessageRow(CDBU* connection, const MessageRow* row, int32_t* reason);

// A message's author as stored: names cut to the name limit, e-mail unchanged.
struct MessageAuthor {
    ScopedTextBuffer firstname, lastname, email;
    // false when a copy could not be made; missing texts read as empty.
    bool Set(const char* first, const char* last, const char* mail);
};

// What one writer stores besides the author (chid, langid and overflowmid 0
// unless given; subject empty unless given).
struct MessageFields {
    uint64_t qid;
    int64_t adddate;
    uint32_t msgtype;
    uint64_t authorid;
    uint32_t chtype;
    uint32_t chid;
    uint32_t format;
    const TextBuffer* subject;  // may be null
    const TextBuffer* content;
    const TextBuffer* textcontent;
    uint32_t attachcount;
};

// InsertMessageRow of the row these make.
uint64_t InsertAuthoredMessage(CDBU* connection, const MessageFields& fields, const MessageAuthor& author,
                               int32_t* reason);

// "AUDIT ticket event %d for ticket %llu was not stored - the ticket could not be read".
void AuditEventTicketUnreadable(int32_t code, uint64_t qid);
