// hv_mail_threading.h - which ticket a received message answers: its
// In-Reply-To and References ids against the recorded Message-IDs, then the
// ticket tag in its subject; and the one form received ids are stored and
// looked up in.
#pragma once

#include <stdint.h>

#include "core/hv_text_buffer.h"

class SupportStore;
struct FetchedMessage;

#define HV_MESSAGE_ID_KEPT_MAX 1248

// The id without leading blanks and one "<", up to the first ">"; over 1,248
// bytes its hashed form ("<sha256 hex>@" HV_HASHED_MESSAGE_ID_DOMAIN).
// 1 prepared, 0 empty, -1 out of memory.
int PrepareMessageId(const char* raw, TextBuffer* out);

// 1 with the normalised 16-character tag, 0 with tag empty.
int FindTicketTagInSubject(const char* subject, char tag[17]);

// 1 found (*qid), 0 none, -1 a database read failed.
int FindThreadTicket(SupportStore* store, FetchedMessage* message, uint64_t* qid);
