// hv_mail_hold_text.cpp - held-mail parts and holding failing mail as text.
#include "mail/hv_mail_hold_text.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <mutex>

#include "core/hv_log.h"
#include "db/hv_support_store.h"
#include "mail/hv_held_file_name.h"
#include "mail/hv_mailbox_session.h"
#include "store/hv_held_mail_lock.h"
#include "store/hv_worker_lines.h"

namespace {

bool ValidMediaType(const TextBuffer& type)
{
    int32_t n = type.Length();
    if (n < 1 || n > 127) return false;
    const char* s = type.CStr();
    int slashes = 0;
    for (int32_t i = 0; i < n; i++) {
        char c = s[i];
        if (c == '/') {
            if (i == 0 || i == n - 1) return false;
            slashes++;
            continue;
        }
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || strchr("!#$&^_.+-", c);
        if (!ok) return false;
    }
    return slashes == 1;
}

void Audit(const char* text)
{
    WriteLogSinkLine(text);
}

}  // namespace

int CollectHeldAttachments(const hvmail_input* in, AttachmentPartList* out, int32_t* overLimit)
{
    int made = 0;
    int64_t total = 0;
    for (const hvmail_part* part = in ? in->parts.first : nullptr; part; part = part->next) {
        int64_t n = part->bytes.Length();
        if (n < 1) continue;
        if (n > HV_HELD_PART_MAX || total + n > HV_HELD_MESSAGE_MAX) {
            if (overLimit) (*overLimit)++;
            continue;
        }
        AttachmentPartNode* node = AppendAttachmentPart(out);
        SanitizeHeldFileName(part->filename.CStr(), &node->filename);
        if (ValidMediaType(part->mime)) {
            node->contenttype.Assign(part->mime.CStr(), part->mime.Length());
            for (int32_t i = 0; i < node->contenttype.Length(); i++) {
                char& c = node->contenttype.data[i];
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
            }
        } else {
            node->contenttype.AppendCStr("application/octet-stream");
        }
        node->content.Assign(part->bytes.CStr(), part->bytes.Length());
        node->contentid.Assign(part->contentid.CStr(), part->contentid.Length());
        node->isinline = part->inline_;
        if (node->filename.Failed() || node->contenttype.Failed() || node->content.Failed() || node->contentid.Failed())
            return -1;
        total += n;
        made++;
    }
    return made;
}

int HoldFailedMailAsText(MailboxSession* session, SupportStore* store, uint32_t number, const ChannelEmailRow* channel,
                         int32_t failed, const char* sender, const char* name, const char* subject,
                         const char* messageId, const char* text, const hvmail_input* in)
{
    char line[600];
    bool hasSender = sender && *sender;
    if (hasSender) {
        TextBuffer body = {};
        body.AppendCStr(text && *text ? text : " ");
        AttachmentPartList parts = {};
        int32_t over = 0;
        int n = in ? CollectHeldAttachments(in, &parts, &over) : 0;
        if (n < 0) n = 0;

        bool dbFailure = false, alreadyTicket = false, alreadyHeld = false, held = false;
        uint64_t heldId = 0;
        int32_t kept = 0, earlierFiles = 0;
        {
            std::lock_guard<std::mutex> lock(HeldMailLock());
            if (messageId && *messageId) {
                uint64_t qid = 0;
                int rc = store->FindMessageIdRows(messageId, &qid);
                if (rc < 0)
                    dbFailure = true;
                else if (rc == 1)
                    alreadyTicket = true;
                if (!dbFailure && !alreadyTicket) {
                    uint64_t earlier = 0;
                    rc = store->FindHeldMailByMessageId(messageId, &earlier);
                    if (rc < 0)
                        dbFailure = true;
                    else if (rc == 1 && earlier) {
                        alreadyHeld = true;
                        heldId = earlier;
                        earlierFiles = store->ListHeldAttachments(earlier);
                        if (earlierFiles < 0) earlierFiles = 0;
                    }
                }
            }
            if (!dbFailure && !alreadyTicket && !alreadyHeld) {
                int32_t reason = 0;
                TextBuffer none = {};
                heldId = store->StoreHeldMail(time(nullptr), 0, 1, channel->deptid, channel->defaultpriorityid, sender,
                                              name ? name : "", subject ? subject : "", messageId ? messageId : "",
                                              HV_HELD_LABEL_FAILED, &body, &none, &reason);
                if (heldId) {
                    held = true;
                    if (n > 0) {
                        int32_t stored = store->StoreHeldAttachments(heldId, &parts, &reason);
                        kept = stored;
                        // A partial set of files is worse than none: keep the text alone.
                        if (stored != n) {
                            kept = 0;
                            if (store->DeleteHeldAttachments(heldId) < 0) {
                                store->DeleteHeldMail(heldId);
                                held = false;
                            }
                        }
                    }
                }
            }
        }
        body.Release();
        FreeAttachmentPartList(&parts);

        if (dbFailure) {
            snprintf(line, sizeof line,
                     "AUDIT mail ingest: an email failed %d times and could not be checked against the database - left "
                     "in the mailbox for the next sweep",
                     failed);
            Audit(line);
            return 1;
        }
        if (alreadyTicket || alreadyHeld || held) {
            if (alreadyTicket)
                snprintf(
                    line, sizeof line,
                    "AUDIT mail ingest: an email failed %d times but is already a ticket - removed from the mailbox",
                    failed);
            else if (alreadyHeld)
                snprintf(line, sizeof line,
                         "AUDIT mail ingest: an email failed %d times but is already held for review (held mail %llu, "
                         "%d file(s)) - removed from the mailbox",
                         failed, static_cast<unsigned long long>(heldId), earlierFiles);
            else
                snprintf(line, sizeof line,
                         "AUDIT mail ingest: an email failed %d times and is held for review as text (held mail %llu, "
                         "%d of %d file(s) kept) - removed from the mailbox",
                         failed, static_cast<unsigned long long>(heldId), kept, n);
            Audit(line);
            session->MarkDeleted(number);
            return 0;
        }
        if (failed < 13) {
            snprintf(line, sizeof line,
                     "AUDIT mail ingest: an email failed %d times and could not be held for review yet - left in the "
                     "mailbox for the next sweep",
                     failed);
            Audit(line);
            return 1;
        }
    }
    if (!store->RecordDroppedMail(hasSender ? sender : "", subject ? subject : "",
                                  "could not be stored after repeated attempts")) {
        WriteWorkerLine("Mail handler: a message that keeps failing could not be held or recorded either - left in the "
                        "mailbox",
                        1);
        return 1;
    }
    snprintf(line, sizeof line,
             "AUDIT mail ingest: an email failed %d times and could not be held - recorded in the dropped-mail log and "
             "removed from the mailbox",
             failed);
    Audit(line);
    session->MarkDeleted(number);
    return 0;
}
