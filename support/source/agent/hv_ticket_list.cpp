// hv_ticket_list.cpp - the Tickets section's rows (page 33 with its change
// signature, page 50 from the full-text index) and the SLA chip they share with
// the ticket detail.
//
// The list is sent whole and filtered in the page, so a row carries its filter
// keys as data attributes. Per answer the SLA states and the requesters are read
// once and indexed by id, so the cost stays linear in the number of tickets.
#include "agent/hv_ticket_list.h"

#include <civetweb.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <unordered_map>
#include <unordered_set>

#include "agent/hv_agent_permissions.h"
#include "agent/hv_agent_rows.h"
#include "agent/hv_agent_text.h"
#include "db/hv_config_cache.h"
#include "db/hv_select_retry.h"
#include "db/hv_support_store.h"
#include "platform/hv_clock.h"
#include "search/hv_search_service.h"
#include "search/hv_searches.h"
#include "store/hv_store_statements.h"
#include "web/hv_agent_session.h"
#include "web/hv_page_answers.h"
#include "web/hv_web_request.h"

namespace {

// Three hits are asked for each row answered, because HandleTicketSearch drops hits whose ticket
// is gone, hidden from the agent, or already written through another hit.
const int kSearchHits = 150;  // hits asked of the index
const int kSearchRows = 50;   // rows answered

// Each of these notices is a complete table row. Its colspan of 7 matches the seven cells
// om_append_queue_row writes, so a change in the number of columns has to be made in all of them.
const char kSessionExpired[] = "<tr><td colspan=\"7\" class=\"om-empty\">Session expired.</td></tr>";
const char kCouldNotLoad[] = "<tr><td colspan=\"7\" class=\"om-empty\">Could not load tickets.</td></tr>";
const char kNoTickets[] = "<tr><td colspan=\"7\" class=\"om-empty\">No tickets yet.</td></tr>";
const char kNoMatch[] = "<tr><td colspan=\"7\" class=\"om-empty\">No tickets match your search.</td></tr>";
const char kSearchOff[] = "<tr><td colspan=\"7\" class=\"om-empty\">Full-text search is not available. Use the filter "
                          "box to narrow the loaded ticket list.</td></tr>";
const char kSearchRebuilding[] = "<tr><td colspan=\"7\" class=\"om-empty\">The search index is being rebuilt. Try "
                                 "again in a few minutes, or use the filter box to narrow the loaded ticket "
                                 "list.</td></tr>";

// The summary is read into a row type of five 64-bit columns: the four values
// and a padding zero. COALESCE gives the 0 an empty table's MAX() lacks.
const char kSummarySelect[] =
    "SELECT COUNT(*), COALESCE(MAX(lastupdated), 0), COALESCE(MAX(qid), 0), COALESCE((SELECT MAX(qeid) FROM "
    "helvn_s_queryevent), 0), 0 FROM helvn_s_query;";
// The '' fills its column with an empty string instead of reading it from the table. The inner
// select keeps to requesters of unmerged tickets, the same tickets BuildTicketList walks.
const char kRequesterSelect[] =
    "SELECT aid, adddate, isnotactive, firstname, lastname, '', loginemail, displayorder, aflags FROM helvn_s_asker "
    "WHERE aid IN (SELECT aid FROM helvn_s_query WHERE mergedto = 0);";

// Append gets the length snprintf reports, which counts the whole formatted text and is not cut to
// the buffer. The attribute text and its digits together therefore have to stay under 32
// characters.
void AppendNumber(TextBuffer* out, const char* format, unsigned long long value)
{
    char text[32];
    int n = snprintf(text, sizeof text, format, value);
    out->Append(text, n);
}

void AppendSigned(TextBuffer* out, const char* format, long long value)
{
    char text[32];
    int n = snprintf(text, sizeof text, format, value);
    out->Append(text, n);
}

// For text that comes from a row: the value is escaped, so a quote in a subject cannot end the
// attribute early. The name is written as it stands.
void AppendAttribute(TextBuffer* out, const char* name, const char* value)
{
    out->AppendChar(' ');
    out->AppendCStr(name);
    out->Append("=\"", 2);
    AppendHtmlEscaped(out, value);
    out->AppendChar('"');
}

// The value goes out unescaped, so this is meant for fixed words picked by the code, such as the
// results of PriorityWord and SlaWord. Text from a row belongs in AppendAttribute.
void AppendPlainAttribute(TextBuffer* out, const char* name, const char* value)
{
    out->AppendChar(' ');
    out->AppendCStr(name);
    out->Append("=\"", 2);
    out->AppendCStr(value);
    out->AppendChar('"');
}

// The weights are lower bounds tested from the top down, so 35 gives "high" and anything under 20
// gives "low". Only a missing priority gives "none", although the row then still shows the pill in
// its low style.
const char* PriorityWord(const PriorityRow* priority)
{
    if (!priority) return "none";
    if (priority->weight >= 50) return "emergency";
    if (priority->weight >= 40) return "urgent";
    if (priority->weight >= 30) return "high";
    if (priority->weight >= 20) return "medium";
    return "low";
}

// The limits agree with om_sla_chip: a target due this very second is already breached. With 86399
// seconds left the word is "due" and the chip reads "23h 59m"; with 86400 the word is "ok" and the
// chip "1d 0h".
const char* SlaWord(int64_t due, int64_t now)
{
    if (due == 0) return "none";
    if (due <= now) return "breached";
    if (due - now <= 86399) return "due";
    return "ok";
}

void SendRows(WebRequest* request, const char* text, size_t length)
{
    request->SendHtml(text, (int)length);
}

// Both pointers are needed, since the handlers go on to read the agent id from the session and all
// rows from the store.
bool HasSession(const WebRequest* request)
{
    return request->context.session && request->context.store;
}

// The explanatory row of an index that cannot answer: being rebuilt (state 1)
// or not available (no search service, any other state, or a search that
// failed on a ready index: failed). True when a row was sent.
bool SendSearchStateRow(WebRequest* request, SearchService* search, bool failed)
{
    // The state is loaded once, so both tests below judge the same value even if the index changes
    // state meanwhile. A missing service counts as 0 and so ends in the "not available" row.
    int32_t state = search ? search->ticketIndexState.load() : 0;
    if (state == 1) {
        SendRows(request, kSearchRebuilding, sizeof kSearchRebuilding - 1);
        return true;
    }
    // With failed set, one of the two rows is sent whatever the state is, which is why the second
    // call in HandleTicketSearch can ignore the result. A rebuild is tested first and so wins over
    // the failure.
    if (state != 2 || failed) {
        SendRows(request, kSearchOff, sizeof kSearchOff - 1);
        return true;
    }
    return false;
}

}  // namespace

// Picks the earliest target still running; 0 means that no clock runs. With no armed targets, an
// open first response due at 5000 and a resolution due at 9000 give 5000, and once the first
// response is made the result is 9000.
int64_t TicketSlaDue(const SLAStateRow* sla, int resolved)
{
    if (!sla || resolved) return 0;
    int64_t due = 0;
    // Zero stands both for a target that is not set and for "nothing found yet", so unset targets
    // are passed over and the first real one is taken whatever its size.
    auto consider = [&due](int64_t t) {
        if (t > 0 && (due == 0 || t < due)) due = t;
    };
    // First response and resolution count until their time of completion is recorded. The
    // next-response and status targets count only while they are armed, so a due time left in an
    // unarmed one has no effect.
    if (sla->firstrespat == 0) consider(sla->firstrespdue);
    if (sla->nextresparmed > 0) consider(sla->nextrespdue);
    if (sla->statresparmed > 0) consider(sla->statrespdue);
    if (sla->resolvedat == 0) consider(sla->resolvedue);
    return due;
}

// A walk of the list, fit for looking up a single ticket; BuildTicketList uses a map instead. The
// row returned belongs to the list and is valid only as long as the list is.
const SLAStateRow* FindSlaStateOfTicket(const SLAStateRowList* list, uint64_t qid)
{
    for (const SLAStateRowNode* node = list ? list->first : nullptr; node; node = node->next)
        if (node->qid == qid) return node;
    return nullptr;
}

void om_sla_chip(TextBuffer* out, int64_t due, int64_t now)
{
    if (due <= 0) {
        out->AppendCStr("<span class=\"om-dsla\">&mdash;</span>");
        return;
    }
    // Minutes are rounded down. 30 seconds past the target would give 0 and is raised to "1m
    // over", while 30 seconds before it reads "0m left". Further out, 7500 seconds read "2h 05m"
    // and 93600 read "1d 2h".
    int64_t r = due - now;
    char text[96];
    int n;
    if (r <= 0) {
        int64_t minutes = -r / 60;
        if (minutes < 1) minutes = 1;
        n = snprintf(text, sizeof text, "<span class=\"om-dsla om-dsla--over\">%ldm over", (long)minutes);
    } else if (r < 3600) {
        n = snprintf(text, sizeof text, "<span class=\"om-dsla om-dsla--risk\">%ldm left", (long)(r / 60));
    } else if (r < 86400) {
        n = snprintf(text, sizeof text, "<span class=\"om-dsla\">%ldh %02ldm", (long)(r / 3600),
                     (long)((r % 3600) / 60));
    } else {
        n = snprintf(text, sizeof text, "<span class=\"om-dsla\">%ldd %ldh", (long)(r / 86400),
                     (long)((r % 86400) / 3600));
    }
    // Each branch above leaves its span open, so the closing tag is written once for all of them.
    out->Append(text, n);
    out->AppendCStr("</span>");
}

// Writes the filter keys as attributes of the row first, then its seven cells. A null sla gives a
// dash in the last cell and a null requester gives empty names and e-mail, so callers may pass on
// whatever they failed to find.
void om_append_queue_row(TextBuffer* out, SupportStore* store, const QueryRow* ticket, uint64_t agentId,
                         const SLAStateRow* sla, int64_t now, const AskerRow* requester)
{
    const StatusRow* status = store->FindStatusById(ticket->statusid);
    const PriorityRow* priority = store->FindPriorityById(ticket->priorityid);
    const DeptRow* dept = FindCachedDepartment(store, ticket->deptid);
    int32_t code = status ? status->code : 0;
    const char* bucket = StatusGroupName(code);
    // Only the first letter of the group name decides whether the ticket counts as resolved, which
    // stops its SLA clock. A new status group whose name begins with r would stop the clock as
    // well.
    int64_t due = TicketSlaDue(sla, bucket[0] == 'r');
    const char* tag = ticket->qtag.CStr();
    const char* subject = ticket->subject.CStr();
    const char* first = requester ? requester->firstname.CStr() : "";
    const char* last = requester ? requester->lastname.CStr() : "";
    const char* email = requester ? requester->loginemail.CStr() : "";

    out->AppendCStr("<tr");
    AppendNumber(out, " data-qid=\"%llu\"", (unsigned long long)ticket->qid);
    AppendAttribute(out, "data-qtag", tag);
    AppendAttribute(out, "data-subject", subject);
    AppendPlainAttribute(out, "data-bucket", bucket);
    // The test against 0 keeps an unassigned ticket from counting as the agent's own, whatever
    // agentId holds.
    AppendPlainAttribute(out, "data-mine", ticket->sid != 0 && ticket->sid == agentId ? "1" : "0");
    // Status codes 800 and 850 are set apart as "closed" here, while data-bucket keeps the name of
    // their group.
    AppendPlainAttribute(out, "data-state", code == 800 || code == 850 ? "closed" : bucket);
    AppendPlainAttribute(out, "data-assign", ticket->sid == 0 ? "none" : (ticket->sid == agentId ? "me" : "other"));
    AppendNumber(out, " data-dept=\"%lu\"", (unsigned long)ticket->deptid);
    AppendAttribute(out, "data-deptname", dept ? dept->deptname.CStr() : "");
    AppendPlainAttribute(out, "data-pri", PriorityWord(priority));
    AppendPlainAttribute(out, "data-sla", SlaWord(due, now));
    AppendSigned(out, " data-sladue=\"%lld\"", (long long)due);
    // One lower-cased text of tag, subject, names and e-mail, so a filter can match regardless of
    // case. The blanks keep the end of one field from running into the start of the next.
    out->AppendCStr(" data-search=\"");
    AppendHtmlEscapedLower(out, tag);
    out->AppendChar(' ');
    AppendHtmlEscapedLower(out, subject);
    out->AppendChar(' ');
    AppendHtmlEscapedLower(out, first);
    out->AppendChar(' ');
    AppendHtmlEscapedLower(out, last);
    out->AppendChar(' ');
    AppendHtmlEscapedLower(out, email);
    out->AppendCStr("\">");

    out->AppendCStr("<td class=\"om-cell-id\"><button type=\"button\" class=\"om-rowopen\" data-omdashopen");
    AppendNumber(out, " data-qid=\"%llu\"", (unsigned long long)ticket->qid);
    AppendAttribute(out, "data-qtag", tag);
    AppendAttribute(out, "data-subject", subject);
    out->AppendCStr("><span class=\"om-sr-only\">Open ticket </span>");
    AppendHtmlEscaped(out, tag);
    out->AppendCStr("</button></td><td><div class=\"om-cell-subject\">");
    AppendHtmlEscaped(out, subject);
    out->AppendCStr("</div></td><td>");
    AppendHtmlEscaped(out, first);
    out->AppendChar(' ');
    AppendHtmlEscaped(out, last);
    out->AppendCStr("<div class=\"om-cell-sub\">");
    AppendHtmlEscaped(out, email);
    out->AppendCStr("</div></td><td><span class=\"om-badge ");
    out->AppendCStr(StatusBadgeClass(code));
    out->AppendCStr("\"><span class=\"om-badge-dot\"></span>");
    AppendHtmlEscaped(out, status ? status->name.CStr() : "Unknown");
    out->AppendCStr("</span></td><td><span class=\"om-pill ");
    out->AppendCStr(priority ? PriorityPillClass(priority->weight) : "om-pill--low");
    out->Append("\">", 2);
    if (priority) AppendHtmlEscaped(out, priority->name.CStr());
    out->AppendCStr("</span></td><td class=\"om-cell-time\">");
    // localtime_r fills a local struct, as the web server may run several handlers at once and
    // localtime shares one buffer. The day is in the server's time zone; a time that cannot be
    // converted leaves the cell empty.
    time_t updated = (time_t)ticket->lastupdated;
    struct tm local;
    char day[32];
    if (localtime_r(&updated, &local)) out->Append(day, (int32_t)strftime(day, sizeof day, "%b %d, %Y", &local));
    out->AppendCStr("</td><td class=\"om-cell-time\">");
    om_sla_chip(out, due, now);
    out->AppendCStr("</td></tr>");
}

// Any status other than 204 is sent as 200, and a 204 goes out without body or content type. The
// last header line carries the blank line that ends the headers, so a new header has to be printed
// before it.
void SendTicketListAnswer(WebRequest* request, int status, const char* body, int length, const std::string& sig,
                          int64_t now)
{
    if (status != 204) status = 200;
    if (!request->BeginAnswer(status)) return;
    if (status == 204) length = 0;
    mg_printf(request->connection,
              "HTTP/1.1 %d %s\r\nCache-Control: no-cache, no-store, must-revalidate, private, max-age=0\r\n"
              "Expires: 0\r\nPragma: no-cache\r\n%s",
              status, HttpStatusText(status), status == 200 ? "Content-Type: text/html\r\n" : "");
    // Without a signature the header is left out, so the page gets no value from this answer that
    // could earn it a 204 next time.
    if (!sig.empty()) mg_printf(request->connection, "X-Hv-List-Sig: %s\r\n", sig.c_str());
    mg_printf(request->connection, "X-Hv-Now: %lld\r\nContent-Length: %d\r\n\r\n", (long long)now, length);
    if (length > 0) mg_write(request->connection, body, (size_t)length);
}

// QueryLinkTagRow is only borrowed to carry the numbers; its field names say nothing about them
// here. The text is made for comparison, not for parsing, and on failure the caller's string is
// left as it was.
int ReadTicketTableSummary(SupportStore* store, std::string* summary)
{
    ScopedRows<QueryLinkTagRow> rows;
    ScopedTextBuffer sql(kSummarySelect);
    ScopedParamList params;
    if (sql.text.Failed()) return -1;
    int32_t n = SelectRowsWithRetry<QueryLinkTagRow>(store->GetConnection(), sql.get(), params.get(), &rows.list);
    // An aggregate select without GROUP BY yields exactly one row even for an empty table, so any
    // other count means the read failed.
    if (n != 1 || !rows.list.first) return -1;
    const QueryLinkTagRow* r = rows.list.first;
    char text[96];
    snprintf(text, sizeof text, "%llu.%lld.%llu.%llu", (unsigned long long)r->qlinkid, (long long)r->adddate,
             (unsigned long long)r->linkid, (unsigned long long)r->qid);
    *summary = text;
    return 0;
}

// A 32-bit FNV-1a hash over the agent's permission rows, part of the list signature so that a
// change of rights brings a fresh list. A further column that comes to decide what an agent sees
// has to be fed in too, or a 204 would keep the old rows. The order of the rows counts: the same
// rights in another order merely cost one full answer.
uint32_t HashAgentPermissions(SupportStore* store, uint64_t agentId)
{
    uint32_t hash = 0x811c9dc5u;
    auto feed = [&hash](uint64_t value) {
        // Eight bytes are taken even from a flag, so every field has the same width and
        // neighbouring values cannot blend into the same byte sequence.
        for (int i = 0; i < 8; i++) {
            hash ^= (uint32_t)(value & 0xff);
            hash *= 16777619u;
            value >>= 8;
        }
    };
    for (const PermissionsRowNode* p = store->permissionsList.first; p; p = p->next) {
        if (p->sid != agentId) continue;
        feed(p->permid);
        feed(p->deptid);
        feed(p->isnotactive ? 1 : 0);
        feed(p->allowview ? 1 : 0);
        feed(p->viewonlyassigned ? 1 : 0);
    }
    return hash;
}

// Joins the table summary, the SLA run's lastqeid and the permission hash. An empty result means
// that a read failed and makes HandleTicketList build the full list. A run state that does not
// exist yet counts as 0, so for an agent without permission rows the tail is ".0.811c9dc5".
std::string MakeTicketListSignature(SupportStore* store, uint64_t agentId)
{
    std::string summary;
    if (ReadTicketTableSummary(store, &summary) != 0) return "";
    ScopedRow<SLARunStateRow> run;
    int32_t found = store->ReadSlaRunState(&run.row);
    if (found < 0) return "";
    char tail[64];
    snprintf(tail, sizeof tail, ".%llu.%08lx", (unsigned long long)(found == 1 ? run.row.lastqeid : 0),
             (unsigned long)HashAgentPermissions(store, agentId));
    return summary + tail;
}

// Returns the number of rows written, or -1 when the tickets themselves cannot be read. The other
// two reads may fail without losing the list; they only clear the signature.
int BuildTicketList(SupportStore* store, uint64_t agentId, int64_t now, TextBuffer* body, std::string* sig)
{
    ScopedRows<QueryRow> tickets;
    if (store->ListUnmergedTickets(&tickets.list) < 0) return -1;
    ScopedRows<SLAStateRow> states;
    // Without the SLA states the tickets are still listed, with a dash for the chip. Clearing the
    // signature keeps that reduced list from being confirmed by a 204 on the next poll.
    if (store->ListSlaStates(&states.list) < 0) sig->clear();
    // Requesters by one read for the whole answer; without them the cells stay
    // empty and the answer carries no signature, so the next poll reads again.
    ScopedRows<AskerRow> askers;
    {
        ScopedTextBuffer sql(kRequesterSelect);
        ScopedParamList params;
        if (SelectRowsWithRetry<AskerRow>(store->GetConnection(), sql.get(), params.get(), &askers.list) < 0)
            sig->clear();
    }
    // Both maps hold pointers into the lists above, so those lists have to outlive the loop that
    // writes the rows.
    std::unordered_map<uint64_t, const SLAStateRow*> stateOf;
    stateOf.reserve((size_t)states.list.count);
    // emplace keeps the first row of a ticket, as a walk of the list would find it.
    for (const SLAStateRowNode* s = states.list.first; s; s = s->next) stateOf.emplace(s->qid, s);
    std::unordered_map<uint64_t, const AskerRow*> askerOf;
    askerOf.reserve((size_t)askers.list.count);
    for (const AskerRowNode* a = askers.list.first; a; a = a->next) askerOf.emplace(a->aid, a);

    body->Free();
    // A row takes about a kilobyte: one allocation up front instead of a chain of
    // doublings that copy tens of megabytes for a large queue.
    int64_t estimate = (int64_t)tickets.list.count * 1024;
    // 500 tickets reserve 512000 bytes; up to 64 tickets get the minimum of 65536. From 1048576
    // tickets on the estimate reaches the upper limit and the minimum is used again, which keeps
    // the cast within 32 bits.
    body->Reserve(estimate > 65536 && estimate < 0x40000000 ? (int32_t)estimate : 65536);
    int written = 0;
    for (const QueryRowNode* t = tickets.list.first; t; t = t->next) {
        if (!CanViewTicket(store, t, agentId)) continue;
        auto s = stateOf.find(t->qid);
        auto a = askerOf.find(t->aid);
        om_append_queue_row(body, store, t, agentId, s == stateOf.end() ? nullptr : s->second, now,
                            a == askerOf.end() ? nullptr : a->second);
        written++;
    }
    // The count covers only tickets the agent may view, so this row also appears when tickets
    // exist but all are hidden from the agent.
    if (written == 0) body->AppendCStr(kNoTickets);
    return written;
}

void HandleTicketList(uint32_t, WebRequest* request)
{
    if (!HasSession(request)) {
        request->SendHtml(kSessionExpired, (int)sizeof kSessionExpired - 1);
        return;
    }
    SupportStore* store = request->context.store;
    uint64_t agentId = request->context.session->agentId;
    // The signature is taken before the rows are read. A change that falls in between may already
    // show in the rows while the signature is still the older one, so the next poll costs a
    // needless rebuild instead of missing the change.
    std::string sig = MakeTicketListSignature(store, agentId);
    int64_t now = WallClockNow();
    const char* asked = request->GetQueryValue("sig");
    // An empty signature stands for a failed read, so it must not match a request that sends an
    // empty "sig".
    if (!sig.empty() && asked && sig == asked) {
        SendTicketListAnswer(request, 204, nullptr, 0, sig, now);
        return;
    }
    ScopedTextBuffer body;
    int built = BuildTicketList(store, agentId, now, body.get(), &sig);
    if (built < 0) {
        request->SendHtmlStatus(kCouldNotLoad, (int)sizeof kCouldNotLoad - 1, 503, "Retry-After: 5");
        return;
    }
    // The appends are not checked one by one; the buffer's failure flag is tested once here,
    // before any part of the answer goes out.
    if (body.text.Failed()) {
        SendPageBuildFailure(request, "ticket list");
        return;
    }
    SendTicketListAnswer(request, 200, body.text.CStr(), body.text.Length(), sig, now);
}

void HandleTicketSearch(uint32_t, WebRequest* request)
{
    if (!HasSession(request)) {
        request->SendHtml(kSessionExpired, (int)sizeof kSessionExpired - 1);
        return;
    }
    SupportStore* store = request->context.store;
    SearchService* search = store->searchService;
    // This also guards the pointer: it returns false only for state 2, which needs a search
    // service, so search can be used below without another test.
    if (SendSearchStateRow(request, search, false)) return;
    uint64_t agentId = request->context.session->agentId;
    int64_t now = WallClockNow();
    SearchHitList hits;
    const char* q = request->GetQueryValue("q");
    // A request without "q" counts as zero hits and ends in the "No tickets match" row, not in an
    // error.
    int found = q ? SearchTickets(search, q, kSearchHits, &hits) : 0;
    // A search that failed, or met an index being made anew meanwhile (found
    // damaged, say), found nothing it can vouch for: the row says why
    // instead of "No tickets match".
    if (found < 0 || search->ticketIndexState.load() != 2) {
        SendSearchStateRow(request, search, true);
        return;
    }
    ScopedTextBuffer body;
    body.text.Reserve(16384);
    std::unordered_set<uint64_t> written;
    // A ticket that could not be read is not one that is gone: the answer says
    // the tickets could not be loaded rather than that none matches.
    bool readFailed = false;
    // The limit counts rows written, not hits read, so skipped hits do not use up places.
    for (const SearchHit* hit = hits.first; hit && (int)written.size() < kSearchRows; hit = hit->next) {
        ScopedRow<QueryRow> ticket;
        int32_t found = store->ReadTicketById(hit->id, &ticket.row);
        if (found < 0) {
            readFailed = true;
            break;
        }
        // The index may still name a ticket that no longer exists; such a hit is skipped. The
        // right to view is checked on the hit itself before a merge is followed, so a hidden
        // ticket does not lead to its target.
        if (found == 0 || !CanViewTicket(store, &ticket.row, agentId)) continue;
        if (ticket.row.mergedto != 0) {
            // A hit on a merged ticket stands for the ticket it was merged into.
            ScopedRow<QueryRow> target;
            found = store->ReadTicketById(ticket.row.mergedto, &target.row);
            if (found < 0) {
                readFailed = true;
                break;
            }
            // Only one step of a merge is followed: a target that was itself merged away is
            // skipped.
            if (found == 0 || target.row.mergedto != 0) continue;
            // The target's row is moved into ticket: the old strings are freed first, then the
            // fields are copied with their pointers. Blanking target afterwards leaves ticket as
            // the only owner, so the two scoped rows do not free the same strings twice.
            FreeRowFieldStrings(TableDescOf<QueryRow>(), &ticket.row);
            ticket.row = target.row;
            target.row = QueryRow{};
        }
        // Several hits can lead to one ticket through merges, and the set lets it appear once.
        // Viewing is checked again because the row may now be the merge target, with its own
        // department and assignee.
        if (written.count(ticket.row.qid) || !CanViewTicket(store, &ticket.row, agentId)) continue;
        ScopedRow<SLAStateRow> sla;
        // Read per ticket, as at most 50 rows are written. A missing row and a failed read are
        // treated alike here: the chip shows a dash, or the requester cells stay empty.
        bool hasSla = store->ReadSlaStateOfTicket(ticket.row.qid, &sla.row) == 1;
        ScopedRow<AskerRow> requester;
        bool hasRequester = store->ReadAskerById(&requester.row, nullptr, ticket.row.aid) == 1;
        om_append_queue_row(body.get(), store, &ticket.row, agentId, hasSla ? &sla.row : nullptr, now,
                            hasRequester ? &requester.row : nullptr);
        written.insert(ticket.row.qid);
    }
    // Rows already written are dropped, so a partial result is not shown as if it were complete.
    if (readFailed) {
        request->SendHtmlStatus(kCouldNotLoad, (int)sizeof kCouldNotLoad - 1, 503, "Retry-After: 5");
        return;
    }
    if (written.empty()) body.text.AppendCStr(kNoMatch);
    if (body.text.Failed()) {
        SendPageBuildFailure(request, "ticket search");
        return;
    }
    SendRows(request, body.CStr(), (size_t)body.text.Length());
}
