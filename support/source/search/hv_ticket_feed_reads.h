// hv_ticket_feed_reads.h - the two small reads the ticket feed makes on its
// own connection: the ticket fields every message document of a ticket
// carries, and the id of the next message after one. Both answer 1 found,
// 0 none, -1 failed, so the feed can tell an absent row from a failed read.
#pragma once

#include <stdint.h>

#include <string>

class SupportStore;
struct TextBuffer;

struct TicketIndexInfo {
    std::string qtag;
    std::string subject;
    uint32_t deptid = 0;
};

// A tag or subject that could not be held in memory is a failure (-1): read
// as "no such ticket" it would index the ticket's messages without them.
int ReadTicketIndexInfo(SupportStore* store, TicketIndexInfo* info, uint64_t qid);
int ReadNextMessageId(SupportStore* store, uint64_t* id, uint64_t mid);

// The statements as each back end is sent them (1 SQLite, 2 MySQL/MariaDB,
// 3 SQL Server).
void BuildTicketIndexInfoSelect(TextBuffer* out);
void BuildNextMessageIdSelect(TextBuffer* out, int32_t backEnd);
