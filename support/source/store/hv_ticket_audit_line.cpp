// hv_ticket_audit_line.cpp - "AUDIT ticket <tag> (qid N) - <words> by <actor><detail>  \"<subject>\"".
//
// Every text segment is copied up to its byte limit with control bytes turned
// into blanks, so the line stays one line; a cut may end inside a character.
#include "store/hv_ticket_audit_line.h"

#include <cstdarg>
#include <cstdio>

#include "core/hv_log.h"
#include "db/hv_db_failure.h"
#include "db/hv_support_store.h"
#include "store/hv_ticket_event_codes.h"

namespace {

// Composes one log line about a ticket event from the ticket row, an event code and the names of
// the people involved. WriteTicketAuditLine stops at once without a log sink; otherwise it has
// BuildTicketAuditLine fill a local buffer and hands the result on. The builder appends from left
// to right, with AppendActor deciding how to name the person and AppendDetail adding the new value
// for a few codes. No state is kept between calls, and the store serves just to turn status and
// priority ids into names.
bool HasText(const char* text)
{
    return text && *text;
}

// The output passes through a 96-byte segment and vsnprintf cuts what does not fit, so this suits
// short numbers, not ticket texts. The agent detail with a 20-digit id takes 34 bytes.
void AppendFormatted(TextBuffer* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void AppendFormatted(TextBuffer* out, const char* format, ...)
{
    char segment[96];
    va_list args;
    va_start(args, format);
    vsnprintf(segment, sizeof segment, format, args);
    va_end(args);
    out->AppendCStr(segment);
}

void AppendActor(TextBuffer* out, int32_t side, const char* first, const char* last, const char* email)
{
    if (side == TicketEventActorSystem) {
        out->AppendCStr("the SLA monitor");
        return;
    }
    // Tracks whether something was written, which decides the blank before the last name, the
    // blank before the e-mail and the fallback words. A last name alone gives "Lee" without a
    // leading blank.
    bool named = false;
    if (HasText(first)) {
        AppendTextReplacingControls(out, first, 64);
        named = true;
    }
    if (HasText(last)) {
        if (named) out->AppendChar(' ');
        AppendTextReplacingControls(out, last, 64);
        named = true;
    }
    if (HasText(email)) {
        out->AppendCStr(named ? " <" : "<");
        AppendTextReplacingControls(out, email, 128);
        out->AppendChar('>');
        named = true;
    }
    if (!named) out->AppendCStr(side == TicketEventActorRequester ? "the requester" : "an agent");
}

void AppendDetail(TextBuffer* out, SupportStore* store, int32_t code, const QueryRow* ticket, uint64_t agentId)
{
    // Apart from code 500, the details are read from the row, so the caller must pass it in its
    // state after the change. Codes without a case add nothing.
    switch (code) {
    case 280: AppendFormatted(out, " -> %ld of %d", static_cast<long>(static_cast<int32_t>(ticket->rating)), 10); break;
    case 400: {
        StatusRow* status = store ? store->FindStatusById(ticket->statusid) : nullptr;
        out->AppendCStr(" -> ");
        // Without a store, a matching row or a name in it, the id is printed instead, for example
        // "status 7".
        if (status && status->name.length > 0)
            AppendTextReplacingControls(out, status->name.CStr(), 48);
        else
            AppendFormatted(out, "status %lu", static_cast<unsigned long>(ticket->statusid));
        break;
    }
    case 500:
        if (agentId != 0)
            AppendFormatted(out, " -> agent sid %llu", static_cast<unsigned long long>(agentId));
        else
            out->AppendCStr(" -> unassigned");
        break;
    case 600: {
        PriorityRow* priority = store ? store->FindPriorityById(ticket->priorityid) : nullptr;
        out->AppendCStr(" -> ");
        if (priority && priority->name.length > 0)
            AppendTextReplacingControls(out, priority->name.CStr(), 48);
        else
            AppendFormatted(out, "priority %lu", static_cast<unsigned long>(ticket->priorityid));
        break;
    }
    case 650:
        AppendFormatted(out, " -> level %ld", static_cast<long>(static_cast<int32_t>(ticket->escalationlevel)));
        break;
    default: break;
    }
}

}  // namespace

void BuildTicketAuditLine(TextBuffer* out, SupportStore* store, int32_t code, const QueryRow* ticket, uint64_t agentId,
                          const char* agentFirstName, const char* agentLastName, const char* agentEmail,
                          const char* requesterFirstName, const char* requesterLastName, const char* requesterEmail)
{
    // Cleared before the null check, so a null ticket leaves the buffer empty instead of holding
    // an earlier line; WriteTicketAuditLine's length test depends on this.
    out->Free();
    if (!ticket) return;
    out->AppendCStr("AUDIT ticket ");
    if (ticket->qtag.length > 0)
        AppendTextReplacingControls(out, ticket->qtag.CStr(), 64);
    else
        out->AppendCStr("(untagged)");
    AppendFormatted(out, " (qid %llu) - ", static_cast<unsigned long long>(ticket->qid));
    out->AppendCStr(TicketEventAuditWords(code));
    out->AppendCStr(" by ");
    int32_t side = TicketEventActorOf(code, agentId);
    if (side == TicketEventActorRequester)
        AppendActor(out, side, requesterFirstName, requesterLastName, requesterEmail);
    else
        AppendActor(out, side, agentFirstName, agentLastName, agentEmail);
    AppendDetail(out, store, code, ticket, agentId);
    if (ticket->subject.length > 0) {
        out->AppendCStr("  \"");
        AppendTextReplacingControls(out, ticket->subject.CStr(), 120);
        out->AppendChar('"');
    }
}

void WriteTicketAuditLine(SupportStore* store, int32_t code, const QueryRow* ticket, uint64_t agentId,
                          const char* agentFirstName, const char* agentLastName, const char* agentEmail,
                          const char* requesterFirstName, const char* requesterLastName, const char* requesterEmail)
{
    if (!GetLogSink()) return;
    TextBuffer line = {};
    BuildTicketAuditLine(&line, store, code, ticket, agentId, agentFirstName, agentLastName, agentEmail,
                         requesterFirstName, requesterLastName, requesterEmail);
    // A line whose buffer reports a failure is dropped whole rather than logged in part.
    if (line.length > 0 && !line.Failed()) WriteLogSinkLine(line.CStr());
    line.Release();
}
