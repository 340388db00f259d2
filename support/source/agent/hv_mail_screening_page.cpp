// hv_mail_screening_page.cpp - the mail screening page (53): held mail grouped
// by rule or newest first, counters, and the approve and delete actions.  An
// approval takes the held row out and makes the ticket in one transaction
// under HeldMailLock, so a held mail is never lost nor made into two tickets.
#include "agent/hv_mail_screening_page.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include "agent/hv_agent_text.h"
#include "agent/hv_duration_text.h"
#include "agent/hv_held_mail_approval.h"
#include "core/hv_html_escape.h"
#include "core/hv_text_buffer.h"
#include "db/hv_select_retry.h"
#include "db/hv_db_failure.h"
#include "db/hv_support_store.h"
#include "db/hv_write_transaction.h"
#include "platform/hv_kill_point.h"
#include "platform/hv_clock.h"
#include "store/hv_creation_locks.h"
#include "store/hv_held_mail_lock.h"
#include "store/hv_indexer_wake.h"
#include "web/hv_agent_session.h"
#include "web/hv_page_dispatch.h"
#include "web/hv_web_request.h"

namespace {

// Registration in InstallMailScreeningPage and the guard at the top of HandleMailScreening share
// this number, so the page has to be renumbered here and nowhere else in this file.
const uint32_t kScreeningPage = 53;
// Sizes the id array in RunAction and is also passed to ParseHeldIdList as its maximum. Ids after
// the 200th usable one are ignored, so one request does a bounded amount of work.
const int32_t kBulkLimit = 200;
// Sizes the group array on the stack while the page is rendered. Once 64 rules have a group, mail
// of a further rule is skipped in the grouped view; the headline count still includes it, because
// that comes from the list itself.
const int32_t kGroupLimit = 64;
const int32_t kGroupRows = 4;
const int32_t kListRows = 60;
// Counted in bytes, not characters, so a cut can fall inside a UTF-8 sequence; AppendMailSnippet
// repairs that at the end.
const int32_t kSnippetBytes = 120;
// Seven days of 86400 seconds. The clock value given to the renderer and the adddate of a row must
// both be in seconds for the weekly counters to hold.
const int64_t kWeek = 604800;

const char kChangedText[] = "That email changed while it was being approved - it is back in the queue, please approve "
                            "it again.";
const char kRefusedApprove[] = "That email could not be approved: the database did not accept the change. Nothing "
                               "was changed - try again.";
// Used for two outcomes: the HTML could not be read before the lock, and its presence could not be
// checked inside it. Neither has touched the held row.
const char kHtmlReadText[] = "That email could not be approved: its formatted content could not be read from the "
                             "database. Nothing was changed - try again.";
const char kUnconfirmedText[] = "The approval of that email could not be confirmed: the database did not answer. Look "
                                "at the held list again - if the email is still there, approve it again.";

// ApproveOne calls this between reading the held row and checking it again, so a test can change
// the mail in exactly that gap. It is atomic because it may be set while a request thread reads
// it. HeldMailLock is held during the call and is a plain std::mutex, so a hook that takes it
// again would deadlock.
std::atomic<void (*)(uint64_t)> g_approvalHook{nullptr};

void AppendF(TextBuffer* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Formats into a fixed 1024 byte buffer and cuts off what does not fit: vsnprintf returns the full
// length wanted, so a result of 1500 appends 1023 bytes. Use it for markup of bounded length. Mail
// text and rule labels go through Escaped instead, which has no such limit and also makes them fit
// for HTML.
void AppendF(TextBuffer* out, const char* format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0) return;
    out->Append(text, n < (int)sizeof text ? n : (int)sizeof text - 1);
}

void Escaped(TextBuffer* out, const char* text)
{
    AppendHtmlEscaped(out, text, (int32_t)strlen(text));
}

// Falls back to the address when the mail has no display name. The pointer belongs to the row and
// dies with FreeHeldMailRowStrings, which is why ApproveOne copies the name into its outcome
// before it frees the row.
const char* SenderName(const HeldMailRow* held)
{
    return held->fromname.Length() > 0 ? held->fromname.CStr() : held->fromemail.CStr();
}

// One result line: every further message after a blank.
void AddMessage(TextBuffer* line, const char* text)
{
    if (line->Length() > 0) line->AppendChar(' ');
    line->AppendCStr(text);
}

// Who is named in the audit lines. HandleMailScreening fills it once per request, and snprintf
// there cuts a longer name to 799 bytes.
struct Actor {
    char name[800];
};

void AuditReviewed(const Actor& actor, const char* detail)
{
    WriteAuditLine("mail held reviewed", actor.name, detail);
}

// What one approval came to, for the single answer and the bulk counts.
enum ApproveKind {
    kApproveSilent,       // already gone, or could not be read (nothing said)
    kApproveReadFailed,   // attachments or HTML could not be read before the lock
    kApproveHtmlCheck,    // the HTML presence check failed inside the lock
    kApproveChanged,      // changed: re-held (or HTML differs: left held)
    kApproveChangedLost,  // changed and could not be re-held
    kApproveRefused,      // taking the row out failed
    kApproveCreated,
    kApproveAlready,
    kApproveReheld,       // creation failed, back in the queue
    kApproveLost,         // creation failed and not re-held
    kApproveUnconfirmed,  // the held row could not be read afterwards: left as the database kept it
};

// Filled by ApproveOne and turned into text by SingleApprove or BulkApprove. The two buffers own
// memory, so the caller has to release them whatever the kind; the defaults mean that an outcome
// nobody filled stays silent.
struct ApproveOutcome {
    int kind = kApproveSilent;
    // Its meaning depends on kind. For kApproveReadFailed, 1 is the attachments and 2 the HTML;
    // for kApproveReheld it is the code from ApproveHeldMailIntoTicket, where 1 gets the text
    // about the check for an existing ticket.
    int32_t failure = 0;
    int32_t filesDropped = 0;  // created: files not attached; re-held: files not kept
    uint64_t id = 0;           // the held id (the lost one)
    TextBuffer tag = {};
    TextBuffer name = {};
};

// The newest HTML body row of the held mail: 0 read (html filled, perhaps
// empty), -1 failed.
int ReadHeldHtml(SupportStore* store, uint64_t heldid, TextBuffer* html)
{
    ScopedParamList params;
    ParamListAppendNumber(params.get(), ParamKindUInt64, (int64_t)heldid);
    TextBuffer sql = {};
    sql.AppendCStr("SELECT hhid, heldid, bodyhtml FROM helvn_s_heldmailhtml");
    // Newest first, since only the first row is used below; older HTML rows of the same mail are
    // ignored.
    sql.AppendCStr(" WHERE heldid = ? ORDER BY hhid DESC;");
    HeldMailHtmlRowList rows;
    // A statement that could not be built counts as a failed read, not as a mail without HTML.
    // Otherwise a mail could become a ticket with its formatted body missing.
    int32_t n = sql.Failed() ? -1 : SelectRowsWithRetry<HeldMailHtmlRow>(store->connection, &sql, params.get(), &rows);
    sql.Release();
    int rc = n < 0 ? -1 : 0;
    // No row and an empty row both leave html empty and return 0, so ApproveOne treats them alike
    // as a mail without HTML.
    if (rc == 0 && rows.first && rows.first->bodyhtml.Length() > 0) {
        html->Assign(rows.first->bodyhtml.CStr(), rows.first->bodyhtml.Length());
        // A copy that came out short, for instance when memory ran out, is reported as a failure,
        // so a truncated body cannot reach a ticket.
        if (html->Failed() || html->Length() != rows.first->bodyhtml.Length()) rc = -1;
    }
    FreeHeldMailHtmlRowList(&rows);
    return rc;
}

// Whether the held row is still there: 1 yes, 0 no, -1 it could not be read.
int HeldRowStands(SupportStore* store, uint64_t heldid)
{
    HeldMailRow again = {};
    int found = store->ReadHeldMailById(heldid, &again);
    // The row was read just to learn whether it exists; its strings are freed for each of the
    // three results.
    FreeHeldMailRowStrings(&again);
    return found;
}

// After the approval's transaction was rolled back: the held row standing
// means the mail is held as before (standing names the outcome); a row gone is
// held again under a new id. A row that cannot be read is left as it is: the
// rollback most likely kept it, and a second copy beside it would hold the
// mail twice.
void SettleRolledBackApproval(SupportStore* store, const HeldMailRow* held, const char* html, int32_t filesRead,
                              int standing, ApproveOutcome* out)
{
    // Must run after the transaction has ended, because it asks the database what remained. The
    // caller passes in standing what to report if the row is still there: kApproveRefused after a
    // failed count, kApproveReheld after a failed ticket.
    const uint64_t heldid = held->heldid;
    int stands = HeldRowStands(store, heldid);
    if (stands == 1) {
        out->kind = standing;
        return;
    }
    // The log line is the one record that names this mail, as the agent's text asks to look at the
    // list again without giving an id.
    if (stands < 0) {
        char line[260];
        snprintf(line, sizeof line,
                 "AUDIT mail approve: held mail %llu: no ticket was created and the mail could not be read again - "
                 "it is left as the database kept it",
                 (unsigned long long)heldid);
        WriteLogSinkLine(line);
        out->kind = kApproveUnconfirmed;
        return;
    }
    // The row is gone although the transaction did not go through, so it is written anew from the
    // copy in memory. held, html and filesRead must therefore still be the values read before the
    // row was taken out.
    int32_t moved = 0;
    uint64_t newId = ReholdHeldMail(store, held, html, &moved);
    LogHeldMailApproveOutcome(heldid, newId, moved, filesRead);
    out->kind = newId ? kApproveReheld : kApproveLost;
    // With 3 files read and 1 moved to the new held mail, 2 are reported as not kept. Without a
    // new id the mail itself is lost and the count stays 0, as the message for that case speaks of
    // the whole mail.
    out->filesDropped = newId && moved < filesRead ? filesRead - moved : 0;
}

// Takes the held row out and makes the ticket in one transaction, so that a
// crash or a failure between them leaves the mail held as it was, never
// neither. The held files the ticket has are deleted in it too; those it
// could not keep stay for the orphan sweep.
void ApproveInTransaction(SupportStore* store, const HeldMailRow* held, const char* html, AttachmentPartList* parts,
                          int32_t filesRead, ApproveOutcome* out)
{
    // Called with HeldMailLock held and with the HTML presence already compared. Each way out
    // either commits or rolls back, and each sets out->kind.
    const uint64_t heldid = held->heldid;
    // Taken inside HeldMailLock and before the transaction begins. Code that needs both locks has
    // to keep this order, or two threads can wait for each other. Being declared before tx, the
    // object also outlives it, so the creation locks are still held while the transaction ends.
    TicketCreationLocks locks(store->connection);
    WriteTransaction tx;
    // Nothing has been changed yet, so there is no row to settle and a plain refusal is enough.
    if (BeginWriteTransaction(store->connection, &tx) != 0) {
        out->kind = kApproveRefused;
        return;
    }
    // The row goes first, so the delete also decides who owns the mail. A result of 0 means it
    // vanished after ApproveOne read it, and no ticket may be made from the copy in memory; a
    // negative result is a refusal by the database.
    int removed = store->DeleteHeldMail(heldid);
    if (removed <= 0) {
        RollbackWriteTransaction(&tx);
        out->kind = removed == 0 ? kApproveSilent : kApproveRefused;
        return;
    }
    KillPoint("approve-held");
    // Counted again inside the transaction because the parts were read before the lock was taken.
    // If 2 files were read and 3 are there now, the ticket would be made without the third.
    int32_t filesNow = store->ListHeldAttachments(heldid);
    if (filesNow < 0) {
        // Not a change: the count could not be read.
        RollbackWriteTransaction(&tx);
        SettleRolledBackApproval(store, held, html, filesRead, kApproveRefused, out);
        return;
    }
    // Fewer files count as a change as well as more. The rollback keeps the mail under its old id,
    // so the agent can approve it again with its present files.
    if (filesNow != filesRead) {
        RollbackWriteTransaction(&tx);
        LogHeldMailChanged(heldid, heldid, filesRead, filesNow, filesNow);
        out->kind = kApproveChanged;
        return;
    }
    // The ticket's tag is written straight into the outcome through this pointer, so it is there
    // both for the agent's message and for the log line about a lost commit.
    HeldApproveResult result = {&out->tag, 0, 0, 0};
    uint64_t qid = ApproveHeldMailIntoTicket(store, held, html, parts, &result);
    out->failure = result.failure;
    if (qid != 0) {
        KillPoint("approve-ticket");
        // A commit whose answer was lost stood when the held row is gone.
        int stands = CommitWriteTransaction(&tx) == 0         ? 0
                     : tx.commitFailureClass == DBFailureLost ? HeldRowStands(store, heldid)
                                                              : 1;
        if (stands == 0) {
            KillPoint("approve-commit");
            // Comes after the commit, since before it the indexer could not see the new ticket on
            // another connection.
            WakeSearchIndexer(store);
            // A mail that already had a ticket also ends here: the commit then just removes the
            // held copy, and the tag names the ticket that was there before.
            out->kind = result.alreadyTicket ? kApproveAlready : kApproveCreated;
            out->filesDropped = result.filesDropped;
            return;
        }
        // Neither success nor failure may be claimed here. Holding the mail again could leave it
        // both held and a ticket, so it is left alone and the log names both possible states.
        if (stands < 0) {
            char line[260];
            snprintf(line, sizeof line,
                     "AUDIT mail approve: held mail %llu: the answer to storing its ticket was lost and the mail "
                     "could not be read - it is either ticket %.40s or still held",
                     (unsigned long long)heldid, out->tag.CStr());
            WriteLogSinkLine(line);
            out->kind = kApproveUnconfirmed;
            return;
        }
        // Making the ticket had succeeded and storing it did not, so the code from result no
        // longer fits. This picks the text that the ticket could not be created.
        out->failure = kHeldApproveFailed;
    } else {
        RollbackWriteTransaction(&tx);
    }
    // Not stored: the rollback put the held row back with its parts.
    SettleRolledBackApproval(store, held, html, filesRead, kApproveReheld, out);
}

// Approves one mail in two stages. Attachments and HTML are loaded before HeldMailLock, so large
// content does not hold up others waiting for it; inside the lock the row is read and the earlier
// content is checked against what is there now. An id that is already gone ends as kApproveSilent,
// so the same id given twice in a bulk request makes one ticket and no message for the second.
void ApproveOne(SupportStore* store, uint64_t heldid, ApproveOutcome* out)
{
    out->id = heldid;
    AttachmentPartList parts = {};
    // A failed read stops the approval. Going on with an empty list would make a ticket without
    // its files and then remove the held mail.
    if (store->ReadHeldAttachmentsWithContent(heldid, &parts) < 0) {
        FreeAttachmentPartList(&parts);
        out->kind = kApproveReadFailed;
        out->failure = 1;
        return;
    }
    // Kept apart from the list, as the count to compare with later and the base for the number of
    // files not kept.
    int32_t filesRead = parts.count;
    TextBuffer html = {};
    if (ReadHeldHtml(store, heldid, &html) < 0) {
        FreeAttachmentPartList(&parts);
        html.Release();
        out->kind = kApproveReadFailed;
        out->failure = 2;
        return;
    }
    // Reduced to 0 or 1 so that it can be compared with FindHeldMailHtml. This notices HTML that
    // appeared or vanished in between, not HTML whose text was altered.
    int htmlRead = html.Length() > 0 ? 1 : 0;
    {
        // Held until the end of this block, so it covers the fresh read of the row, the
        // comparison, the whole transaction and any settling after a rollback. Two approvals of
        // one mail therefore run one after the other, and the second finds no row.
        std::lock_guard<std::mutex> lock(HeldMailLock());
        HeldMailRow held = {};
        int found = store->ReadHeldMailById(heldid, &held);
        if (found == 0) {
            out->kind = kApproveSilent;
        } else if (found < 0) {
            // Said, not passed over: the agent must not believe it was approved.
            out->kind = kApproveRefused;
        } else {
            if (void (*hook)(uint64_t) = g_approvalHook.load()) hook(heldid);
            // Copied now because the success message is built after the row has been freed.
            out->name.AppendCStr(SenderName(&held));
            // A third result, below 0, means the check itself failed. It is kept apart from a
            // difference so that the agent is not told of a change that was not seen.
            int htmlNow = store->FindHeldMailHtml(heldid);
            if (htmlNow < 0) {
                out->kind = kApproveHtmlCheck;
            } else if (htmlNow != htmlRead) {
                char line[300];
                snprintf(line, sizeof line,
                         "AUDIT mail approve: held mail %llu changed while it was being approved (html read %d, now "
                         "%d) - not approved, it stays held",
                         (unsigned long long)heldid, htmlRead, htmlNow);
                WriteLogSinkLine(line);
                out->kind = kApproveChanged;
            } else {
                // held, html and parts are lent for the call and freed here afterwards; the
                // transaction code must not keep pointers to them.
                ApproveInTransaction(store, &held, html.CStr(), &parts, filesRead, out);
            }
        }
        // Runs for each branch, including the failed and empty reads; the row was zeroed before
        // the read.
        FreeHeldMailRowStrings(&held);
    }
    FreeAttachmentPartList(&parts);
    html.Release();
}

// Call this for kApproveCreated and kApproveAlready alone: anything but the first is written as an
// existing ticket. The tag is cut to 40 bytes so that the line fits its buffer.
void AuditApproval(const Actor& actor, const ApproveOutcome& o)
{
    char detail[200];
    if (o.kind == kApproveCreated)
        snprintf(detail, sizeof detail, "approved held mail %llu into ticket %.40s", (unsigned long long)o.id,
                 o.tag.CStr());
    else
        snprintf(detail, sizeof detail, "held mail %llu was already ticket %.40s - held copy removed",
                 (unsigned long long)o.id, o.tag.CStr());
    AuditReviewed(actor, detail);
}

// Turns one outcome into the sentence for the agent. openTickets is set just where a ticket
// exists, new or old, and makes the page offer a button to the ticket list. The audit line is
// written for those two cases as well, so a failed approval leaves no claim of success there.
void SingleApprove(SupportStore* store, const Actor& actor, uint64_t heldid, TextBuffer* line, int* openTickets)
{
    ApproveOutcome o;
    ApproveOne(store, heldid, &o);
    char text[400];
    switch (o.kind) {
    case kApproveReadFailed:
        AddMessage(line, o.failure == 1 ? "That email could not be approved: its attachments could not be read from "
                                          "the database. Nothing was changed - try again."
                                        : kHtmlReadText);
        break;
    case kApproveHtmlCheck: AddMessage(line, kHtmlReadText); break;
    case kApproveChanged: AddMessage(line, kChangedText); break;
    case kApproveChangedLost:
        AddMessage(line, "That email changed while it was being approved and could not be put back in the queue - no "
                         "ticket was created.");
        break;
    case kApproveRefused: AddMessage(line, kRefusedApprove); break;
    case kApproveUnconfirmed: AddMessage(line, kUnconfirmedText); break;
    case kApproveCreated:
        // The sentence is put together from pieces, so the separating blank is added once here.
        // The name is raw sender text; escaping happens when AppendResultLine prints the whole
        // line.
        line->AppendCStr(line->Length() ? " Ticket " : "Ticket ");
        line->AppendCStr(o.tag.CStr());
        line->AppendCStr(" created from ");
        line->AppendCStr(o.name.CStr());
        line->AppendCStr("'s email.");
        if (o.filesDropped > 0) {
            snprintf(text, sizeof text, " %d of its file(s) could not be attached to the ticket.", o.filesDropped);
            line->AppendCStr(text);
        }
        AuditApproval(actor, o);
        *openTickets = 1;
        break;
    case kApproveAlready:
        if (o.tag.Length() > 0) {
            // AddMessage starts the sentence and the rest is appended directly, as a second
            // AddMessage would put an extra blank inside it.
            AddMessage(line, "That email is already ticket ");
            line->AppendCStr(o.tag.CStr());
            line->AppendCStr(" - the held copy was removed.");
        } else {
            AddMessage(line, "That email is already a ticket - the held copy was removed.");
        }
        AuditApproval(actor, o);
        *openTickets = 1;
        break;
    case kApproveReheld:
        // Lost files take precedence over the reason of the failure, since the agent will not find
        // them on the mail any more.
        if (o.filesDropped > 0) {
            snprintf(text, sizeof text, "The email is back in the queue, but %d file(s) could not be kept.",
                     o.filesDropped);
            AddMessage(line, text);
        } else {
            AddMessage(line, o.failure == 1 ? "That email could not be checked for an existing ticket - it stays in "
                                              "the queue; approve it again."
                                            : "The ticket could not be created - the email is back in the queue; "
                                              "approve it again.");
        }
        break;
    case kApproveLost:
        snprintf(text, sizeof text,
                 "No ticket was created, and the email could not be put back in the queue (held mail %llu) - ask the "
                 "sender to send it again.",
                 (unsigned long long)o.id);
        AddMessage(line, text);
        break;
    // kApproveSilent ends here: the mail had already left the queue, and the page drawn afterwards
    // shows that by itself.
    default: break;
    }
    o.tag.Release();
    o.name.Release();
}

// Approves the mails one by one, each under its own lock and transaction, so a failure in the
// middle leaves earlier tickets in place and does not stop the later ones. The outcomes are
// counted and then told in one sentence per kind. With 5 ids giving 3 tickets, 1 change and 1
// refusal, the line holds three sentences.
void BulkApprove(SupportStore* store, const Actor& actor, const uint64_t* ids, int32_t count, TextBuffer* line,
                 int* openTickets)
{
    int32_t created = 0, already = 0, changed = 0, refused = 0, readFailed = 0, reheld = 0, notKept = 0, lost = 0,
            dropped = 0, unconfirmed = 0;
    uint64_t lastLost = 0;
    TextBuffer lastTag = {};
    for (int32_t i = 0; i < count; ++i) {
        ApproveOutcome o;
        ApproveOne(store, ids[i], &o);
        switch (o.kind) {
        case kApproveReadFailed:
        case kApproveHtmlCheck: ++readFailed; break;
        case kApproveChanged:
        case kApproveChangedLost: ++changed; break;
        case kApproveRefused: ++refused; break;
        case kApproveUnconfirmed: ++unconfirmed; break;
        case kApproveCreated:
            ++created;
            // Files missing from new tickets and files missing from mail put back are summed
            // apart, because the first concern a ticket and the second the queue.
            dropped += o.filesDropped;
            // Emptied first so that the buffer holds one tag, not a row of them. It is shown only
            // when exactly one ticket was made, and then the last tag is that ticket's.
            lastTag.Free();
            lastTag.AppendCStr(o.tag.CStr());
            break;
        case kApproveAlready: ++already; break;
        case kApproveReheld:
            ++reheld;
            notKept += o.filesDropped;
            break;
        case kApproveLost:
            ++lost;
            // One id is enough for the message: with a single loss it is that mail, and with
            // several the text says it is the last.
            lastLost = o.id;
            break;
        default: break;
        }
        o.tag.Release();
        o.name.Release();
    }
    char text[400];
    if (created == 1) {
        snprintf(text, sizeof text, "Ticket %s created from the held email.", lastTag.CStr());
        AddMessage(line, text);
    } else if (created > 1) {
        snprintf(text, sizeof text, "%d tickets created from held email.", created);
        AddMessage(line, text);
    }
    if (created > 0) {
        // The audit gets one line with the total, not one per mail as SingleApprove writes.
        snprintf(text, sizeof text, "approved %d held email(s) into tickets", created);
        AuditReviewed(actor, text);
    }
    if (already > 0) {
        if (already == 1)
            AddMessage(line, "1 held email was already a ticket - the held copy was removed.");
        else {
            snprintf(text, sizeof text, "%d held emails were already tickets - the held copies were removed.", already);
            AddMessage(line, text);
        }
        snprintf(text, sizeof text, "%d held email(s) were already tickets - held copies removed", already);
        AuditReviewed(actor, text);
    }
    // One ticket among many failures is enough for the button, as there is then something to open.
    if (created > 0 || already > 0) *openTickets = 1;
    if (changed == 1)
        AddMessage(line, "1 held email changed while it was being approved - it is back in the queue, please approve "
                         "it again.");
    else if (changed > 1) {
        snprintf(text, sizeof text,
                 "%d held emails changed while they were being approved - they are back in the queue, please approve "
                 "them again.",
                 changed);
        AddMessage(line, text);
    }
    if (dropped > 0) {
        snprintf(text, sizeof text, "%d file(s) could not be attached to the created ticket(s).", dropped);
        AddMessage(line, text);
    }
    // Read failures are counted with the refusals: the agent must not believe
    // they were approved.
    if (refused + readFailed > 0) {
        snprintf(text, sizeof text,
                 "%d held email(s) could not be approved: the database did not accept the change. Nothing was changed "
                 "for them - try again.",
                 refused + readFailed);
        AddMessage(line, text);
    }
    if (unconfirmed == 1) {
        AddMessage(line, "1 held email's approval could not be confirmed: the database did not answer. Look at the "
                         "held list again - if it is still there, approve it again.");
    } else if (unconfirmed > 1) {
        snprintf(text, sizeof text,
                 "%d held emails' approvals could not be confirmed: the database did not answer. Look at the held "
                 "list again - approve again those still there.",
                 unconfirmed);
        AddMessage(line, text);
    }
    if (reheld > 0) {
        if (notKept > 0)
            snprintf(text, sizeof text,
                     "%d held email(s) could not be made into tickets and are back in the queue, but %d file(s) could "
                     "not be kept.",
                     reheld, notKept);
        else
            snprintf(text, sizeof text,
                     "%d held email(s) could not be made into tickets - they are back in the queue; approve them "
                     "again.",
                     reheld);
        AddMessage(line, text);
    }
    if (lost == 1) {
        snprintf(text, sizeof text,
                 "No ticket was created, and the email could not be put back in the queue (held mail %llu) - ask the "
                 "sender to send it again.",
                 (unsigned long long)lastLost);
        AddMessage(line, text);
    } else if (lost > 1) {
        snprintf(text, sizeof text,
                 "No ticket was created for %d held emails, and they could not be put back in the queue (the last was "
                 "held mail %llu) - ask the senders to send them again.",
                 lost, (unsigned long long)lastLost);
        AddMessage(line, text);
    }
    lastTag.Release();
}

// 1 deleted, 0 already gone (or gone by a lost statement), -1 refused.
int DeleteOne(SupportStore* store, uint64_t heldid)
{
    int rc = store->DeleteHeldMail(heldid);
    // The files are deleted after the row, and just when this call removed it. On a refused delete
    // the mail stays held and still needs its files.
    if (rc == 1) {
        store->DeleteHeldAttachmentsOrZero(heldid);
        return 1;
    }
    // Results other than 1 and -1 are folded into 0, which the callers pass over without a
    // message.
    return rc == -1 ? -1 : 0;
}

// Shared by BulkDelete and DeleteGroup, and put after the success sentence, so a mixed result
// reads as what was deleted followed by what was not.
void AddDeleteFailures(TextBuffer* line, int32_t failed)
{
    if (failed <= 0) return;
    char text[200];
    snprintf(text, sizeof text,
             "%d held email(s) could not be deleted: the database did not accept the change - try again.", failed);
    AddMessage(line, text);
}

// A mail that was already gone gives neither message nor audit line, since this agent did not
// delete it.
void SingleDelete(SupportStore* store, const Actor& actor, uint64_t heldid, TextBuffer* line)
{
    int rc = DeleteOne(store, heldid);
    if (rc == 1) {
        AddMessage(line, "1 held email deleted.");
        char detail[100];
        snprintf(detail, sizeof detail, "deleted held mail %llu", (unsigned long long)heldid);
        AuditReviewed(actor, detail);
    } else if (rc < 0) {
        AddMessage(line, "That email could not be deleted: the database did not accept the change. Nothing was "
                         "changed - try again.");
    }
}

// Goes on after a failure, so one refused delete does not keep the rest of the selection. Ids that
// were already gone are in neither count: 5 ids with 3 deleted, 1 gone and 1 refused report 3 and
// 1.
void BulkDelete(SupportStore* store, const Actor& actor, const uint64_t* ids, int32_t count, TextBuffer* line)
{
    int32_t deleted = 0, failed = 0;
    for (int32_t i = 0; i < count; ++i) {
        int rc = DeleteOne(store, ids[i]);
        if (rc == 1)
            ++deleted;
        else if (rc < 0)
            ++failed;
    }
    char text[200];
    if (deleted > 0) {
        snprintf(text, sizeof text, "%d held email%s deleted.", deleted, deleted == 1 ? "" : "s");
        AddMessage(line, text);
        snprintf(text, sizeof text, "deleted %d held email(s)", deleted);
        AuditReviewed(actor, text);
    }
    AddDeleteFailures(line, failed);
}

// Deletes by a fresh read of the list and not by what the agent's page showed. Mail held by the
// same rule since the page was drawn is deleted too, so the number reported can exceed the one on
// the button.
void DeleteGroup(SupportStore* store, const Actor& actor, uint64_t mrid, TextBuffer* line)
{
    HeldMailRowList all;
    if (store->ListHeldMail(&all) < 0) {
        // Without the list the group's members are unknown: nothing is deleted.
        FreeHeldMailRowList(&all);
        AddMessage(line, "The held email could not be read - nothing was deleted; try again.");
        return;
    }
    int32_t deleted = 0, failed = 0;
    TextBuffer label = {};
    bool named = false;
    for (HeldMailRowNode* h = all.first; h; h = h->next) {
        if (h->mrid != mrid) continue;
        // Taken from the first mail of the group and copied, because the list is freed before the
        // message is written.
        if (!named) {
            label.AppendCStr(h->rulelabel.CStr());
            named = true;
        }
        int rc = DeleteOne(store, h->heldid);
        if (rc == 1)
            ++deleted;
        else if (rc < 0)
            ++failed;
    }
    FreeHeldMailRowList(&all);
    // An unknown rule, or a group that emptied meanwhile, deletes nothing and says nothing.
    if (deleted > 0) {
        char text[200];
        snprintf(text, sizeof text, "%d held email%s deleted - rule: ", deleted, deleted == 1 ? "" : "s");
        AddMessage(line, text);
        line->AppendCStr(label.CStr());
        line->AppendChar('.');
        snprintf(text, sizeof text, "deleted %d held email(s) for rule %llu", deleted, (unsigned long long)mrid);
        AuditReviewed(actor, text);
    }
    AddDeleteFailures(line, failed);
    label.Release();
}

// Returns 0 for a missing, empty or non-numeric field, and the callers take 0 as no id. The test
// of the first character matters because strtoull would accept leading blanks and a sign, and turn
// "-1" into the largest number. Trailing text is ignored: "12x" gives 12.
uint64_t FormNumber(const WebRequest* request, const char* name)
{
    char text[32] = {};
    if (request->GetFormValue(name, text, sizeof text) != 0) return 0;
    if (text[0] < '0' || text[0] > '9') return 0;
    return strtoull(text, nullptr, 10);
}

// Expects the form to be parsed and the agent's right to be checked; HandleMailScreening does both
// before the call. An unknown action or an unusable field leaves line empty, and the page is then
// drawn without a banner.
void RunAction(WebRequest* request, SupportStore* store, const Actor& actor, TextBuffer* line, int* openTickets)
{
    char action[32] = {};
    if (request->GetFormValue("mailaction", action, sizeof action) != 0) return;
    if (strcmp(action, "approve") == 0 || strcmp(action, "delete") == 0) {
        uint64_t heldid = FormNumber(request, "heldid");
        if (heldid == 0) return;
        // The names were compared in full above, so the first letter is enough to tell the two
        // apart.
        if (action[0] == 'a')
            SingleApprove(store, actor, heldid, line, openTickets);
        else
            SingleDelete(store, actor, heldid, line);
    } else if (strcmp(action, "bulkapprove") == 0 || strcmp(action, "bulkdelete") == 0) {
        TextBuffer field = {};
        // The list can be long, so it is read into a growing buffer and not a fixed one as the
        // other fields are. A buffer that failed is refused: a cut in the middle of "1234" could
        // act on mail 12.
        if (request->GetFormText("msheldids", &field) != 0 || field.Failed()) {
            field.Release();
            return;
        }
        uint64_t ids[kBulkLimit];
        int32_t count = ParseHeldIdList(field.CStr(), ids, kBulkLimit);
        field.Release();
        if (strcmp(action, "bulkapprove") == 0)
            BulkApprove(store, actor, ids, count, line, openTickets);
        else
            BulkDelete(store, actor, ids, count, line);
    } else if (strcmp(action, "delgroup") == 0) {
        // Mail with rule id 0 cannot be deleted as a group, since 0 also stands for a missing
        // field.
        uint64_t mrid = FormNumber(request, "mrid");
        if (mrid != 0) DeleteGroup(store, actor, mrid, line);
    }
}

const char* RiskChipClass(int32_t risk)
{
    return risk == 2 ? "ms-chip--phish" : risk == 1 ? "ms-chip--look" : "ms-chip--junk";
}
const char* RiskText(int32_t risk)
{
    return risk == 2 ? "Suspected phishing" : risk == 1 ? "Needs a look" : "Likely junk";
}
// Orders the groups by urgency, not by the level number: level 1, which needs a decision, comes
// first, then suspected phishing, then the rest.
int RiskRank(int32_t risk)
{
    return risk == 1 ? 0 : risk == 2 ? 1 : 2;
}

// One rule's mail on the grouped view. firstMail points into the held list, so that list must not
// be freed while groups are in use; it supplies the label and risk for the whole group and the
// place where the search for its rows begins.
struct Group {
    uint64_t mrid;
    const HeldMailRowNode* firstMail;
    int32_t count;
};

}  // namespace

// Passing null turns the hook off again, as ApproveOne tests the pointer before calling it.
void SetHeldApprovalHookForTest(void (*hook)(uint64_t heldid))
{
    g_approvalHook.store(hook);
}

// The one right that counts is an active permission row of this agent with dodelete set, for
// approving as well as deleting. It guards the actions in HandleMailScreening and also hides the
// buttons, so both follow the same rule. An agent without such a row gets 0.
int MayScreenHeldMail(SupportStore* store, uint64_t agentId)
{
    for (const PermissionsRowNode* p = store->permissionsList.first; p; p = p->next)
        if (p->isnotactive == 0 && p->sid == agentId && p->dodelete != 0) return 1;
    return 0;
}

// Reads ids separated by commas and skips what is not a positive number: "12,,x,0,7" gives 12 and
// 7. Duplicates are kept and the order stays as sent. ids needs room for max entries; the rest of
// the text is ignored once that many were found.
int32_t ParseHeldIdList(const char* text, uint64_t* ids, int32_t max)
{
    int32_t count = 0;
    const char* p = text;
    while (*p && count < max) {
        const char* end = strchr(p, ',');
        size_t n = end ? (size_t)(end - p) : strlen(p);
        // strtoull stops at the comma by itself. The length test skips empty fields, and the digit
        // test rejects blanks and signs that strtoull would take.
        if (n > 0 && p[0] >= '0' && p[0] <= '9') {
            uint64_t value = strtoull(p, nullptr, 10);
            if (value != 0) ids[count++] = value;
        }
        if (!end) break;
        p = end + 1;
    }
    return count;
}

// Makes a one-line preview: each run of blanks, tabs and line breaks becomes one blank, and those
// at the start are dropped. "  Hi\r\n\r\n there" becomes "Hi there". Cutting comes before
// escaping, so the limit applies to the mail's own bytes and an entity such as &amp; cannot be
// split.
void AppendMailSnippet(TextBuffer* out, const char* text)
{
    auto space = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    char cut[kSnippetBytes + 1];
    int32_t n = 0;
    const unsigned char* p = (const unsigned char*)text;
    while (*p && space(*p)) ++p;
    bool pending = false;
    for (; *p && n < kSnippetBytes; ++p) {
        if (space(*p)) {
            // The blank is only noted here and written when another character follows, so blanks
            // at the end of the text are not written.
            pending = true;
            continue;
        }
        if (pending) {
            cut[n++] = ' ';
            pending = false;
            // The blank may have taken the last place, so the room is tested again before the next
            // character is stored.
            if (n >= kSnippetBytes) break;
        }
        cut[n++] = (char)*p;
    }
    bool full = n >= kSnippetBytes;
    // A sequence cut at the end goes whole.
    int32_t start = n;
    while (start > 0 && ((unsigned char)cut[start - 1] & 0xC0) == 0x80) --start;
    // start now lies just behind the last lead byte. With 119 plain letters and a two-byte letter,
    // the cut leaves its first byte at index 119: need is 2 but 1 is there, so n goes back to 119.
    // A complete sequence stays.
    if (start > 0) {
        unsigned char lead = (unsigned char)cut[start - 1];
        int32_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        if (need > 1 && n - (start - 1) < need) n = start - 1;
    }
    AppendHtmlEscaped(out, cut, n);
    if (full) out->AppendCStr("&hellip;");
}

// A form with one button, carrying the action and the id that RunAction reads back. action,
// idField and classes go into the markup unescaped, so pass fixed text for them; label and
// confirmName are escaped and may come from mail or rules. A confirmCount of 0 leaves out the
// confirmation attributes, and the name with them.
void RenderHeldMailActionForm(TextBuffer* out, const char* action, const char* idField, uint64_t id,
                              const char* classes, const char* label, int32_t confirmCount, const char* confirmName)
{
    AppendF(out,
            "<form data-mailform style=\"display:inline;margin-left:4px;\"><input type=\"hidden\" name=\"mailaction\" "
            "value=\"%s\"><input type=\"hidden\" name=\"%s\" value=\"%llu\"><button type=\"submit\" class=\"%s\"",
            action, idField, (unsigned long long)id, classes);
    if (confirmCount > 0) {
        AppendF(out, " data-msconfirm data-msconfirmn=\"%d\"", confirmCount);
        if (confirmName) {
            out->AppendCStr(" data-msconfirmwho=\"");
            Escaped(out, confirmName);
            out->AppendChar('"');
        }
    }
    out->AppendChar('>');
    Escaped(out, label);
    out->AppendCStr("</button></form>");
}

// Draws one mail for either view. Sender, address, subject and rule label come from outside and
// are escaped, the body by AppendMailSnippet. listView adds the rule label, which the grouped view
// already shows in its heading; without entitled the two buttons are left out.
void RenderHeldMailRow(TextBuffer* out, const HeldMailRow* held, int entitled, int listView, int64_t now)
{
    const char* name = SenderName(held);
    AppendF(out,
            "<div class=\"ms-row\"><label class=\"ms-check\"><input type=\"checkbox\" data-mscheck value=\"%llu\" "
            "aria-label=\"Select email from ",
            (unsigned long long)held->heldid);
    Escaped(out, name);
    out->AppendCStr("\"></label><div class=\"ms-main\"><div class=\"ms-line\"><span class=\"ms-from\">");
    Escaped(out, name);
    out->AppendCStr("</span> <span class=\"ms-addr\">");
    Escaped(out, held->fromemail.CStr());
    out->AppendCStr("</span><span class=\"ms-when\"> &middot; ");
    int64_t age = now - held->adddate;
    // Also covers a negative age, when the row's time lies ahead of now, so FormatDuration gets 60
    // or more.
    if (age < 60) {
        out->AppendCStr("just now");
    } else {
        char duration[64];
        FormatDuration(duration, sizeof duration, age);
        out->AppendCStr(duration);
        out->AppendCStr(" ago");
    }
    out->AppendCStr("</span></div><div class=\"ms-subj\">");
    Escaped(out, held->subject.CStr());
    out->AppendCStr("</div><div class=\"ms-snip\">");
    AppendMailSnippet(out, held->body.CStr());
    out->AppendCStr("</div>");
    if (listView) {
        out->AppendCStr("<span class=\"ms-heldby ms-tag\">Held by: ");
        Escaped(out, held->rulelabel.CStr());
        out->AppendCStr("</span>");
    }
    out->AppendCStr("</div>");
    if (entitled) {
        out->AppendCStr("<div class=\"ms-row-act\">");
        RenderHeldMailActionForm(out, "approve", "heldid", held->heldid, "om-btn om-btn--primary om-btn--sm ms-approve",
                                 "Approve as ticket", 0, nullptr);
        RenderHeldMailActionForm(out, "delete", "heldid", held->heldid, "om-btn om-btn--sm ms-del", "Delete", 1, name);
        out->AppendCStr("</div>");
    }
    out->AppendCStr("</div>");
}

namespace {

const char kPageHead[] =
    "<div class=\"ms\"><p class=\"ms-eyebrow\">Settings</p><h1>Mail screening</h1><p class=\"om-lead\">Rules hold "
    "suspicious or non-support email before it becomes a ticket. Approve the real ones below; delete the rest. "
    "Known-spam and bounces are dropped automatically and never reach this queue.</p>";

// The line is escaped here as a whole, since it can hold sender names and rule labels as they
// came. The code that builds it must therefore add plain text: markup would show as text, and text
// escaped earlier would be escaped twice.
void AppendResultLine(TextBuffer* out, const char* resultLine, int openTickets)
{
    if (!resultLine || !resultLine[0]) return;
    out->AppendCStr("<div class=\"ms-actbanner\" role=\"status\" aria-live=\"polite\" data-omnotice>");
    Escaped(out, resultLine);
    if (openTickets)
        out->AppendCStr(" <button type=\"button\" class=\"kb-link\" data-omgoto=\"queue\">Open Tickets "
                        "&rarr;</button>");
    out->AppendCStr("</div>");
}

}  // namespace

// Reads the three lists, then writes the counters, the result of the action just run, and both
// views of the same held mail; the page shows one and hides the other. It changes no mail, so it
// has to run after the action for the rows to be current. The lists are freed at the end, as the
// groups point into one of them.
void RenderMailScreeningPage(TextBuffer* out, SupportStore* store, int entitled, const char* resultLine,
                             int openTickets, int64_t now)
{
    // A full queue renders to a few hundred KB: grow by doubling, not by copying
    // the whole page again on every append.
    out->Reserve(out->Length() + 65536);
    HeldMailRowList held;
    MailRuleRowList rules;
    DroppedMailRowList dropped;
    // A failed read must not look like an empty queue with zero counters.
    bool read = store->ListHeldMail(&held) >= 0;
    // The read stands before the &&, so each list is loaded even when an earlier one failed, while
    // the flag still remembers that failure.
    read = store->ListMailRules(&rules) >= 0 && read;
    read = store->ListDroppedMail(&dropped) >= 0 && read;
    if (!read) {
        out->AppendCStr(kPageHead);
        // The action may have succeeded although the page cannot be loaded, so its result is shown
        // here too; without it the agent might repeat it.
        AppendResultLine(out, resultLine, openTickets);
        out->AppendCStr("<p class=\"om-warning\" role=\"alert\">The held email could not be loaded - please try "
                        "again.</p></div>");
        FreeHeldMailRowList(&held);
        FreeMailRuleRowList(&rules);
        FreeDroppedMailRowList(&dropped);
        return;
    }
    int32_t heldCount = held.count, heldWeek = 0, droppedWeek = 0, activeRules = 0;
    for (const HeldMailRowNode* h = held.first; h; h = h->next)
        if (now - h->adddate <= kWeek) ++heldWeek;
    for (const DroppedMailRowNode* d = dropped.first; d; d = d->next)
        if (now - d->adddate <= kWeek) ++droppedWeek;
    for (const MailRuleRowNode* r = rules.first; r; r = r->next)
        if (r->isnotactive == 0) ++activeRules;
    // From 500 rows on the figure is shown as a lower bound, "500+". The weekly figure is counted
    // from the same list and so carries the same sign; dropped mail has its own bound of 200.
    const char* heldPlus = heldCount >= 500 ? "+" : "";

    out->AppendCStr(kPageHead);
    AppendF(out,
            "<div class=\"ms-stats\"><span class=\"ms-stat\"><b class=\"om-tnum\">%d%s</b> awaiting review</span><span "
            "class=\"ms-stat\"><b class=\"om-tnum\">%d%s</b> held this week</span><span class=\"ms-stat\"><b "
            "class=\"om-tnum\">%d%s</b> auto-deleted this week</span><span class=\"ms-stat\"><b "
            "class=\"om-tnum\">%d</b> active screening rules</span></div>",
            heldCount, heldPlus, heldWeek, heldPlus, droppedWeek, dropped.count >= 200 ? "+" : "", activeRules);
    AppendF(out,
            "<section class=\"ms-held\" id=\"ms-held\"><div class=\"ms-heldhead\"><h2>Held for review &middot; "
            "%d</h2><div class=\"ms-views\"><button type=\"button\" class=\"om-btn om-btn--sm\" "
            "data-msview-btn=\"grouped\" aria-pressed=\"true\">Grouped by rule</button><button type=\"button\" "
            "class=\"om-btn om-btn--sm\" data-msview-btn=\"list\" aria-pressed=\"false\">List</button></div></div>",
            heldCount);
    AppendResultLine(out, resultLine, openTickets);
    if (entitled) {
        out->AppendCStr("<div class=\"ms-bulkbar\"><span class=\"ms-selcount\" data-msselcount>0 selected</span>"
                        "<button type=\"button\" class=\"om-btn om-btn--sm\" data-msselectall>Select all shown</button>"
                        "<form data-mailform class=\"ms-bulkform\"><input type=\"hidden\" name=\"mailaction\" "
                        "value=\"bulkapprove\"><input type=\"hidden\" name=\"msheldids\" value=\"\"><button "
                        "type=\"submit\" class=\"om-btn om-btn--primary om-btn--sm ms-approve\" disabled>Approve as "
                        "tickets</button></form><form data-mailform class=\"ms-bulkform\"><input type=\"hidden\" "
                        "name=\"mailaction\" value=\"bulkdelete\"><input type=\"hidden\" name=\"msheldids\" "
                        "value=\"\"><button type=\"submit\" class=\"om-btn om-btn--sm ms-del\" data-msconfirm "
                        "disabled>Delete</button></form><button type=\"button\" class=\"kb-link\" data-msclear>Clear "
                        "selection</button></div>");
    }
    if (heldCount == 0) {
        out->AppendCStr("<p class=\"ms-empty\">Nothing waiting for review. Held emails appear here as rules catch "
                        "them.</p>");
    } else {
        Group groups[kGroupLimit];
        int32_t groupCount = 0;
        // Gathers the mail by rule in one pass. A group starts at the first mail of its rule, and
        // the groups begin in the order in which their rules first appear in the list.
        for (const HeldMailRowNode* h = held.first; h; h = h->next) {
            int32_t g = 0;
            while (g < groupCount && groups[g].mrid != h->mrid) ++g;
            if (g < groupCount) {
                ++groups[g].count;
            } else if (groupCount < kGroupLimit) {
                groups[groupCount++] = {h->mrid, h, 1};
            }
        }
        // Stable insertion sort: risk rank, then count, an earlier group winning a tie.
        for (int32_t i = 1; i < groupCount; ++i) {
            Group g = groups[i];
            int32_t j = i;
            // For groups A (level 2, 9 mails), B (level 1, 1 mail) and C (level 2, 9 mails) the
            // order becomes B, A, C: B by its rank in spite of its size, and A stays ahead of C
            // because an equal count does not move it.
            auto before = [](const Group& a, const Group& b) {
                int ra = RiskRank(a.firstMail->risklevel), rb = RiskRank(b.firstMail->risklevel);
                return ra != rb ? ra < rb : a.count > b.count;
            };
            while (j > 0 && before(g, groups[j - 1])) {
                groups[j] = groups[j - 1];
                --j;
            }
            groups[j] = g;
        }
        out->AppendCStr("<div class=\"ms-view\" data-msview=\"grouped\">");
        for (int32_t i = 0; i < groupCount; ++i) {
            const Group& g = groups[i];
            const HeldMailRowNode* first = g.firstMail;
            // The group that sorted to the front starts open and the others closed, so the most
            // urgent rule is seen without a click.
            AppendF(out,
                    "<div class=\"ms-group%s\" aria-expanded=\"%s\"><div class=\"ms-grouphead\"><span "
                    "class=\"ms-rule\">",
                    i == 0 ? " is-expanded" : "", i == 0 ? "true" : "false");
            Escaped(out, first->rulelabel.CStr());
            AppendF(out, "</span> <span class=\"ms-count\">%d held</span> <span class=\"ms-chip %s\">%s</span>",
                    g.count, RiskChipClass(first->risklevel), RiskText(first->risklevel));
            if (entitled) {
                char label[40];
                snprintf(label, sizeof label, "Delete all %d", g.count);
                RenderHeldMailActionForm(out, "delgroup", "mrid", g.mrid, "om-btn om-btn--sm ms-del ms-delall", label,
                                         g.count, first->rulelabel.CStr());
            }
            out->AppendCStr("</div>");
            int32_t shown = 0;
            // The search can start at the group's first mail, as none of its mails comes earlier
            // in the list. Mail of other rules in between is skipped and does not count towards
            // the four rows.
            for (const HeldMailRowNode* h = first; h && shown < kGroupRows; h = h->next) {
                if (h->mrid != g.mrid) continue;
                RenderHeldMailRow(out, h, entitled, 0, now);
                ++shown;
            }
            // With 7 held mails and 4 rows the note says 3 more. The count is the whole group's,
            // and so is the one on its delete button, which also deletes the mails that are not
            // shown.
            if (g.count > kGroupRows)
                AppendF(out, "<p class=\"ms-more\">+ %d more held by this rule &mdash; newest shown above</p>",
                        g.count - kGroupRows);
            out->AppendCStr("</div>");
        }
        out->AppendCStr("</div><div class=\"ms-view\" data-msview=\"list\" hidden>");
        // The list view repeats mail from the grouped view, so one held id can have a row and a
        // checkbox in each.
        int32_t shown = 0;
        for (const HeldMailRowNode* h = held.first; h && shown < kListRows; h = h->next, ++shown)
            RenderHeldMailRow(out, h, entitled, 1, now);
        if (heldCount > kListRows)
            AppendF(out, "<p class=\"ms-more\">%d older held emails &mdash; newest shown first</p>",
                    heldCount - kListRows);
        out->AppendCStr("</div>");
    }
    AppendF(out,
            "<p class=\"ms-foot\">Grouped view collapses each rule's catch to one line; List view shows every held "
            "email newest-first with its rule tag. Unreviewed held email is deleted automatically after 60 "
            "days.</p></section><section class=\"ms-rules\"><h2>Screening rules</h2><p class=\"ms-foot\">%d active "
            "screening rule%s.</p><p class=\"ms-foot\">Rules run top to bottom on every incoming email; the first "
            "match decides whether it is blocked, allowed, or held here for review. Rules are managed by the "
            "administrator in the Helvn control panel.</p></section></div>",
            activeRules, activeRules == 1 ? "" : "s");
    FreeHeldMailRowList(&held);
    FreeMailRuleRowList(&rules);
    FreeDroppedMailRowList(&dropped);
}

// Runs a posted action first and draws the page afterwards, so the answer to a POST already shows
// the changed queue. An agent without the right still gets the page, but without buttons, and a
// POST from them changes nothing.
void HandleMailScreening(uint32_t pageId, WebRequest* request)
{
    if (pageId != kScreeningPage) return;
    SupportStore* store = request->context.store;
    const AgentSession* session = request->context.session;
    // Tested before the first use of either pointer; the right, the action and the page all need
    // both.
    if (!session || !store) {
        const char body[] = "<div class=\"om-empty\">Session expired.</div>";
        request->SendHtml(body, (int)strlen(body));
        return;
    }
    int entitled = MayScreenHeldMail(store, session->agentId);
    TextBuffer line = {};
    int openTickets = 0;
    if (request->method == HV_WEB_METHOD_POST) request->ParseForm();  // a no-op when the gate parsed it
    // The right is tested on the request itself: leaving out the buttons does not stop a form sent
    // by hand.
    if (request->method == HV_WEB_METHOD_POST && entitled) {
        Actor actor;
        // The login name, as in every other audit line: display names need not be unique.
        snprintf(actor.name, sizeof actor.name, "%s", session->loginName);
        RunAction(request, store, actor, &line, &openTickets);
    }
    TextBuffer page = {};
    // If the message could not be built in memory it is dropped, not shown in part. The action has
    // been carried out by then, and the queue on the page still shows its effect.
    RenderMailScreeningPage(&page, store, entitled, line.Failed() ? "" : line.CStr(), openTickets, WallClockNow());
    // A page that ran out of memory is answered as a failure, since a page cut short could look
    // like a shorter queue.
    if (page.Failed())
        SendPageBuildFailure(request, "mail screening page");
    else
        request->SendHtml(page.CStr(), page.Length());
    page.Release();
    line.Release();
}

// Has to be called once the dispatcher can take handlers; until then HandleMailScreening is not
// connected to its page number.
void InstallMailScreeningPage(void)
{
    SetPageHandler(kScreeningPage, HandleMailScreening);
}
