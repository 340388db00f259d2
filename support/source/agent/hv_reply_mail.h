// hv_reply_mail.h - the mail an agent's reply becomes for the requester of a
// ticket, and the picture resolver that keeps only pictures that travel with it.
#pragma once

#include <stdint.h>

#include "db/hv_row_types.h"

class SupportStore;
struct TextBuffer;

// The accepted pictures of one mail, in list order.
struct AttachedPictures {
    const AttachmentPart** parts;
    int32_t count;
};

// 1 the SMTP server took the message (its Message-ID and a sent copy are then
// recorded as far as the database allows), 0 nothing sent and nothing stored.
int SendReplyMail(SupportStore* store, const QueryRow* ticket, uint64_t mid, const TextBuffer* text,
                  const TextBuffer* html, const char* address, const char* ratingLink,
                  const AttachmentPartList* pictures);

// 1 with out = "cid:<id>" when the id is an accepted picture's, else 0.
int ResolveAttachedPictureCid(const AttachedPictures* context, const char* contentId, TextBuffer* out);

// Seconds the SMTP session may take for that many bytes of pictures: 30, plus
// 10 per started MiB, at most 120.
int ReplyMailTimeLimit(int64_t pictureBytes);

// A received Message-ID fit to be repeated in In-Reply-To and References:
// printable ASCII without blank, "<" or ">".
int IsRepeatableMessageId(const char* id);
