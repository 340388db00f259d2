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
#include "store/hv_store_types.h"
#include "store/hv_worker_lines.h"

namespace {

// Turns the parts of a received message into attachment records, and settles what becomes of a
// message that keeps failing to be stored. HoldFailedMailAsText collects the parts, then under the
// held-mail lock looks for an existing ticket or held copy, stores or replaces a copy, and notes
// the result in a HoldOutcome. After the lock is released, that outcome alone picks the audit line
// and the return value. The message is marked deleted only once a ticket, a held copy or a
// dropped-mail record exists for it; otherwise it stays in the mailbox.
bool ValidMediaType(const TextBuffer& type)
{
    int32_t n = type.Length();
    if (n < 1 || n > 127) return false;
    const char* s = type.CStr();
    int slashes = 0;
    for (int32_t i = 0; i < n; i++) {
        char c = s[i];
        if (c == '/') {
            // A slash at either end leaves one side empty, so "/plain" and "text/" are refused
            // here.
            if (i == 0 || i == n - 1) return false;
            slashes++;
            continue;
        }
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || strchr("!#$&^_.+-", c);
        if (!ok) return false;
    }
    // "text/plain" counts one slash and passes, "a/b/c" counts two and fails. A type with
    // parameters has already failed at its semicolon.
    return slashes == 1;
}

void Audit(const char* text)
{
    WriteLogSinkLine(text);
}

}  // namespace

// Appends to the caller's list, which the caller frees, also after -1 when some nodes have already
// been made. Empty parts are skipped without being counted in overLimit, and a null input gives 0.
int CollectHeldAttachments(const hvmail_input* in, AttachmentPartList* out, int32_t* overLimit)
{
    int made = 0;
    int64_t total = 0;
    for (const hvmail_part* part = in ? in->parts.first : nullptr; part; part = part->next) {
        int64_t n = part->bytes.Length();
        if (n < 1) continue;
        // Only kept parts add to the total, so a small part can still follow a skipped one. After
        // two parts of 25000000 bytes, one of 20000000 would reach 70000000 and is skipped, but a
        // later one of 10000000 brings the total to 60000000 and is kept.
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
                // Lowercases ASCII letters by hand, independent of the locale: "Image/PNG" is
                // stored as "image/png".
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
            }
        } else {
            node->contenttype.AppendCStr("application/octet-stream");
        }
        node->content.Assign(part->bytes.CStr(), part->bytes.Length());
        node->contentid.Assign(part->contentid.CStr(), part->contentid.Length());
        node->isinline = part->inline_;
        // One failed copy ends the whole collection, so the returned number never includes a node
        // with a missing field.
        if (node->filename.Failed() || node->contenttype.Failed() || node->content.Failed() || node->contentid.Failed())
            return -1;
        total += n;
        made++;
    }
    return made;
}

namespace {

// The failures after which nothing is given up yet: the database may simply
// have been away for a moment.
bool IsPassingFailure(int32_t reason)
{
    return reason == StoreFailureLost || reason == StoreFailureTransient || reason == StoreFailureUnsettled;
}

// What the locked part of a hold found and did.
struct HoldOutcome {
    // Each of these three keeps a new copy from being made. dbFailure leaves the message in the
    // mailbox; the other two let it be removed.
    bool dbFailure = false, alreadyTicket = false, alreadyHeld = false;
    uint64_t earlier = 0;  // an earlier held copy of the same message
    int32_t earlierFiles = 0;
    bool earlierPartial = false, replaced = false, replaceFailed = false;
    uint64_t newId = 0;  // the new copy, when one stands
    // Files stored with the new copy; set back to 0 when the set came out incomplete.
    int32_t kept = 0;
    uint64_t unremovable = 0;  // a partial new copy that could not be removed
    int32_t failureClass = 0;  // why no new copy stands
};

// Returns the new id, or 0 with the cause in reason. Null texts become empty, except sender, which
// the caller has already found to be non-empty.
uint64_t StoreTextCopy(SupportStore* store, const ChannelEmailRow* channel, const char* sender, const char* name,
                       const char* subject, const char* messageId, const TextBuffer* body, int32_t* reason)
{
    TextBuffer none = {};
    return store->StoreHeldMail(time(nullptr), 0, 1, channel->deptid, channel->defaultpriorityid, sender,
                                name ? name : "", subject ? subject : "", messageId ? messageId : "",
                                HV_HELD_LABEL_FAILED, body, &none, reason);
}

// The new copy with its n files. A partial set of files is worse than none:
// after a passing failure, or when an earlier partial copy waits to be
// replaced, the new copy goes again; otherwise it stays as text alone.
void StoreNewCopy(SupportStore* store, const ChannelEmailRow* channel, const char* sender, const char* name,
                  const char* subject, const char* messageId, const TextBuffer* body, const AttachmentPartList* parts,
                  int n, bool withFiles, HoldOutcome* o)
{
    int32_t reason = 0;
    uint64_t id = StoreTextCopy(store, channel, sender, name, subject, messageId, body, &reason);
    if (!id) {
        // A failure without a given cause still needs a class, because the caller decides from it
        // whether to try again.
        o->failureClass = reason ? reason : StoreFailureOther;
        return;
    }
    o->newId = id;
    if (!withFiles || n <= 0) return;
    reason = 0;
    int32_t stored = store->StoreHeldAttachments(id, parts, &reason);
    o->kept = stored;
    if (stored == n) return;
    o->kept = 0;
    // With 2 of 3 files stored, a passing failure is worth another full try later, and a partial
    // copy must not replace another partial copy.
    if (IsPassingFailure(reason) || o->earlierPartial) {
        int32_t removed = store->DeleteHeldMail(id);
        // The mail goes before its files: if it can't be removed, its files are left in place and
        // its id is reported as unremovable.
        if (removed == -1) {
            o->newId = 0;
            o->unremovable = id;
            return;
        }
        store->DeleteHeldAttachments(id);
        o->newId = 0;
        o->failureClass = reason ? reason : StoreFailureOther;
        return;
    }
    // Here the failure is lasting and no earlier copy waits, so the copy stays under its id with
    // kept at 0.
    if (store->DeleteHeldAttachments(id) >= 0) return;
    // The files would not go: the copy goes and comes back as text alone.
    if (store->DeleteHeldMail(id) == -1) {
        o->newId = 0;
        o->unremovable = id;
        return;
    }
    reason = 0;
    // The second copy has a new id, and if this fails too, no copy stands at all.
    o->newId = StoreTextCopy(store, channel, sender, name, subject, messageId, body, &reason);
    if (!o->newId) o->failureClass = reason ? reason : StoreFailureOther;
}

}  // namespace

// Returns 0 only after MarkDeleted has been called. Every path that returns 1 leaves the message
// untouched, so a later sweep can meet it again.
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
        // A failed collection doesn't stop the hold; with n at 0 the message is kept as text
        // alone.
        if (n < 0) n = 0;

        HoldOutcome o;
        {
            // Held from the first lookup to the removal of the earlier copy, so another user of
            // this lock can't add a copy of the same message between check and store.
            std::lock_guard<std::mutex> lock(HeldMailLock());
            // Without a message id no duplicate can be found, so a new copy is made.
            if (messageId && *messageId) {
                uint64_t qid = 0;
                int rc = store->FindMessageIdRows(messageId, &qid);
                if (rc < 0)
                    o.dbFailure = true;
                else if (rc == 1)
                    o.alreadyTicket = true;
                if (!o.dbFailure && !o.alreadyTicket) {
                    rc = store->FindHeldMailByMessageId(messageId, &o.earlier);
                    if (rc < 0)
                        o.dbFailure = true;
                    else if (rc != 1)
                        o.earlier = 0;
                }
                if (o.earlier) {
                    int32_t m = store->ListHeldAttachments(o.earlier);
                    // With 3 files now and 2 in the earlier copy, the fifth failure tries to
                    // replace that copy. From the thirteenth on it is accepted with its 2 files,
                    // which ends the retries. A list that can't be read counts as a database
                    // failure before that point.
                    if (n > 0 && failed < 13 && m < 0)
                        o.dbFailure = true;
                    else if (n > 0 && failed < 13 && m < n)
                        o.earlierPartial = true;
                    else
                        o.alreadyHeld = true;
                    o.earlierFiles = m < 0 ? 0 : m;
                }
            }
            if (!o.dbFailure && !o.alreadyTicket && !o.alreadyHeld)
                StoreNewCopy(store, channel, sender, name, subject, messageId, &body, &parts, n, in != nullptr, &o);
            if (o.earlierPartial) {
                // The earlier copy is deleted only once the new one stands with its full set of
                // files, so one of them exists throughout.
                if (o.newId) {
                    int32_t removed = store->DeleteHeldMail(o.earlier);
                    if (removed == 1 || removed == -2) {
                        store->DeleteHeldAttachments(o.earlier);
                        o.replaced = true;
                    } else {
                        o.replaceFailed = true;
                    }
                } else if (!o.unremovable && !IsPassingFailure(o.failureClass)) {
                    o.alreadyHeld = true;  // the earlier copy stands with what it has
                }
            }
        }
        body.Release();
        FreeAttachmentPartList(&parts);

        unsigned long long earlier = o.earlier;
        // Tested first, because nothing found under the lock can be relied on when a lookup
        // failed.
        if (o.dbFailure) {
            snprintf(line, sizeof line,
                     "AUDIT mail ingest: an email failed %d times and could not be checked against the database - left "
                     "in the mailbox for the next sweep",
                     failed);
            Audit(line);
            return 1;
        }
        // The message stays whatever the failure count, since the copy left behind lacks files.
        if (o.unremovable) {
            snprintf(line, sizeof line, "AUDIT mail ingest: held mail %llu (a partial copy) could not be removed",
                     static_cast<unsigned long long>(o.unremovable));
            Audit(line);
            return 1;
        }
        if (o.alreadyTicket || o.alreadyHeld || o.newId) {
            if (o.alreadyTicket) {
                snprintf(
                    line, sizeof line,
                    "AUDIT mail ingest: an email failed %d times but is already a ticket - removed from the mailbox",
                    failed);
            } else if (o.alreadyHeld && n > 0 && o.earlierFiles < n) {
                snprintf(line, sizeof line,
                         "AUDIT mail ingest: an email failed %d times and is already held for review with %d of its %d "
                         "file(s) (held mail %llu; the rest could not be stored) - removed from the mailbox",
                         failed, o.earlierFiles, n, earlier);
            } else if (o.alreadyHeld) {
                snprintf(line, sizeof line,
                         "AUDIT mail ingest: an email failed %d times but is already held for review (held mail %llu, "
                         "%d file(s)) - removed from the mailbox",
                         failed, earlier, o.earlierFiles);
            } else {
                unsigned long long fresh = o.newId;
                // A replacement gets an audit line of its own, before the line about the message
                // itself.
                if (o.replaced) {
                    snprintf(line, sizeof line,
                             "AUDIT mail ingest: held mail %llu (a partial copy with %d of %d file(s)) was replaced by "
                             "held mail %llu",
                             earlier, o.earlierFiles, n, fresh);
                    Audit(line);
                } else if (o.replaceFailed) {
                    snprintf(line, sizeof line,
                             "AUDIT mail ingest: held mail %llu (a partial copy) could not be removed - held mail %llu "
                             "is the complete copy of the same email",
                             earlier, fresh);
                    Audit(line);
                }
                snprintf(line, sizeof line,
                         "AUDIT mail ingest: an email failed %d times and is held for review as text (held mail %llu, "
                         "%d of %d file(s) kept) - removed from the mailbox",
                         failed, fresh, o.kept, n);
            }
            Audit(line);
            session->MarkDeleted(number);
            return 0;
        }
        // Reached when no copy stands. A passing failure keeps the message even at the twentieth
        // attempt; any other keeps it up to the twelfth, and from the thirteenth it goes on to the
        // dropped-mail record.
        if (IsPassingFailure(o.failureClass) || failed < 13) {
            if (o.earlierPartial)
                snprintf(
                    line, sizeof line,
                    "AUDIT mail ingest: an email failed %d times; its held copy (held mail %llu, %d of %d file(s)) "
                    "could not be completed yet - left in the mailbox for the next sweep",
                    failed, earlier, o.earlierFiles, n);
            else
                snprintf(line, sizeof line,
                         "AUDIT mail ingest: an email failed %d times and could not be held for review yet - left in "
                         "the mailbox for the next sweep",
                         failed);
            Audit(line);
            return 1;
        }
    }
    // A message without a sender comes straight here, whatever its failure count. The record must
    // succeed before the message is marked deleted, or no trace of it would remain.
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
