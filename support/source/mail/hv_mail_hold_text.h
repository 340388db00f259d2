// hv_mail_hold_text.h - received mail's parts as held-mail files, and the
// last resort for a message that keeps failing: held for review as text with
// what files can be kept, or after 13 failures given up into the dropped-mail
// log, so that it neither stays in the mailbox for ever nor is lost.
#pragma once

#include <stdint.h>

#include "core/hv_text_buffer.h"
#include "db/hv_row_types.h"
#include "mail/hv_converter_records.h"

class MailboxSession;
class SupportStore;

#define HV_HELD_PART_MAX     26214400
#define HV_HELD_MESSAGE_MAX  62914560
#define HV_HELD_LABEL_FAILED "Could not be stored automatically"

// The input's parts as attachment parts (safe names, checked media types),
// those over the limits counted in *overLimit. The number made, or -1.
int CollectHeldAttachments(const hvmail_input* in, AttachmentPartList* out, int32_t* overLimit);

// 0 dealt with and marked deleted, 1 left for the next sweep. Texts may be
// null; in (for the files) may be null.
int HoldFailedMailAsText(MailboxSession* session, SupportStore* store, uint32_t number, const ChannelEmailRow* channel,
                         int32_t failed, const char* sender, const char* name, const char* subject,
                         const char* messageId, const char* text, const hvmail_input* in);
