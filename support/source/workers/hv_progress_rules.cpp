// hv_progress_rules.cpp - the event rules, the day close and the badges of
// agent progress. All day values are local day numbers (core/hv_local_day.h).
#include "workers/hv_progress_rules.h"

#include "core/hv_local_day.h"
#include "db/hv_param_builders.h"
#include "db/hv_schema_sql.h"
#include "db/hv_select_retry.h"
#include "db/hv_support_store.h"
#include "store/hv_store_statements.h"
#include "workers/hv_sla_calendar.h"

namespace {

// How far back the status-change and rating rules look in a ticket's events.
constexpr int32_t kRecentEventWindow = 400;

// The fields are cleared before the ticket is read, so the destructor can free the strings even
// when the read failed or found nothing.
struct ScopedTicket {
    QueryRow row;
    ScopedTicket() { ClearRowFields(TableDescOf<QueryRow>(), &row); }
    ~ScopedTicket() { FreeRowFieldStrings(TableDescOf<QueryRow>(), &row); }
};

// Frees the events on each early return. Pointers into the list, such as before and credited
// below, are valid only as long as this object.
struct ScopedEvents {
    QueryEventRowList list;
    ~ScopedEvents() { FreeQueryEventRowList(&list); }
};

// Marks the page as unusable. The rules change working copies only, so counters already raised
// when a rule aborts are dropped with the context and not stored.
void Abort(ProgressFoldContext* ctx)
{
    ctx->abort = 1;
}

// Only the answer 1 counts as finished; a status of 0 or below is not looked up at all.
int IsFinished(SupportStore* store, int32_t statusid)
{
    return statusid > 0 && IsFinishedStatus(store, static_cast<uint32_t>(statusid)) == 1;
}

// The index of the top set bit, or -1 for 0. For 0x24 the loop runs six times and gives 5.
int HighestBit(uint64_t bits)
{
    int n = -1;
    while (bits) {
        bits >>= 1;
        n++;
    }
    return n;
}

// Each round clears the lowest set bit, so 0b1011 takes three rounds and gives 3.
int CountBits(uint32_t bits)
{
    int n = 0;
    for (; bits; bits &= bits - 1) n++;
    return n;
}

}  // namespace

int32_t ReadAgentProgressRow(SupportStore* store, uint64_t sid, AgentGameRow* out)
{
    RowList<typename RowTraits<AgentGameRow>::Node> rows{};
    ScopedTextBuffer sql;
    BuildRowSelectSql(TableDescOf<AgentGameRow>(), sql.get());
    sql.text.AppendCStr(" WHERE sid = ? ORDER BY agid ASC;");
    ScopedParamList params;
    ParamListAppendNumber(params.get(), ParamKindUInt64, static_cast<int64_t>(sid));
    int32_t n = SelectRowsWithRetry<AgentGameRow>(store->GetConnection(), sql.get(), params.get(), &rows);
    int32_t result = n < 0 ? -1 : 0;
    if (n >= 0 && rows.first) {
        if (out) CopyAgentGameRow(out, rows.first);
        result = 1;
    }
    FreeRowList<AgentGameRow>(&rows);
    return result;
}

ProgressEntry* FindAgentProgressEntry(SupportStore* store, ProgressFoldContext* ctx, uint64_t sid, uint64_t qeid,
                                      int64_t eventTime, int* inCurrentDay)
{
    if (inCurrentDay) *inCurrentDay = 0;
    if (sid == 0) return nullptr;
    // Each agent is read once per page and then served from the map, excluded agents included. An
    // entry is added only after its reads succeeded, so a failed read leaves nothing half-filled
    // behind.
    auto found = ctx->entries.find(sid);
    if (found == ctx->entries.end()) {
        int32_t flags = 0;
        if (store->ReadSolverById(sid, &flags) < 0) {
            Abort(ctx);
            return nullptr;
        }
        ProgressEntry entry;
        if (flags & kAgentProgressExcludedFlag) {
            entry.excluded = 1;
        } else {
            int32_t n = ReadAgentProgressRow(store, sid, &entry.row);
            if (n < 0) {
                Abort(ctx);
                return nullptr;
            }
            if (n == 0) {
                // An agent without a row starts a new one, with the articles published so far
                // already counted. It is marked dirty so that it gets stored.
                entry.row = AgentGameRow{};
                entry.row.sid = sid;
                int32_t kb = store->ListPublishedKBArticlesOfAuthor(sid);
                if (kb > 0) entry.row.kb_total = kb;
                entry.dirty = 1;
            }
        }
        found = ctx->entries.emplace(sid, entry).first;
    }
    ProgressEntry* entry = &found->second;
    // Ids up to foldqeid are already in the row's counters. With foldqeid 500, a replay passes
    // over events 480 and 500 and counts 501.
    if (entry->excluded || qeid <= entry->row.foldqeid) return nullptr;

    int32_t d = LocalDayNumber(eventTime);
    int32_t c = entry->row.day_epochday;
    if (d > c) {
        // True while the page time is in the day after c but 300 seconds earlier was still in c.
        // At 00:03, for example, the earlier time is 23:58, so the day is not closed yet.
        if (c > 0 && LocalDayNumber(ctx->pageTime) == c + 1 && LocalDayNumber(ctx->pageTime - 300) != c + 1) {
            // The first minutes of the next day: events of the closing day may
            // still be on their way.
            ctx->hold = 1;
            Abort(ctx);
            return nullptr;
        }
        RollAgentProgressDay(&entry->row, d, TimeWithinLocalDay(c));
        entry->dirty = 1;
    }
    // False for an event from a day that is already closed. Such an event still raises the totals
    // but not the day counters.
    if (inCurrentDay) *inCurrentDay = d == entry->row.day_epochday;
    return entry;
}

void FoldProgressEvent(SupportStore* store, ProgressFoldContext* ctx, const QueryEventRow* event)
{
    switch (event->eventcode) {
    case kProgressRatingEvent: FoldRatingEvent(store, ctx, event); break;
    case kProgressReplyEvent: FoldAgentReplyEvent(store, ctx, event); break;
    case kProgressStatusEvent: FoldStatusChangeEvent(store, ctx, event); break;
    default: break;
    }
}

void FoldAgentReplyEvent(SupportStore* store, ProgressFoldContext* ctx, const QueryEventRow* event)
{
    int inDay = 0;
    ProgressEntry* entry = FindAgentProgressEntry(store, ctx, event->solverid, event->qeid, event->adddate, &inDay);
    if (!entry) return;
    AgentGameRow* row = &entry->row;
    row->reply_total++;
    entry->dirty = 1;

    int64_t firstReply = 0;
    int32_t n = store->FindFirstAgentReplySince(event->qid, 0, &firstReply);
    if (n < 0) return Abort(ctx);
    // The first reply is recognised by its time, not by its id.
    if (n == 1 && firstReply == event->adddate) {
        if (inDay) row->day_fr_total++;
        ScopedTicket ticket;
        int32_t t = store->ReadTicketById(event->qid, &ticket.row);
        if (t < 0) return Abort(ctx);
        if (t == 1) {
            int64_t r = event->adddate - ticket.row.adddate;
            // 0 stands for no record yet, and a reply that is not later than the ticket's creation
            // sets none.
            if (r > 0 && (row->rec_fastest_fr_secs == 0 || r < row->rec_fastest_fr_secs)) {
                row->rec_fastest_fr_secs = r;
                row->rec_fastest_fr_date = event->adddate;
            }
        }
        SLAStateRow sla{};
        int32_t s = store->ReadSlaStateOfTicket(event->qid, &sla);
        if (s < 0) return Abort(ctx);
        if (s == 1 && sla.firstrespdue > 0 && inDay) {
            int missed = 0;
            // The SLA state has no first response time yet, so the verdict is open. The page is
            // held while heldSweeps is 0 to 19; from 20 on the event's own time is compared with
            // the due time, so a verdict that does not settle cannot block the cursor for good.
            if (sla.firstrespat <= 0) {
                if (ctx->heldSweeps < kProgressMaxHeldSweeps) {
                    ctx->hold = 1;
                    return Abort(ctx);
                }
                missed = event->adddate > sla.firstrespdue;
            } else {
                missed = sla.firstrespat > sla.firstrespdue;
            }
            if (missed) row->day_fr_missed++;
        }
    }
    UpdateAgentBadges(row, event->adddate);
}

void FoldStatusChangeEvent(SupportStore* store, ProgressFoldContext* ctx, const QueryEventRow* event)
{
    if (event->solverid == 0 || !IsFinished(store, event->status)) return;
    ScopedEvents recent;
    int32_t n = store->ListRecentTicketEvents(event->qid, kRecentEventWindow, &recent.list);
    if (n < 0) return Abort(ctx);
    const QueryEventRow* before = nullptr;
    for (auto* e = recent.list.first; e; e = e->next) {
        // The list is walked as newest first, so the first match is the state just before this
        // change. Within the same second only status events with a lower id count as earlier.
        if (e->adddate < event->adddate ||
            (e->adddate == event->adddate && e->eventcode == kProgressStatusEvent && e->qeid < event->qeid)) {
            before = e;
            break;
        }
    }
    // Already finished before (or no way to tell): not a new resolution.
    if (before ? IsFinished(store, before->status) : n >= kRecentEventWindow) return;

    int inDay = 0;
    ProgressEntry* entry = FindAgentProgressEntry(store, ctx, event->solverid, event->qeid, event->adddate, &inDay);
    if (!entry) return;
    AgentGameRow* row = &entry->row;
    row->res_total++;
    if (inDay) row->day_resolutions++;
    entry->dirty = 1;
    ScopedTicket ticket;
    int32_t t = store->ReadTicketById(event->qid, &ticket.row);
    if (t < 0) return Abort(ctx);
    // The range keeps the shift within bits 1 to 30 of the mask; openchtype 3 sets 0x8.
    if (t == 1 && ticket.row.openchtype >= 1 && ticket.row.openchtype <= 30) row->chmask |= 1 << ticket.row.openchtype;
    UpdateAgentBadges(row, event->adddate);
}

void FoldRatingEvent(SupportStore* store, ProgressFoldContext* ctx, const QueryEventRow* event)
{
    if (event->rating <= 0) return;
    ScopedEvents recent;
    if (store->ListRecentTicketEvents(event->qid, kRecentEventWindow, &recent.list) < 0) return Abort(ctx);
    const QueryEventRow* credited = nullptr;
    for (auto* e = recent.list.first; e; e = e->next) {
        if (e->eventcode != kProgressStatusEvent || e->adddate > event->adddate) continue;
        // Walking back, credited moves to the oldest finished status of the latest finished run.
        // If B closed a ticket that A had resolved from open, A gets the rating. Unfinished
        // statuses newer than that run are passed over, so a rating after a reopening still goes
        // to the earlier resolution.
        if (IsFinished(store, e->status))
            credited = e;
        else if (credited)
            break;
    }
    if (!credited || credited->solverid == 0) return;
    int inDay = 0;
    // The agent comes from the status event, but the id checked against foldqeid is the rating's
    // own, as that is the event being counted.
    ProgressEntry* entry = FindAgentProgressEntry(store, ctx, credited->solverid, event->qeid, event->adddate, &inDay);
    if (!entry) return;
    entry->row.csat_n++;
    entry->row.csat_sum += event->rating < 10 ? event->rating : 10;
    entry->dirty = 1;
    UpdateAgentBadges(&entry->row, event->adddate);
}

void RollAgentProgressDay(AgentGameRow* row, int32_t newDay, int64_t closingDate)
{
    if (newDay <= row->day_epochday) return;
    // Day 0 marks a row that has no day yet: there is nothing to close, and only the new day is
    // set.
    if (row->day_epochday > 0) {
        int32_t closed = row->day_epochday;
        // A day without first replies leaves the streak as it is, neither extended nor broken.
        if (row->day_fr_total > 0) {
            row->hist_worked |= 1u;
            if (row->day_fr_missed > 0) {
                row->hist_missed |= 1u;
                row->streak_current = 0;
            } else {
                row->streak_current++;
                if (row->streak_current > row->streak_best) row->streak_best = row->streak_current;
            }
            row->streak_lastday = closed;
        }
        // Strictly greater, so a tie keeps the earlier day as the record.
        if (row->day_resolutions > row->rec_bestday_n) {
            row->rec_bestday_n = row->day_resolutions;
            row->rec_bestday_date = closingDate;
        }
        // Bit 0 was set for the closing day and is now moved to its distance from the new day:
        // closing day 20000 on day 20003 puts it at bit 3. The mask keeps 31 days. A gap of 31 or
        // more would push everything out, and clearing also avoids a shift by 32 or more, which is
        // undefined.
        int32_t gap = newDay - closed;
        if (gap >= 31) {
            row->hist_worked = 0;
            row->hist_missed = 0;
        } else {
            row->hist_worked = (row->hist_worked << gap) & 0x7FFFFFFFu;
            row->hist_missed = (row->hist_missed << gap) & 0x7FFFFFFFu;
        }
    }
    row->day_fr_total = 0;
    row->day_fr_missed = 0;
    row->day_resolutions = 0;
    row->day_epochday = newDay;
}

// Works out the whole set from the counters each time but only adds bits, so a badge once earned
// stays when its condition no longer holds.
uint64_t UpdateAgentBadges(AgentGameRow* row, int64_t time)
{
    uint64_t mask = 0;
    if (row->reply_total >= 1) mask |= 1u << 0;
    if (row->res_total >= 10) mask |= 1u << 1;
    if (row->res_total >= 100) mask |= 1u << 2;
    if (row->res_total >= 500) mask |= 1u << 3;
    if (row->res_total >= 1000) mask |= 1u << 4;
    // 0x1E is bits 1 to 4, so openchtype 1, 2, 3 and 4 must each have occurred in a resolution.
    if ((row->chmask & 0x1E) == 0x1E) mask |= 1u << 5;
    if (row->kb_total >= 10) mask |= 1u << 6;
    // Slides a seven-day window over the history; the last start, 24, covers bits 24 to 30, the
    // end of the 31 days kept. One window with no missed day and at least five worked days is
    // enough.
    for (int start = 0; start <= 24; start++) {
        uint32_t window = 0x7Fu << start;
        if ((row->hist_missed & window) == 0 && CountBits(row->hist_worked & window) >= 5) {
            mask |= 1u << 7;
            break;
        }
    }
    // The average times ten, rounded to the nearest whole number. With 50 ratings a sum of 398
    // gives 4005 / 50 = 80 and passes; 397 gives 79 and does not.
    if (row->csat_n >= 50 && (row->csat_sum * 10 + row->csat_n / 2) / row->csat_n >= 80) mask |= 1u << 8;
    if (row->streak_best >= 7) mask |= 1u << 9;
    if (row->streak_best >= 30) mask |= 1u << 10;
    uint64_t fresh = mask & ~row->badges;
    if (!fresh) return 0;
    row->badges |= fresh;
    // When several badges are earned at once, the one with the highest bit is shown as the newest.
    row->badge_newest = HighestBit(fresh);
    row->badge_newest_date = time;
    return fresh;
}
