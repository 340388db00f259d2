// hv_mailbox_sweep.cpp - the mail worker's sweep over the department mailboxes.
#include "workers/hv_mailbox_sweep.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <mutex>

#include "core/hv_log.h"
#include "core/hv_sealing.h"
#include "db/hv_support_store.h"
#include "db/hv_write_transaction.h"
#include "mail/hv_converter_input.h"
#include "mail/hv_mail_errors.h"
#include "mail/hv_mail_hold_text.h"
#include "mail/hv_mail_ids.h"
#include "mail/hv_mail_journal.h"
#include "mail/hv_mail_screening.h"
#include "mail/hv_mail_threading.h"
#include "mail/hv_mailbox_session.h"
#include "mail/hv_message_parts.h"
#include "mail/hv_ticket_content.h"
#include "platform/hv_kill_point.h"
#include "store/hv_held_mail_lock.h"
#include "store/hv_indexer_wake.h"
#include "store/hv_mail_records.h"
#include "store/hv_ticket_create.h"
#include "store/hv_ticket_updates.h"
#include "store/hv_worker_frame.h"
#include "store/hv_worker_lines.h"

namespace {

// Turns the mail in each enabled department mailbox into tickets, replies, held mail or
// dropped-mail records. A sweep expires old held mail, loads the screening rules once, then logs
// in to one channel after another and takes its messages in list order within a count and a byte
// budget. Each message passes from download through sender, Message-ID and content building to
// screening, which picks the branch that stores it. These branches mark the mailbox copy for
// deletion only after the database holds the message or its record, so a failure leaves it for a
// later sweep. The outcome codes they return end up in an ingest guard tied to the journal, whose
// counts decide when a message is skipped or handled as text. Storing, holding and expiring all
// run under the held-mail lock.
const int32_t kSubjectMax = 1248;
// A limit in bytes, used for addresses and display names alike. Buffers are declared one byte
// longer for the terminator, which gives the 391 in NormalizeDisplayName's signature; the two must
// change together.
const int32_t kAddressMax = 390;
// Bounds the walk along merged tickets, so that merges that form a circle cannot hold the worker,
// and sizes the arrays that remember the tickets passed.
const int kMergeHops = 8;

// Formats one worker line. vsnprintf cuts a longer text at 599 bytes and still terminates it, so
// long host names cannot overrun the buffer.
void Say(const char* format, ...)
{
    char text[600];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    WriteWorkerLine(text, 1);
}

// Like Say, but for the audit lines, which go straight to the log sink and may be 699 bytes long.
void Audit(const char* format, ...)
{
    char text[700];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    WriteLogSinkLine(text);
}

// Shortens the text in place to at most max bytes, at the point Utf8CutLength picks rather than at
// max itself. A failed buffer is left untouched, so that the caller can still test Failed()
// afterwards.
void CutUtf8(TextBuffer* text, int32_t max)
{
    if (text->Failed() || text->Length() <= max) return;
    int32_t cut = Utf8CutLength(text->CStr(), text->Length(), max);
    text->data[cut] = 0;
    text->length = cut;
}

// Changes only the bytes A to Z, in place; the bytes of multi-byte UTF-8 characters lie above that
// range and stay as they are.
void LowerAscii(char* s)
{
    for (; *s; s++)
        if (*s >= 'A' && *s <= 'Z') *s = static_cast<char>(*s + 32);
}

// Compares without regard to ASCII case; neither argument may be null. The lengths are compared
// first, which keeps b[i] inside its string in the loop.
bool SameNoCase(const char* a, const char* b)
{
    size_t n = strlen(a);
    if (n != strlen(b)) return false;
    for (size_t i = 0; i < n; i++) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

// The subject without leading reply and forward prefixes ("Re:", "Fwd: Re[2]:").
void StripReplyPrefixes(const char* subject, TextBuffer* out)
{
    const char* s = subject ? subject : "";
    // Each round takes off one prefix: "Fwd: Re[2]: Printer" becomes " Re[2]: Printer", then "
    // Printer", and the third round skips the blank, reads the word "Printer" and stops.
    for (;;) {
        while (*s == ' ' || *s == '\t') s++;
        const char* p = s;
        size_t word = 0;
        while ((p[word] >= 'a' && p[word] <= 'z') || (p[word] >= 'A' && p[word] <= 'Z')) word++;
        // The whole run of letters must be the prefix, so "Regarding: x" with its nine letters is
        // kept.
        bool prefix = (word == 2 &&
                       (SameNoCase(std::string(p, 2).c_str(), "re") || SameNoCase(std::string(p, 2).c_str(), "fw"))) ||
                      (word == 3 && SameNoCase(std::string(p, 3).c_str(), "fwd"));
        if (!prefix) break;
        p += word;
        if (*p == '[') {
            // Skips a reply counter such as "[2]". Without a closing bracket the loop ends before
            // s has moved, so the text stays whole.
            const char* close = strchr(p, ']');
            if (!close) break;
            p = close + 1;
        }
        if (*p != ':') break;
        // s moves only here, once the colon has been seen; "Re printer" therefore keeps its first
        // word.
        s = p + 1;
    }
    // A subject made of prefixes alone comes out empty, which CreateTicketFromMail then replaces
    // with a fixed text.
    out->Free();
    out->AppendCStr(s);
    while (out->Length() > 0 && (out->data[out->Length() - 1] == ' ' || out->data[out->Length() - 1] == '\t'))
        out->data[--out->length] = 0;
}

// The Return-Path value as a sender: blanks and one pair of angle brackets
// stripped; "<>" (the null sender) or nothing is no sender.
void ReturnPathSender(const char* value, char out[kAddressMax + 1])
{
    // Set first, so that a missing header leaves an empty string, which HandleMessage reads as no
    // sender.
    out[0] = 0;
    if (!value) return;
    while (*value == ' ' || *value == '\t') value++;
    std::string v(value);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
    // Only the outer pair goes: "<<x>>" becomes "<x>". Blanks are trimmed again afterwards because
    // they may also stand inside the brackets.
    if (v.size() >= 2 && v.front() == '<' && v.back() == '>') v = v.substr(1, v.size() - 2);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.erase(v.begin());
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
    if (v.size() > static_cast<size_t>(kAddressMax)) v.resize(kAddressMax);
    snprintf(out, kAddressMax + 1, "%s", v.c_str());
}

// What one pass over the mailboxes shares between its steps. The pointers are borrowed from the
// worker and outlive the pass; the rules belong to it, are loaded once before the first channel
// and are freed at its end.
struct Sweep {
    WorkerSupervisor* record;
    SupportStore* store;
    MailWorkerRun* run;
    // Null when the worker's run or its journal could not be allocated. The sweep then still runs,
    // so code that reads entries has to test this pointer and its on flag first.
    MailJournal* journal;
    MailRuleRowList rules;
};

// What is known of one message while it is handled. The two text buffers have no automatic
// release: SweepChannel frees them after handling, whichever way that ended.
struct Message {
    // The message's position in the mailbox list, counted from 1.
    uint32_t number = 0;
    // Stays -1 when the list has no entry for the message; the size limit then does not apply and
    // the download budget uses the fetched length.
    int64_t size = -1;
    // Failed attempts of earlier sweeps, taken from the journal; 0 when it has no entry.
    int32_t failed = 0;
    // Set from ten failed attempts on: the message is then held as plain text instead of going the
    // normal way again.
    bool textMode = false;
    char sender[kAddressMax + 1] = {};
    char name[kAddressMax + 1] = {};
    TextBuffer subject = {};
    TextBuffer messageId = {};
};

// Asked between channels and between messages, never in the middle of storing one. A sweep without
// a record cannot be stopped.
bool StopDue(Sweep* sweep)
{
    return sweep->record && IsWorkerStopRequested(sweep->record);
}

void AuditOverLimitParts(int32_t count, int32_t pictures)
{
    // Only parts that were not stored cause a line; pictures kept as files are mentioned with them
    // but cause none by themselves.
    if (count > 0)
        Audit("AUDIT mail ingest: %d part(s) over the per-message limits were not stored (%d picture(s) kept as files)",
              count, pictures);
}

// Multiparts the parse could not split and parts nested too deep to walk were
// kept as their raw text (within the text limits): the record shows raw MIME.
void AuditPartsKeptAsText(const hvmail_input* in, const char* record, uint64_t id)
{
    if (in->partsunsplit > 0 || in->partstoodeep > 0)
        Audit("AUDIT mail ingest: %s %llu keeps as text the raw body of %d multipart(s) without a usable boundary and "
              "of %d part(s) nested deeper than %d levels",
              record, static_cast<unsigned long long>(id), in->partsunsplit, in->partstoodeep, kPartSearchDepthMax);
}

// A held message (verdict hold). The outcome.
int HoldMessage(Sweep* sweep, MailboxSession* session, const ChannelEmailRow* channel, Message* m, hvmail_input* in,
                hvmail_result* first, ScreeningVerdict* verdict)
{
    SupportStore* store = sweep->store;
    // A hold stores the files CollectHeldAttachments gathers from the input, not the rows built
    // for a ticket, so those rows go first; the input's own parts are dropped as soon as the
    // gathering is over.
    hvmail_rows_clear(&first->atts);
    hvmail_rows_clear(&first->quoted);
    AttachmentPartList parts = {};
    int32_t over = 0;
    int n = CollectHeldAttachments(in, &parts, &over);
    hvmail_attachments_clear(&in->parts);
    if (n < 0) {
        FreeAttachmentPartList(&parts);
        Say("Mail handler: a held message could not be prepared (out of memory) - left in the mailbox for the next "
            "sweep");
        return kIngestFailed;
    }
    const char* msgid = m->messageId.Length() > 0 ? m->messageId.CStr() : nullptr;
    int outcome = kIngestFailed;
    {
        // Held from the Message-ID lookup until the old copy is replaced. Approving the same
        // message, storing it and expiring held mail use this lock too, so none of them can slip
        // in between the check and the write.
        std::lock_guard<std::mutex> lock(HeldMailLock());
        uint64_t earlier = 0;
        int64_t arrival = time(nullptr);
        if (msgid) {
            uint64_t qid = 0;
            // A negative result means the lookup failed, which is reported as a failed check and
            // not as a failure of the message; 1 means a ticket already has the message, so
            // holding it would duplicate it.
            int rc = store->FindMessageIdRows(msgid, &qid);
            if (rc < 0) {
                FreeAttachmentPartList(&parts);
                return kIngestCheckFailed;
            }
            if (rc == 1) {
                FreeAttachmentPartList(&parts);
                Say("Mail handler: a message to hold was approved into a ticket meanwhile - its mailbox copy is "
                    "removed");
                session->MarkDeleted(m->number);
                return kIngestDone;
            }
            if (store->FindHeldMailByMessageId(msgid, &earlier) < 0) {
                FreeAttachmentPartList(&parts);
                return kIngestFailed;
            }
        }
        if (earlier) {
            int32_t files = store->ListHeldAttachments(earlier);
            if (files < 0) {
                FreeAttachmentPartList(&parts);
                return kIngestFailed;
            }
            // The earlier copy counts as complete when it has at least as many files as this
            // message and, if the message has HTML, its HTML too. With n = 3, an earlier copy with
            // 3 files ends the work here, while one with 2 files is replaced below.
            if (files >= n && (in->html.Length() == 0 || store->FindHeldMailHtml(earlier) > 0)) {
                FreeAttachmentPartList(&parts);
                session->MarkDeleted(m->number);
                return kIngestDone;
            }
            HeldMailRow row;
            ClearHeldMailRow(&row);
            int rc = store->ReadHeldMailById(earlier, &row);
            // The replacement keeps the arrival time of the first copy, so holding a message again
            // does not make it look newer.
            if (rc == 1) arrival = row.adddate;
            FreeHeldMailRowStrings(&row);
            if (rc != 1) {
                FreeAttachmentPartList(&parts);
                return kIngestFailed;
            }
        }
        // The message's own plain text is preferred; the text built from its content stands in
        // when there is none.
        const TextBuffer* text = in->text.Length() > 0 ? &in->text : &first->text;
        int32_t reason = 0;
        // The new copy is written before the earlier one is removed, so a failure in between
        // leaves the earlier one in place.
        uint64_t heldId = store->StoreHeldMail(arrival, verdict->ruleId, verdict->riskLevel, channel->deptid,
                                               channel->defaultpriorityid, m->sender, m->name, m->subject.CStr(),
                                               msgid ? msgid : "", verdict->label.CStr(), text, &in->html, &reason);
        if (!heldId) {
            Audit("AUDIT mail screening could not hold a message - left in the mailbox for the next sweep (%d "
                  "attachment(s), attempt %d)",
                  n, m->failed + 1);
            FreeAttachmentPartList(&parts);
            return kIngestFailed;
        }
        // Anything short of all n files counts as a failure, since the mailbox copy is deleted
        // after success and could not supply the rest.
        if (n > 0 && store->StoreHeldAttachments(heldId, &parts, &reason) != n) {
            Audit("AUDIT mail screening held mail %llu but could not store all %d attachment(s) - leaving the "
                  "message in the mailbox for the next sweep",
                  static_cast<unsigned long long>(heldId), n);
            // Without an id nothing could find this copy again; with an
            // earlier copy that one stays the copy to replace.
            if (earlier || !msgid) {
                int rc = store->DeleteHeldMail(heldId);
                // The files are removed only after these results of the row's deletion. After any
                // other result they are kept with the row and the leftover is audited.
                if (rc == 1 || rc == 0 || rc == -2)
                    store->DeleteHeldAttachmentsOrZero(heldId);
                else
                    Audit("AUDIT mail ingest: held mail %llu (a partial copy) could not be removed",
                          static_cast<unsigned long long>(heldId));
            }
            FreeAttachmentPartList(&parts);
            // With a Message-ID and no earlier copy, the partial copy is still in the store here.
            // The next sweep finds it by that id as the earlier copy, sees for example 1 file of
            // 3, and replaces it.
            return kIngestFailed;
        }
        FreeAttachmentPartList(&parts);
        if (earlier) {
            // The row goes before its files, so an earlier copy whose row could not be deleted
            // still has them.
            int rc = store->DeleteHeldMail(earlier);
            if (rc == 1 || rc == -2) {
                store->DeleteHeldAttachments(earlier);
                Audit("AUDIT mail screening re-held mail %llu as %llu with all %d attachment(s)",
                      static_cast<unsigned long long>(earlier), static_cast<unsigned long long>(heldId), n);
            } else if (rc == 0) {
                // The new copy is withdrawn again and the message stays in the mailbox, reported
                // as left alone and not as failed.
                store->DeleteHeldMail(heldId);
                store->DeleteHeldAttachmentsOrZero(heldId);
                return kIngestLeftAlone;
            } else if (IsLastIngestAttempt(sweep->journal, m->failed)) {
                // On the last attempt the complete new copy is kept next to the partial one,
                // because withdrawing it would leave only the partial copy.
                Audit("AUDIT mail screening held mail %llu with all %d attachment(s), but its partial copy (held mail "
                      "%llu) could not be removed",
                      static_cast<unsigned long long>(heldId), n, static_cast<unsigned long long>(earlier));
            } else {
                store->DeleteHeldMail(heldId);
                store->DeleteHeldAttachmentsOrZero(heldId);
                Say("Mail handler: an earlier partial held copy could not be removed - the message stays for the next "
                    "sweep (attempt %d)",
                    m->failed + 1);
                return kIngestFailed;
            }
        }
        AuditOverLimitParts(over + in->partsskipped, 0);
        AuditPartsKeptAsText(in, "held mail", heldId);
        outcome = kIngestDone;
    }
    // Reached only when the complete copy is stored; every failure above returns before this line.
    session->MarkDeleted(m->number);
    return outcome;
}

// The ticket an accepted message threads into: the one that lives on after
// merges (the merged ones passed are remembered), and whether the message is
// its requester's reply.
struct ThreadTarget {
    // Must go through ClearQueryRow before its first use, as StoreAccepted does, because its
    // strings are freed on every way out.
    QueryRow ticket;
    // The ids of the merged tickets passed, of which the first hops entries are valid. Their texts
    // also count as known when a reply is matched.
    uint64_t remembered[kMergeHops] = {};
    int hops = 0;
    bool reply = false;
};

// What storing an accepted message came to.
struct StoredMessage {
    uint64_t qid = 0;  // the ticket it went to; 0 when it was not stored
    // The files the message should bring to the ticket. It starts at the part count and grows by
    // each quoted file the ticket lacks; compared with files, it shows an incomplete store.
    int32_t expected = 0;
    int32_t files = 0;
    bool checkFailed = false;
    bool storedMeanwhile = false;
    bool ticketNotUpdated = false;
};

const char kMatchFailed[] =
    "Mail handler: a message could not be matched to its ticket (a database read failed) - left in the mailbox for "
    "the next sweep";

// Follows the message's thread to its ticket and merges to the ticket that lives
// on; the sender must be its requester for a reply. False when a read failed.
bool FindThreadTarget(SupportStore* store, FetchedMessage* message, const Message* m, ThreadTarget* target)
{
    uint64_t found = 0;
    if (FindThreadTicket(store, message, &found) < 0) return false;
    // No thread is a success: reply stays false and the message opens a new ticket.
    if (!found) return true;
    QueryRow& ticket = target->ticket;
    int rc = store->ReadTicketById(found, &ticket);
    // If the thread leads to ticket 5, merged into 9, which is not merged, then remembered holds
    // 5, hops is 1 and ticket is 9. A chain that is still merged after eight steps ends the walk.
    while (rc == 1 && ticket.mergedto != 0 && target->hops < kMergeHops) {
        target->remembered[target->hops++] = ticket.qid;
        // Read before the row is cleared, which would wipe the id of the next ticket.
        uint64_t next = ticket.mergedto;
        FreeQueryRowStrings(&ticket);
        ClearQueryRow(&ticket);
        rc = store->ReadTicketById(next, &ticket);
    }
    if (rc < 0) return false;
    // A ticket that no longer exists or is still merged after the walk fails this test and the
    // message opens a new ticket; only a read error returns false.
    if (rc == 1 && ticket.mergedto == 0) {
        TextBuffer login = {};
        int got = store->GetAskerLoginEmail(ticket.aid, &login);
        if (got < 0) {
            login.Release();
            return false;
        }
        // Thread headers alone are not enough: mail from anyone but the ticket's requester opens a
        // ticket of its own.
        target->reply = got == 1 && SameNoCase(login.CStr(), m->sender);
        login.Release();
    }
    return true;
}

// Builds a reply's content again, matched against its ticket's earlier texts so
// that quoted mail and files already stored are known. False when out of memory.
bool PrepareReplyContent(SupportStore* store, const ThreadTarget* target, hvmail_input* in, hvmail_result* first,
                         hvmail_result* second)
{
    // One place for the living ticket and one for each merged ticket remembered, so a full walk of
    // eight fits exactly.
    uint64_t qids[kMergeHops + 1];
    qids[0] = target->ticket.qid;
    for (int i = 0; i < target->hops; i++) qids[i + 1] = target->remembered[i];
    // Failing to read the earlier texts does not stop the reply. It is stored without them, so
    // quoted mail may then not be recognised.
    int known = store->ReadKnownTicketTexts(qids, target->hops + 1, &in->priors);
    if (known >= 0)
        Say("Mail handler: reply matched against %d earlier ticket text(s)", known);
    else
        Say("Mail handler: a reply's earlier ticket texts could not be read - it is stored without known-content "
            "matching");
    // The first result's files and quoted rows are freed before the second is built, so that two
    // sets do not sit in memory together.
    hvmail_rows_clear(&first->atts);
    hvmail_rows_clear(&first->quoted);
    // The builder reads the view, not the input itself, so the view has to be refreshed after the
    // earlier texts were added.
    hvmail_input_sync_view(in);
    return hvmail_build_ticket_content(&in->view, HVMAIL_REPLY, second) >= 0;
}

// A reply's files that its ticket already holds point at the stored copy, and
// quoted files the ticket lacks are added. False when the check failed.
bool MatchReplyFilesToTicket(SupportStore* store, const QueryRow* ticket, hvmail_result* chosen,
                             AttachmentPartList* parts, int32_t* expected)
{
    AttachmentPartNode* sourceNode = nullptr;
    for (AttachmentPartNode* p = parts->first; p; p = p->next) {
        // Such a part is never matched against the ticket; it is remembered as the node the quoted
        // files are inserted with.
        if (p->role == 1) {
            sourceNode = p;
            continue;
        }
        if (p->sha256.Length() == 0) continue;
        uint64_t attachid = 0;
        // Hash and length must both match. A failed lookup is not an error here: the part just
        // keeps its own content.
        if (store->FindTicketAttachmentBySha256(ticket->qid, p->sha256.CStr(), p->content.Length(), &attachid) == 1)
            p->blobid = attachid;
    }
    for (hvmail_row* row = chosen->quoted.first; row; row = row->next) {
        uint64_t attachid = 0;
        int has =
            store->FindTicketAttachmentBySha256(ticket->qid, row->sha256hex.CStr(), row->bytes.Length(), &attachid);
        // Unlike above, a failed lookup ends the work, since adding a quoted file without knowing
        // could store it twice.
        if (has < 0) return false;
        // The count rises only when the row really became a part, so expected stays equal to what
        // the store is given.
        if (has == 0 && InsertResultRowAsAttachmentPart(row, parts, sourceNode)) (*expected)++;
    }
    return true;
}

// Adds the reply to its ticket. The ticket's id, 0 when not stored.
uint64_t AddReplyToTicket(SupportStore* store, ThreadTarget* target, const Message* m, TextBuffer* firstName,
                          TextBuffer* lastName, hvmail_result* chosen, AttachmentPartList* parts, bool lastAttempt,
                          uint64_t* newMid, StoredMessage* result)
{
    // Only format 5 has rich content to store; the other formats use the plain text, which is
    // passed along separately in either case.
    const TextBuffer* content = chosen->format == 5 ? &chosen->content : &chosen->text;
    ReplyOutcome ro = {};
    ro.requireallfiles = lastAttempt ? 0 : 1;
    uint64_t mid = store->AddRequesterReply(&target->ticket, target->ticket.aid, firstName->CStr(), lastName->CStr(),
                                            m->sender, content, &chosen->text, chosen->format, parts, newMid, &ro);
    // Zero tells StoreMessage to roll the transaction back.
    if (!mid) return 0;
    *newMid = mid;
    result->files = ro.filesstored;
    result->ticketNotUpdated = !ro.ticketupdated;
    return target->ticket.qid;
}

// Opens a new ticket in the channel's department. Its id, 0 when not stored.
uint64_t CreateTicketFromMail(SupportStore* store, const ChannelEmailRow* channel, const Message* m,
                              TextBuffer* firstName, TextBuffer* lastName, hvmail_result* chosen,
                              AttachmentPartList* parts, bool lastAttempt, uint64_t* newMid, StoredMessage* result)
{
    TextBuffer subject = {};
    // Prefixes go before the cut, so they do not use up the 1248 bytes, and the empty test comes
    // last because stripping can leave nothing.
    StripReplyPrefixes(m->subject.CStr(), &subject);
    CutUtf8(&subject, kSubjectMax);
    if (!subject.Failed() && subject.Length() == 0) subject.AppendCStr("(no subject)");
    TextBuffer login = {}, empty = {}, tag = {};
    login.AppendCStr(m->sender);
    StoreOutcome so = {};
    so.requireallfiles = lastAttempt ? 0 : 1;
    // The request holds pointers to the local buffers, so these may be released only after
    // CreateTicket has returned.
    NewTicketRequest request = {};
    request.deptid = channel->deptid;
    request.priorityid = channel->defaultpriorityid;
    request.firstname = firstName;
    request.lastname = lastName;
    request.loginemail = &login;
    request.phone = &empty;
    request.address = &empty;
    request.subject = &subject;
    request.plaintext = &chosen->text;
    request.attachparts = parts;
    request.outtag = &tag;
    request.channeltype = 2;
    request.format = chosen->format;
    request.richcontent = chosen->format == 5 ? &chosen->content : nullptr;
    request.outfirstmid = newMid;
    request.outcome = &so;
    // A subject that ran out of memory skips the store call; the id 0 then makes the caller roll
    // back.
    uint64_t qid = subject.Failed() ? 0 : store->CreateTicket(&request);
    result->files = so.filesstored;
    subject.Release();
    login.Release();
    tag.Release();
    return qid;
}

// Stores the message as a reply or a new ticket and records its Message-ID, in
// one transaction, under the held-mail lock so that an approval of the same
// message from the hold cannot store it twice.
void StoreMessage(Sweep* sweep, const ChannelEmailRow* channel, Message* m, ThreadTarget* target, hvmail_result* chosen,
                  AttachmentPartList* parts, StoredMessage* result)
{
    SupportStore* store = sweep->store;
    // Until the last attempt the store is asked for all files. On the last one that demand is
    // dropped, so that one file that cannot be stored does not keep the whole message out.
    bool lastAttempt = IsLastIngestAttempt(sweep->journal, m->failed);
    const char* msgid = m->messageId.Length() > 0 ? m->messageId.CStr() : nullptr;
    TextBuffer firstName = {}, lastName = {};
    SplitDisplayName(m->name, &firstName, &lastName);
    result->expected = parts->count;
    {
        std::lock_guard<std::mutex> held(HeldMailLock());
        uint64_t qid = 0;
        // Repeats the lookup HandleMessage made without the lock, because the message may have
        // been approved from the hold while its content was built. Without a Message-ID there is
        // nothing to look up.
        int again = msgid ? store->FindMessageIdRows(msgid, &qid) : 0;
        if (again < 0) {
            result->checkFailed = true;
        } else if (again == 1) {
            result->storedMeanwhile = true;
        } else {
            // Taken after the held-mail lock and kept until the transaction has ended, so the file
            // lookups and the writes run as one group on the connection. The mutex is recursive,
            // so this thread may lock it again in the calls below.
            std::recursive_mutex* sequence = store->connection ? store->connection->statementGroupLock : nullptr;
            std::unique_lock<std::recursive_mutex> seq;
            if (sequence) seq = std::unique_lock<std::recursive_mutex>(*sequence);
            if (target->reply && !MatchReplyFilesToTicket(store, &target->ticket, chosen, parts, &result->expected))
                result->checkFailed = true;
            // The message and its Message-ID commit together or not at all, so
            // a crash or a lost connection never leaves a stored message that a
            // later sweep cannot recognise.
            WriteTransaction tx;
            // If a check failed or no transaction could begin, qid stays 0 and FinishStoredMessage
            // reports it.
            if (!result->checkFailed && BeginWriteTransaction(store->connection, &tx) == 0) {
                uint64_t newMid = 0;
                result->qid = target->reply ? AddReplyToTicket(store, target, m, &firstName, &lastName, chosen, parts,
                                                               lastAttempt, &newMid, result)
                                            : CreateTicketFromMail(store, channel, m, &firstName, &lastName, chosen,
                                                                   parts, lastAttempt, &newMid, result);
                bool ok = result->qid != 0;
                if (ok) KillPoint("transaction");
                // Written inside the transaction; if it fails, the message just stored is rolled
                // back with it.
                if (ok && msgid) ok = store->RecordMessageId(result->qid, newMid, MailDirectionInbound, msgid) != 0;
                if (ok && CommitWriteTransaction(&tx) == 0) {
                    KillPoint("commit");
                    // Woken only after the commit, when the new rows can be seen by others.
                    WakeSearchIndexer(store);
                } else {
                    RollbackWriteTransaction(&tx);
                    // Cleared so that a ticket id from a transaction that was undone cannot pass
                    // for success and delete the mailbox copy.
                    result->qid = 0;
                }
            }
        }
    }
    firstName.Release();
    lastName.Release();
}

// Says what storing came to and deletes the mailbox copy of a message that is
// in a ticket now. The outcome.
int FinishStoredMessage(MailboxSession* session, const Message* m, const hvmail_input* in, const hvmail_result* chosen,
                        bool reply, const StoredMessage* result)
{
    // Tested before qid, which is 0 in this case too and would otherwise report a failure of the
    // message itself.
    if (result->checkFailed) {
        Say("Mail handler: a message could not be checked against the database - left in the mailbox for the next "
            "sweep");
        return kIngestCheckFailed;
    }
    if (result->storedMeanwhile) {
        Say("Mail handler: a message to store was approved into a ticket meanwhile - its mailbox copy is removed");
        session->MarkDeleted(m->number);
        return kIngestDone;
    }
    if (!result->qid) {
        Audit(
            "AUDIT mail ingest: an email could not be stored - left in the mailbox for the next sweep (%s, format %d, "
            "%d attachment row(s), attempt %d of %d)",
            reply ? "reply" : "new ticket", chosen->format, result->expected, m->failed + 1, 10);
        return kIngestFailed;
    }
    if (reply && result->ticketNotUpdated)
        Audit("AUDIT ticket %llu: a requester reply was stored but the ticket could not be updated or reopened",
              static_cast<unsigned long long>(result->qid));
    // Reports a store that went through with files missing, for example 3 of 4, which the last
    // attempt permits.
    if (result->files < result->expected)
        Audit("AUDIT mail ingest: an email was stored as ticket %llu with %d of %d file(s) after %d failed attempts",
              static_cast<unsigned long long>(result->qid), result->files, result->expected, m->failed);
    AuditOverLimitParts(chosen->counters.stats.files_skipped + in->partsskipped, chosen->counters.stats.pic_as_files);
    AuditPartsKeptAsText(in, "ticket", result->qid);
    // Comes after the commit. If the process stops in between, the next sweep finds the recorded
    // Message-ID and only removes the mailbox copy.
    session->MarkDeleted(m->number);
    KillPoint("deleted");
    return kIngestDone;
}

// An accepted message: reply to its ticket or a new ticket. The outcome.
int StoreAccepted(Sweep* sweep, MailboxSession* session, const ChannelEmailRow* channel, FetchedMessage* message,
                  Message* m, hvmail_input* in, hvmail_result* first)
{
    ThreadTarget target;
    // Done before anything can fail, since each way out frees the row's strings.
    ClearQueryRow(&target.ticket);
    if (!FindThreadTarget(sweep->store, message, m, &target)) {
        FreeQueryRowStrings(&target.ticket);
        Say("%s", kMatchFailed);
        return kIngestCheckFailed;
    }
    hvmail_result second;
    hvmail_result_init(&second);
    // A new ticket uses the result built for screening. A reply switches to the second one, which
    // was matched against the ticket's texts.
    hvmail_result* chosen = first;
    if (target.reply) {
        if (!PrepareReplyContent(sweep->store, &target, in, first, &second)) {
            hvmail_result_free(&second);
            FreeQueryRowStrings(&target.ticket);
            Say("Mail handler: a reply could not be prepared (out of memory) - left in the mailbox for the next sweep");
            return kIngestFailed;
        }
        chosen = &second;
    }
    // The built result now has what the store needs, so the raw parts and HTML are freed before
    // the files are prepared. The view is refreshed afterwards so that it does not point at freed
    // text.
    hvmail_attachments_clear(&in->parts);
    in->html.Free();
    in->texthtml.Free();
    hvmail_input_sync_view(in);
    AttachmentPartList parts = {};
    int outcome = kIngestFailed;
    if (AppendResultRowsAsAttachmentParts(chosen, &parts) < 0) {
        Say("Mail handler: a message's files could not be prepared (out of memory) - left in the mailbox for the next "
            "sweep");
    } else {
        StoredMessage result;
        StoreMessage(sweep, channel, m, &target, chosen, &parts, &result);
        outcome = FinishStoredMessage(session, m, in, chosen, target.reply, &result);
    }
    FreeAttachmentPartList(&parts);
    hvmail_result_free(&second);
    FreeQueryRowStrings(&target.ticket);
    return outcome;
}

// Steps after the download. The outcome.
int HandleMessage(Sweep* sweep, MailboxSession* session, const ChannelEmailRow* channel, FetchedMessage* message,
                  Message* m)
{
    SupportStore* store = sweep->store;
    AddressList addresses = {};
    // The From header is preferred; the Sender header is read only when From gives no usable
    // mailbox, and Return-Path only when both fail.
    if (FetchedMessageFromAddresses(message, &addresses) < 1 || !addresses.entry.mailbox[0])
        FetchedMessageSenderAddresses(message, &addresses);
    if (addresses.count > 0 && addresses.entry.mailbox[0]) {
        snprintf(m->sender, sizeof m->sender, "%s", addresses.entry.mailbox);
        NormalizeDisplayName(addresses.entry.displayName, m->name);
    } else {
        // This source gives an address but no display name, so m->name stays empty.
        TextBuffer value = {};
        if (FetchedMessageHeaderValue(message, "Return-Path", &value) == 1 && !value.Failed())
            ReturnPathSender(value.CStr(), m->sender);
        value.Release();
    }
    FetchedMessageSubject(message, &m->subject);
    CutUtf8(&m->subject, kSubjectMax);
    if (m->subject.Failed()) {
        Say("Mail handler: a message could not be read (out of memory) - left in the mailbox for the next sweep");
        return kIngestFailed;
    }
    // Without a sender there is nobody to open a ticket for. The failure is counted, and once ten
    // have been recorded text mode holds the message instead.
    if (!m->sender[0]) {
        if (m->textMode)
            return HoldFailedMailAsText(session, store, m->number, channel, m->failed, nullptr, nullptr,
                                        m->subject.CStr(), nullptr, nullptr, nullptr);
        return kIngestFailed;
    }
    // Done before screening, matching and storing, so that they all see one spelling of the
    // address.
    LowerAscii(m->sender);

    TextBuffer rawId = {};
    if (FetchedMessageHeaderValue(message, "Message-ID", &rawId) == 1) {
        // Going on without the id would store a message that later sweeps could not recognise, so
        // it is left alone instead.
        if (rawId.Failed() || PrepareMessageId(rawId.CStr(), &m->messageId) < 0) {
            rawId.Release();
            Say("Mail handler: a message's Message-ID could not be prepared - left in the mailbox for the next sweep");
            return kIngestLeftAlone;
        }
    }
    rawId.Release();
    const char* msgid = m->messageId.Length() > 0 ? m->messageId.CStr() : nullptr;
    if (msgid) {
        uint64_t qid = 0;
        // An early exit that saves building and screening content a ticket already has. A failed
        // read is passed over here because StoreMessage and HoldMessage repeat the lookup under
        // the lock.
        if (store->FindMessageIdRows(msgid, &qid) == 1) {
            session->MarkDeleted(m->number);
            return kIngestDone;
        }
    }

    hvmail_input in;
    hvmail_input_init(&in);
    hvmail_result first;
    hvmail_result_init(&first);
    int outcome = kIngestFailed;
    // When the input cannot be filled, text mode holds the message with its header values only.
    // The next branch refreshes the view before building, and its text mode can also pass on the
    // text already read.
    if (hvmail_input_from_recv(message, &in) < 0) {
        if (m->textMode)
            outcome = HoldFailedMailAsText(session, store, m->number, channel, m->failed, m->sender, m->name,
                                           m->subject.CStr(), msgid, nullptr, nullptr);
        else
            Say("Mail handler: a message could not be read (out of memory) - left in the mailbox for the next sweep");
    } else if (hvmail_input_sync_view(&in), hvmail_build_ticket_content(&in.view, HVMAIL_NEWTICKET, &first) < 0) {
        if (m->textMode)
            outcome = HoldFailedMailAsText(session, store, m->number, channel, m->failed, m->sender, m->name,
                                           m->subject.CStr(), msgid, in.text.CStr(), &in);
        else
            Say("Mail handler: a message could not be prepared (out of memory) - left in the mailbox for the next "
                "sweep");
    } else {
        ScreeningVerdict verdict;
        int kind = ScreenInboundMail(message, store, m->sender, m->subject.CStr(), in.text.CStr(), first.text.CStr(),
                                     &in.parts, &in.skippednames, in.skippedoverflow, channel, &sweep->rules, &verdict);
        // Tested before text mode, so a message the rules drop is dropped however often it failed.
        // In text mode every other verdict, a failed screening included, leads to the hold as
        // text.
        if (kind == kScreenDrop) {
            // If the record cannot be written, outcome keeps its starting value kIngestFailed and
            // the message stays in the mailbox.
            if (store->RecordDroppedMail(m->sender, m->subject.CStr(), verdict.reason)) {
                session->MarkDeleted(m->number);
                outcome = kIngestDone;
            }
        } else if (m->textMode) {
            const char* text = in.text.Length() > 0 ? in.text.CStr() : first.text.CStr();
            outcome = HoldFailedMailAsText(session, store, m->number, channel, m->failed, m->sender, m->name,
                                           m->subject.CStr(), msgid, text, &in);
        } else if (kind == kScreenFailed) {
            Say("Mail handler: a message could not be screened (a database read failed) - left in the mailbox for the "
                "next sweep");
            outcome = kIngestCheckFailed;
        } else if (kind == kScreenHold) {
            outcome = HoldMessage(sweep, session, channel, m, &in, &first, &verdict);
        } else {
            outcome = StoreAccepted(sweep, session, channel, message, m, &in, &first);
        }
        verdict.label.Release();
    }
    hvmail_result_free(&first);
    hvmail_input_free(&in);
    return outcome;
}

// A message over the download limit: recorded as dropped from its header alone.
void DropTooLarge(Sweep* sweep, MailboxSession* session, uint32_t channelId, uint32_t number, int64_t size,
                  const char* key)
{
    IngestGuard guard;
    BeginIngestGuard(&guard, session, sweep->journal, channelId, key);
    // Stays so unless the drop is recorded below, so a message that could not be recorded is tried
    // again.
    guard.outcome = kIngestLeftAlone;
    TextBuffer header = {};
    char sender[kAddressMax + 1] = {};
    TextBuffer subject = {};
    // The header only supplies the sender and subject of the record. If it cannot be fetched or
    // parsed, the drop is recorded with both empty.
    if (session->FetchMessageHeader(number, &header) == 0 && !header.Failed()) {
        FetchedMessage* parsed = new FetchedMessage();
        parsed->raw.Assign(header.CStr(), header.Length());
        if (ParseFetchedMessage(parsed) == 0) {
            AddressList from = {};
            if (FetchedMessageFromAddresses(parsed, &from) > 0)
                snprintf(sender, sizeof sender, "%s", from.entry.mailbox);
            LowerAscii(sender);
            FetchedMessageSubject(parsed, &subject);
            // The record's subject is cut at 390 bytes, not at the 1248 used for tickets.
            CutUtf8(&subject, kAddressMax);
        }
        FreeFetchedMessage(parsed);
    }
    header.Release();
    if (sweep->store->RecordDroppedMail(sender, subject.Failed() ? "" : subject.CStr(),
                                        "too large to download (over 90 MB)")) {
        session->MarkDeleted(number);
        // The size is given in whole MB, rounded down: 104857600 bytes are shown as 100.
        Audit(
            "AUDIT mail ingest: a message of %lld MB (over the %d MB download limit) was not downloaded - recorded in "
            "the dropped-mail log and removed from the mailbox",
            static_cast<long long>(size / 1048576), 90);
        guard.outcome = kIngestDone;
    }
    subject.Release();
    FinishIngestGuard(&guard);
}

bool OpenChannel(Sweep* sweep, const ChannelEmailRow* channel, MailboxSession* session)
{
    int64_t port = channel->retrieveport;
    // The port alone selects the protocol: 993 and 143 mean IMAP, and any other value, an unset 0
    // included, means POP3.
    session->Init(port == 993 || port == 143 ? kMailboxImap : kMailboxPop3);
    session->SetSecurity(channel->retrievemethod);
    session->SetPlainLogin();
    session->SetHost(channel->retrieveaddr.CStr());
    // Without a valid port the session keeps the one it has by itself.
    if (port >= 1) session->SetPort(port);
    if (channel->retrieveuser.Length() > 0) session->SetUser(channel->retrieveuser.CStr());
    if (channel->retrievepass.Length() > 0) {
        // The stored password is opened in a local copy, so the channel row keeps its sealed form,
        // and the copy is wiped once the session has it.
        TextBuffer secret = {};
        secret.Assign(channel->retrievepass.CStr(), channel->retrievepass.Length());
        // An unopenable value is never presented as the password.
        bool opened = !secret.Failed() && OpenSealedSecret(&secret) == 0;
        session->SetPassword(opened ? secret.CStr() : "");
        WipeSecretText(&secret);
        // The warning comes once for each channel as long as the run lives. The list is kept in
        // the run, not in the sweep, or the line would return with every sweep.
        if (channel->retrievemethod == 0 && sweep->run) {
            std::vector<uint32_t>& warned = sweep->run->clearTextWarned;
            if (std::find(warned.begin(), warned.end(), channel->emailchid) == warned.end()) {
                warned.push_back(channel->emailchid);
                Say("Mail handler: channel %u sends its mailbox password without encryption (connection security is "
                    "clear text)",
                    channel->emailchid);
            }
        }
    }
    session->SetTimeLimit(15);
    if (session->ConnectAndLogin() != 0) {
        Say("Mail handler: could not connect to %s", channel->retrieveaddr.CStr());
        return false;
    }
    return true;
}

void SweepChannel(Sweep* sweep, const ChannelEmailRow* channel)
{
    MailboxSession session;
    if (!OpenChannel(sweep, channel, &session)) return;
    if (StopDue(sweep)) {
        session.Close();
        return;
    }
    if (session.ListMessages() != 0) {
        // An unread list looks like an empty mailbox: the journal prune below
        // would then forget every crash and failed-attempt count of the channel.
        Say("Mail handler: could not list the messages on %s - the mailbox is left for the next sweep",
            channel->retrieveaddr.CStr());
        session.Close();
        return;
    }
    int32_t count = session.MessageCount();
    // Caps one channel's share of a sweep, so that a full mailbox does not keep the others
    // waiting; the rest follows in later sweeps.
    int32_t n = std::min<int32_t>(count, HV_MAIL_SWEEP_MESSAGES);
    MailJournal* journal = sweep->journal;
    uint32_t channelId = channel->emailchid;
    // Clears the marks of this channel only. Entries met in the loop are marked again, and those
    // left at 0 are the ones the prune may remove.
    if (journal && journal->on)
        for (MailJournalEntry& e : journal->entries)
            if (e.channelId == channelId) e.seen = 0;

    bool leftEarly = false;
    int downloads = 0;
    int64_t downloaded = 0;
    for (int32_t i = 1; i <= n; i++) {
        if (StopDue(sweep)) {
            leftEarly = true;
            break;
        }
        Message m;
        m.number = static_cast<uint32_t>(i);
        const MailboxListEntry* listed = session.FindListed(m.number);
        m.size = listed ? listed->size : -1;
        char key[HV_JOURNAL_KEY_MAX + 1];
        // The journal is kept by this key and not by the number, because numbers shift as earlier
        // messages are removed.
        MakeMessageKey(&session, m.number, m.size, key);
        MailJournalEntry* entry = FindJournalEntry(journal, channelId, key);
        if (entry) {
            entry->seen = 1;
            // After two crashes the message is no longer opened, which breaks the loop of
            // restarts. skipNoted is saved with the journal, so the audit line comes once and not
            // with each sweep.
            if (entry->crashCount >= 2) {
                if (!entry->skipNoted) {
                    entry->skipNoted = 1;
                    Audit("AUDIT mail ingest: a message stopped the mail service %d times while being read - it is "
                          "skipped and left in the mailbox (channel %u)",
                          entry->crashCount, channelId);
                    SaveMailJournal(journal);
                }
                continue;
            }
        }
        // Decided from the listed size before any download; a size of -1 passes.
        if (m.size > HV_MAIL_LARGEST_DOWNLOAD) {
            DropTooLarge(sweep, &session, channelId, m.number, m.size, key);
            continue;
        }
        // Checked before a download and not during it, so a sweep can pass the budget by up to one
        // message.
        if (downloads > 0 && downloaded >= HV_MAIL_SWEEP_BUDGET) {
            Say("Mail handler: this sweep's download budget is used up - the remaining messages wait for the next "
                "sweep");
            leftEarly = true;
            break;
        }
        m.failed = entry ? entry->failedAttempts : 0;
        m.textMode = m.failed >= 10;

        IngestGuard guard;
        // Opened before the download, so that fetching and parsing fall under the guard as well as
        // storing.
        BeginIngestGuard(&guard, &session, journal, channelId, key);
        int64_t length = 0;
        FetchedMessage* message = session.FetchMessage(m.number, &length);
        // A lost connection delivered nothing and costs no budget; any other attempt counts, even
        // one that failed.
        if (session.lastError != kMailErrNotConnected) {
            downloads++;
            // The listed size is used when it is known, otherwise the length the fetch reported.
            downloaded += m.size > 0 ? m.size : length;
        }
        if (message) {
            // Handed to the guard before handling begins; this loop does not free the message
            // itself.
            guard.message = message;
            guard.outcome = HandleMessage(sweep, &session, channel, message, &m);
        } else if (session.lastError == kMailErrUnparsable) {
            Say("Mail handler: a message could not be parsed - left in the mailbox for the next sweep");
            // Kept out of the ticket path, but counted, so text mode takes it.
            guard.outcome = m.textMode ? HoldFailedMailAsText(&session, sweep->store, m.number, channel, m.failed,
                                                              nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)
                                       : kIngestFailed;
        } else {
            // Other download errors say nothing about the message, so they do not count as its
            // failed attempt.
            guard.outcome = kIngestLeftAlone;
        }
        m.subject.Release();
        m.messageId.Release();
        FinishIngestGuard(&guard);
    }

    // Prunes only after a pass that reached the whole list. After an early exit, or with more
    // messages than the cap, an unmarked entry may belong to a message still waiting, and removing
    // it would lose its crash and failure counts.
    if (journal && journal->on && !leftEarly && count <= HV_MAIL_SWEEP_MESSAGES && !StopDue(sweep)) {
        size_t before = journal->entries.size();
        journal->entries.erase(
            std::remove_if(journal->entries.begin(), journal->entries.end(),
                           [channelId](const MailJournalEntry& e) { return e.channelId == channelId && !e.seen; }),
            journal->entries.end());
        // Saved only when entries were really removed, which spares a write in most sweeps of a
        // quiet mailbox.
        if (journal->entries.size() != before) SaveMailJournal(journal);
    }
    session.Close();
}

}  // namespace

// Makes a plain name of a header's display name; null gives an empty one. Text from the first
// opening bracket on is cut, a name with a comma is turned round, so "Last, First" becomes "First
// Last", and outer blanks and quotes are trimmed. Out must hold 391 bytes, 390 and the terminator.
void NormalizeDisplayName(const char* raw, char out[391])
{
    std::string name(raw ? raw : "");
    if (name.size() > 390) name.resize(390);
    // Cut before the comma is looked for, so a comma inside a bracketed remark does not turn the
    // name round. A name that begins with a bracket becomes empty.
    size_t cut = name.find_first_of("(<[{");
    if (cut != std::string::npos) name.resize(cut);
    size_t comma = name.find(',');
    if (comma != std::string::npos) {
        size_t start = comma + 1;
        while (start < name.size() && (name[start] == ' ' || name[start] == '\t')) start++;
        std::string swapped = name.substr(start) + " " + name.substr(0, comma);
        if (swapped.size() > 390) swapped.resize(390);
        name = swapped;
    }
    auto trim = [](char c) { return c == ' ' || c == '\t' || c == '"'; };
    while (!name.empty() && trim(name.front())) name.erase(name.begin());
    while (!name.empty() && trim(name.back())) name.pop_back();
    snprintf(out, 391, "%s", name.c_str());
}

// Splits at the last blank: "First Middle Last" gives "First Middle" and "Last". A name without a
// blank goes whole into first and leaves last empty. Both buffers are emptied beforehand, so old
// content never mixes in.
void SplitDisplayName(const char* name, TextBuffer* first, TextBuffer* last)
{
    first->Free();
    last->Free();
    const char* blank = name ? strrchr(name, ' ') : nullptr;
    if (!blank) {
        first->AppendCStr(name ? name : "");
        return;
    }
    first->Append(name, static_cast<int32_t>(blank - name));
    last->AppendCStr(blank + 1);
}

// Runs one sweep and returns 1 when there is no store or the rules could not be read, otherwise 0,
// also when it was stopped early. MailWorkerSweep does not pass this result on. A null run is
// allowed and means no journal.
int SweepMailboxes(WorkerSupervisor* record, SupportStore* store, MailWorkerRun* run)
{
    if (!store) return 1;
    Sweep sweep = {record, store, run, run ? run->journal : nullptr, {}};
    {
        // The purge takes the same lock as HoldMessage, so a held copy cannot expire while it is
        // being compared or replaced. The block gives the lock back before any mailbox is opened.
        std::lock_guard<std::mutex> lock(HeldMailLock());
        int32_t purged = store->PurgeHeldMail(static_cast<int64_t>(time(nullptr)) - HV_HELD_MAIL_EXPIRY);
        if (purged >= 1) Audit("AUDIT mail screening auto-expired %d held email(s) older than 60 days", purged);
    }
    if (StopDue(&sweep)) return 0;
    // Without the rules, mail that should be held or dropped could become tickets, so the sweep
    // ends before the first login.
    if (store->LoadMailRules(&sweep.rules) < 0) {
        Say("Mail handler: the screening rules could not be read - this sweep is skipped (no mailbox was touched)");
        return 1;
    }
    for (ChannelEmailRowNode* channel = store->channelEmailList.first; channel; channel = channel->next) {
        if (StopDue(&sweep)) break;
        // Channels that do not fetch mail or have no server address are passed over without a
        // line.
        if (channel->isretrieve == 0 || channel->retrieveaddr.Length() == 0) continue;
        SweepChannel(&sweep, channel);
    }
    // A stop leaves the loop by break and not by return, so the rules are freed in that case too.
    FreeMailRuleRowList(&sweep.rules);
    return 0;
}
