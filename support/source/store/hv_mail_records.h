// hv_mail_records.h - the mail-side records of the ticket store beside the
// SupportStore members: the AUDIT line of an over-long Message-ID (the mail
// worker and the reply mail write it too), the recent known texts of one
// ticket on a bare connection, and the statement texts that differ by back
// end (SQL Server's checked offline).
#pragma once

#include <cstdint>

#include "core/hv_text_buffer.h"
#include "db/hv_dbu.h"
#include "db/hv_row_types.h"

// MailDirection of a Message-ID record.
enum MailDirection : int32_t {
    MailDirectionInbound = 1,
    MailDirectionOutbound = 2,
};

// The known-text sources of a TextItem's code; its flag is 1 for a requester message.
enum KnownTextSource : int32_t {
    KnownTextSentMail = 1,
    KnownTextMessage = 3,
};

inline constexpr int32_t kMessageIdLimit = 1248;       // longest Message-ID recorded or looked up
inline constexpr int32_t kSentMailTextLimit = 262144;  // bytes kept of each sent body, and per known text
inline constexpr int64_t kKnownTextBudget = 1048576;   // bytes of known texts per reply
inline constexpr int32_t kKnownTextCount = 12;         // known texts per reply
inline constexpr int32_t kDroppedMailListed = 200;     // dropped mails the screening page shows

// "AUDIT mail threading: a Message-ID longer than 1248 bytes was not recorded (ticket %llu)".
void AuditOverlongMessageId(uint64_t qid);

// The length a sent body keeps: the whole text up to the limit, else the
// limit moved back over at most three continuation bytes onto a lead byte.
int32_t SentBodyKeptLength(const char* text, int32_t length, int32_t limit);

// The newest sent copies of a ticket (limit rows); replaces out.
void BuildRecentSentMailSql(TextBuffer* out, int32_t backEnd, int32_t limit);

// Up to textLimit texts of one ticket, newest first, within *budget bytes
// (lowered by every text taken): sent copies (source 1) merged by time with
// the requester, agent and system messages (source 3; not with sentOnly), a
// message that was mailed standing only as its sent copy.  *firstEsid
// (optional) receives the esid of the first sent copy taken.  Texts
// appended, or -1.
int32_t ReadRecentTicketTexts(CDBU* connection, int32_t sentOnly, uint64_t qid, uint64_t excludedEsid,
                              int32_t textLimit, int64_t* budget, TextItemList* list, uint64_t* firstEsid);
