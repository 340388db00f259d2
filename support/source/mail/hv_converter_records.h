// hv_converter_records.h - what goes into the message-body converter (hvmail_input)
// and what comes out (hvmail_result), their limits, and the conversion of result
// rows into the attachment parts the ticket store writes.
//
// Every list is the usual RowList header and owns its nodes; every node owns its
// texts. A value exactly at a limit is allowed.
#pragma once

#include <cstdint>

#include "core/hv_text_buffer.h"
#include "db/hv_param_list.h"
#include "db/hv_row_types.h"
#include "mail/hv_mail_counters.h"
#include "mail/hv_quote_trim.h"

constexpr int32_t HVMAIL_TEXT_MAX = 262144;
constexpr int32_t HVMAIL_HTML_MAX = 4194304;
constexpr int64_t HVMAIL_IMG_BYTES_MAX = 10485760;
constexpr int32_t HVMAIL_IMG_COUNT_MAX = 40;
constexpr int64_t HVMAIL_MSG_IMG_BYTES_MAX = 31457280;
constexpr int64_t HVMAIL_FILE_BYTES_MAX = 26214400;
constexpr int64_t HVMAIL_MSG_BYTES_MAX = 62914560;
constexpr int32_t HVMAIL_PARTS_MAX = 100;
constexpr int64_t HVMAIL_SOURCE_MAX = 8388608;
constexpr int32_t HVMAIL_CONTENT_ID_MAX = 256;
constexpr int32_t HVMAIL_SKIPPED_NAMES_MAX = 1000;
constexpr int32_t HVMAIL_SKIPPED_NAME_BYTES = 255;

// One part taken from a message: an attachment or an inline part of the body.
struct hvmail_part {
    TextBuffer filename;
    TextBuffer mime;
    TextBuffer contentid;  // without angle brackets, at most 256 bytes
    TextBuffer bytes;
    int32_t inline_;  // 1 when the part is an inline part of the body
    hvmail_part* previous;
    hvmail_part* next;
};
using hvmail_part_list = RowList<hvmail_part>;

// The converter's read-only view of an input. Null text pointers read as empty.
struct hvmail_input_view {
    const char* html;
    int64_t htmllen;
    int32_t htmltoolarge;
    const char* text;
    const hvmail_part_list* parts;
    const char* texthtml;
    int64_t texthtmllen;
    int32_t partsskipped;
    const TextItemList* priors;
};

struct hvmail_input {
    TextBuffer html;
    TextBuffer text;  // format=flowed already undone
    int32_t htmltoolarge;
    int32_t partsskipped;
    hvmail_part_list parts;
    TextBuffer texthtml;  // too-large HTML without a text body: its first 4 MiB, for text only
    hvmail_part_list skippednames;
    int32_t skippedoverflow;
    int32_t partsunsplit;  // multiparts whose body held no part, read as one text part (their raw body)
    int32_t partstoodeep;  // parts nested too deep to walk, kept as one text part (their raw text)
    TextItemList priors;   // earlier ticket texts: code = source kind, flag = requester wrote it
    hvmail_input_view view;
};

// One row of the result: a picture, a file, the source copy or a quoted-only file.
struct hvmail_row {
    TextBuffer filename;
    TextBuffer mime;
    TextBuffer bytes;
    TextBuffer contentid;
    TextBuffer sha256hex;
    int32_t source;      // 1: "original.html" or "original.txt"
    int32_t quotedonly;  // 1: a row of the quoted list
    hvmail_row* previous;
    hvmail_row* next;
};
using hvmail_row_list = RowList<hvmail_row>;

struct hvmail_result {
    int32_t format;  // 1 plain text, 5 rich HTML subset
    TextBuffer content;
    TextBuffer text;
    hvmail_row_list atts;
    hvmail_row_list quoted;
    hvmail_counters counters;
};

void hvmail_input_init(hvmail_input* in);
void hvmail_input_sync_view(hvmail_input* in);
void hvmail_input_free(hvmail_input* in);
hvmail_part* hvmail_attachments_append(hvmail_part_list* list);
void hvmail_attachments_clear(hvmail_part_list* list);
void hvmail_attachment_free(hvmail_part* part);

void hvmail_result_init(hvmail_result* result);
void hvmail_result_reset(hvmail_result* result);
void hvmail_result_free(hvmail_result* result);
void hvmail_rows_clear(hvmail_row_list* list);
void hvmail_row_free(hvmail_row* row);

// "quoted", "source", "file" or "inline".
const char* hvmail_row_kind(const hvmail_row* row);

// Links a part made from the row before `before` (or at the tail) and moves the row's
// bytes into it. 1, or 0 (null arguments, out of memory: the list as it was).
int InsertResultRowAsAttachmentPart(hvmail_row* row, AttachmentPartList* list, AttachmentPartNode* before);
// One part per row of result->atts, in order; the number appended, or -1.
int AppendResultRowsAsAttachmentParts(hvmail_result* result, AttachmentPartList* list);
