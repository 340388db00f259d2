// hv_message_parts.h - what the mail sweep and the converter read from a parsed
// message: sender, subject, header values, the text and HTML bodies, and the
// attachment list.
#pragma once

#include <cstdint>

#include "core/hv_text_buffer.h"
#include "db/hv_row_types.h"
#include "mail/hv_fetched_message.h"
#include "mail/hv_mime_part.h"

constexpr int32_t kAddressTextMax = 390;
constexpr int64_t kHtmlBodyMax = 8388608;
constexpr int64_t kPartTextMax = 4194304;
constexpr int64_t kSmallMessageTextMax = 2097152;
constexpr int32_t kPartSearchDepthMax = 64;

// One address: display name and mailbox, each at most 390 bytes.
struct AddressEntry {
    char displayName[kAddressTextMax + 1];
    char mailbox[kAddressTextMax + 1];
};
// At most one entry: the first address of the header.
struct AddressList {
    int32_t count;
    AddressEntry entry;
};

// The main part of the parsed message, or null.
MimePart* MessageMainPart(const FetchedMessage* msg);

// The From (or Sender) address, cut to 390 bytes a text; the number of entries, 0 or 1.
int FetchedMessageFromAddresses(const FetchedMessage* msg, AddressList* out);
int FetchedMessageSenderAddresses(const FetchedMessage* msg, AddressList* out);
// The decoded subject as UTF-8, or empty.
void FetchedMessageSubject(const FetchedMessage* msg, TextBuffer* out);
// The raw first value of a header, unfolded and trimmed; 1 found, 0 not.
int FetchedMessageHeaderValue(const FetchedMessage* msg, const char* name, TextBuffer* out);
// The message ids ("<...>", brackets dropped) of In-Reply-To or References, in order;
// the number appended to `ids`, or -1 when memory ran out.
int FetchedMessageHeaderIds(const FetchedMessage* msg, const char* name, TextItemList* ids);

// Body search from a part: the text/plain or text/html part that is the body.
MimePart* FindTextPlainPart(MimePart* part);
MimePart* FindTextHtmlPart(MimePart* part);
MimePart* FindSingleHtmlPart(const FetchedMessage* msg);
// The text/plain body under a part, with a depth limit of 64.
MimePart* hvmail_find_text_part(MimePart* part, int depth);
// 1 when the part is a non-first child of a multipart/related under root.
int IsRelatedInlinePart(MimePart* root, MimePart* part, int depth);

// The HTML body as UTF-8 into out (empty when none); *failed = 1 when the body is
// over 8 MiB raw or decoded. -1 out of memory, else 0.
int FetchedMessageHtmlBody(FetchedMessage* msg, TextBuffer* out, int* failed);
// A single part's text (its first 4 MiB of data) as UTF-8: 1 text, 0 none, -1 memory.
int DecodePartText(MimePart* part, TextBuffer* out);

// The attachment list, collected on first use; its length.
int32_t FetchedMessageCountAttachments(FetchedMessage* msg);
MimePart* FetchedMessageAttachment(FetchedMessage* msg, int32_t index);
// The single part's file name, else empty.
void FetchedMessageAttachmentFileName(FetchedMessage* msg, int32_t index, TextBuffer* out);
// The content id without blanks and one pair of angle brackets when 1 to 256
// characters and bytes remain, else empty.
void FetchedMessageAttachmentContentId(FetchedMessage* msg, int32_t index, TextBuffer* out);
