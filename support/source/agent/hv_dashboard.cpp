// hv_dashboard.cpp - the dashboard fragment: one pass over the unmerged
// tickets, one over the events of the window and a backward pass for the feed.
// Tickets and SLA states are indexed by qid once per request so that the page
// stays linear in the size of the queue.
#include "agent/hv_dashboard.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "agent/hv_agent_permissions.h"
#include "agent/hv_agent_rows.h"
#include "agent/hv_duration_text.h"
#include "agent/hv_progress_card.h"
#include "agent/hv_ticket_list.h"
#include "core/hv_html_escape.h"
#include "core/hv_local_day.h"
#include "core/hv_text_buffer.h"
#include "db/hv_support_store.h"
#include "platform/hv_clock.h"
#include "store/hv_store_statements.h"
#include "web/hv_agent_session.h"
#include "web/hv_web_request.h"

namespace {

// Builds the agent's dashboard as one HTML fragment from tickets, SLA states and ticket events,
// all judged against a single moment, now. HandleDashboard checks the session and calls
// BuildDashboard, which first gathers its counts and then writes the sections in page order. The
// ticket loop fills the counters, the status histogram and two short ranked lists; the event loop
// fills the figures for today and the week and collects the visible events from which the feed is
// taken. Ranked entries and maps point into the row lists, so those lists must stay unchanged
// until the page is written.
struct ActivityItem {
    int32_t code;
    uint64_t qid;
    int64_t time;
    // Shown only for code 400, as the status the ticket was moved to; rating below is shown only
    // for code 280.
    int32_t status;
    int32_t rating;
    // Owned by the item: it must be zeroed before the first fill, which frees it, and released
    // when the page is done.
    TextBuffer actor;
};

// A candidate for one of the ranked lists. The ticket pointer is borrowed from the ticket list,
// and due is only meaningful together with its hasDue flag.
struct Kept {
    const QueryRow* ticket;
    TicketDue due;
    int reopened;
    // Ranks the attention list only; entries of the review list keep 0 and are ordered by due
    // time.
    int score;
};

// The parts of now in local time. weekday counts from Sunday as 0 and month from January as 0,
// matching the name tables below.
struct LocalClock {
    int64_t todayStart;
    int hour, weekday, month, mday;
};

const char* const kWeekdays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                               "July",    "August",   "September", "October", "November", "December"};

// The attribute lets the compiler check the arguments against the format string.
void AppendF(TextBuffer* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Formats into 512 bytes and cuts the rest without a sign, and it does not escape. Use it for
// fixed markup with numbers; stored text of open length goes through AppendEscaped.
void AppendF(TextBuffer* out, const char* format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    out->AppendCStr(text);
}

void AppendEscaped(TextBuffer* out, const char* text)
{
    AppendHtmlEscaped(out, text, (int32_t)strlen(text));
}

void AppendDuration(TextBuffer* out, int64_t seconds)
{
    char text[64];
    FormatDuration(text, sizeof text, seconds);
    AppendEscaped(out, text);
}

// If the local time cannot be read, the fallback stands: noon on Sunday, 1 January, with the day
// starting at now, so that earlier events do not count as today's.
LocalClock ReadLocalClock(int64_t now)
{
    LocalClock c = {now, 12, 0, 0, 1};
    time_t t = (time_t)now;
    struct tm local;
    if (!localtime_r(&t, &local)) return c;
    c.hour = local.tm_hour;
    c.weekday = local.tm_wday;
    c.month = local.tm_mon;
    c.mday = local.tm_mday;
    // The fields above are copied first because local is now turned into midnight. The flag -1
    // lets mktime work out daylight saving for midnight itself, which can differ from that at now.
    local.tm_hour = local.tm_min = local.tm_sec = 0;
    local.tm_isdst = -1;
    time_t start = mktime(&local);
    if (start != (time_t)-1) c.todayStart = start;
    return c;
}

// Gives the weight and, through priority, the row itself. An unknown priority yields a null row
// and -1, which falls below every weight step used on this page.
int WeightOf(SupportStore* store, const QueryRow* t, const PriorityRow** priority)
{
    *priority = store->FindPriorityById(t->priorityid);
    return *priority ? (*priority)->weight : -1;
}

// Each branch opens a span that the last line closes. Times are cut down to whole units: 1800
// seconds read "30m left", 5400 read "1h 30m" and 90000 read "1d 1h".
void AppendSlaCountdown(TextBuffer* out, const TicketDue& d)
{
    if (!d.hasDue) {
        out->AppendCStr("<span class=\"om-dsla\">&mdash;</span>");
        return;
    }
    // At least one minute is shown as over, so 30 seconds late reads "1m over" and not "0m over".
    if (d.seconds <= 0)
        AppendF(out, "<span class=\"om-dsla om-dsla--over\">%ldm over", (long)std::max<int64_t>(-d.seconds / 60, 1));
    else if (d.seconds < 3600)
        AppendF(out, "<span class=\"om-dsla om-dsla--risk\">%ldm left", (long)(d.seconds / 60));
    else if (d.seconds < 86400)
        AppendF(out, "<span class=\"om-dsla\">%ldh %02ldm", (long)(d.seconds / 3600), (long)(d.seconds % 3600 / 60));
    else
        AppendF(out, "<span class=\"om-dsla\">%ldd %ldh", (long)(d.seconds / 86400), (long)(d.seconds % 86400 / 3600));
    out->AppendCStr("</span>");
}

// The channel a ticket came in by, as the dashboard words it; a kind it does not know reads as the web form.
const char* OpeningChannelWords(int32_t openchtype)
{
    switch (openchtype) {
    case 2: return "email";
    case 3: return "chat";
    case 4: return "social media";
    default: return "web form";
    }
}

// Costs one asker read per call, so it is used only for the few tickets that are listed. When the
// read gives no row the name part is left out; a row with both names empty reads "(unknown)".
void AppendTicketMeta(TextBuffer* out, SupportStore* store, const QueryRow* t)
{
    AppendEscaped(out, t->qtag.CStr());
    ScopedRow<AskerRow> asker;
    if (store->ReadAskerById(&asker.row, store->GetConnection(), t->aid) == 1) {
        out->AppendCStr(" &middot; ");
        const char* first = asker.row.firstname.CStr();
        const char* last = asker.row.lastname.CStr();
        if (!*first && !*last) {
            out->AppendCStr("(unknown)");
        } else {
            AppendEscaped(out, first);
            if (*first && *last) out->AppendCStr(" ");
            AppendEscaped(out, last);
        }
    }
    out->AppendCStr(" &middot; via ");
    out->AppendCStr(OpeningChannelWords(t->openchtype));
}

void AppendOutcomeBadges(const QueryRow* t, TextBuffer* out, int reopened)
{
    if (t->escalationlevel != 0) out->AppendCStr("<span class=\"om-dout om-dout--esc\">Escalated</span>");
    if (reopened) out->AppendCStr("<span class=\"om-dout om-dout--reo\">Reopened</span>");
}

// values are heights in percent, not raw counts. The bars are hidden from screen readers, so
// spoken must carry the real figures. hot is the class added to the bar at index highlighted.
void AppendBarChart(TextBuffer* out, const int* values, int count, int highlighted, const char* hot, const char* spoken)
{
    out->AppendCStr("<span class=\"om-sr-only\">");
    AppendEscaped(out, spoken);
    out->AppendCStr("</span><div class=\"om-dchart\" aria-hidden=\"true\">");
    for (int i = 0; i < count; i++) {
        int v = values[i];
        // Small bars are raised to stay visible and large ones capped: 0 stays 0, 3 becomes 6, 48
        // stays 48 and 130 becomes 100.
        int h = v <= 0 ? 0 : v <= 5 ? 6 : v <= 100 ? v : 100;
        AppendF(out, "<span class=\"om-dbar%s%s\" style=\"height:%d%%\"></span>", i == highlighted ? " " : "",
                i == highlighted ? hot : "", h);
    }
    out->AppendCStr("</div>");
}

// label is written as it is, so the caller must have escaped it.
void AppendQueueBarRow(TextBuffer* out, const char* label, int count, int maximum)
{
    // The product is taken in 64 bits so a large count cannot overflow. A count of 1 against a
    // maximum of 50 gives 2 percent, which the next line lifts to 4; a count of 0 keeps an empty
    // bar.
    int width = maximum <= 0 ? 0 : (int)((int64_t)count * 100 / maximum);
    if (width < 4 && count > 0) width = 4;
    out->AppendCStr("<div class=\"om-age-row\"><span class=\"om-age-label\">");
    out->AppendCStr(label);
    AppendF(out,
            "</span><span class=\"om-age-bar\"><span class=\"om-age-fill\" style=\"width:%d%%\"></span></span><span "
            "class=\"om-age-count om-tnum\">%d</span></div>",
            width, count);
}

// Starts inside an open data-qid attribute and stops inside an open data-subject one: the caller
// writes the opening quote before and the closing quote and bracket after.
void AppendTicketData(TextBuffer* out, uint64_t qid, const char* tag, const char* subject)
{
    AppendF(out, "%llu", (unsigned long long)qid);
    out->AppendCStr("\" data-qtag=\"");
    AppendEscaped(out, tag);
    out->AppendCStr("\" data-subject=\"");
    AppendEscaped(out, subject);
}

// Decides which event represents a ticket when several carry the same time. A reply (300, rank 5)
// is shown rather than the status change (400, rank 3) stored in the same second.
int EventRank(int code)
{
    switch (code) {
    case 100:
    case 200:
    case 250:
    case 280:
    case 300: return 5;
    case 350: return 4;
    case 400:
    case 600:
    case 650:
    case 700: return 3;
    case 500: return 2;
    default: return 1;
    }
}

// Wording for the feed, placed between the actor and the ticket tag. A code not listed reads
// "updated".
const char* EventVerb(int code)
{
    switch (code) {
    case 100: return "opened";
    case 200:
    case 250:
    case 300: return "replied to";
    case 280: return "rated";
    case 350: return "added a note to";
    case 400: return "updated the status of";
    case 500: return "reassigned";
    case 600: return "reprioritized";
    case 650: return "escalated";
    case 700: return "transferred";
    default: return "updated";
    }
}

// Frees the actor text, so the item's buffer must be zeroed or filled beforehand, not left
// uninitialised.
void ClearActivityItem(ActivityItem* item)
{
    item->actor.Free();
    item->code = 0;
    item->qid = 0;
    item->time = 0;
    item->status = 0;
    item->rating = 0;
}

// Clears first, because the feed may overwrite a slot that already holds a lower-ranked event.
void FillActivityItem(ActivityItem* item, const QueryEventRow* e)
{
    ClearActivityItem(item);
    item->code = e->eventcode;
    item->qid = e->qid;
    item->time = e->adddate;
    item->status = e->status;
    item->rating = e->rating;
    // Picks whose name is shown. Event code 200 is a requester's act here, unlike message type
    // 200, which the chat console stores for an agent's reply. An event without a solver is also
    // put down to the requester.
    bool requester = e->eventcode == 200 || e->eventcode == 250 || e->eventcode == 280 || e->solverid == 0;
    const char* first = requester ? e->afirstname.CStr() : e->sfirstname.CStr();
    const char* last = requester ? e->alastname.CStr() : e->slastname.CStr();
    item->actor.AppendCStr(first);
    if (*first && *last) item->actor.AppendChar(' ');
    item->actor.AppendCStr(last);
    if (item->actor.Length() == 0) item->actor.AppendCStr(requester ? "A requester" : "An agent");
}

// Average in tenths, rounded to the nearest, so the page can print it without floating point. A
// sum of 26 over 3 ratings gives (1 + 260) / 3 = 87, printed as 8.7. No ratings give 0, so callers
// test the count first.
int CsatTenths(int64_t sum, int count)
{
    return count > 0 ? (int)((count / 2 + sum * 10) / count) : 0;
}

// The upper median, -1 for none.
int64_t UpperMedian(std::vector<int64_t>* v)
{
    // Sorts the caller's vector in place. Four values give index 2, the third smallest; one value
    // gives index 0.
    if (v->empty()) return -1;
    std::sort(v->begin(), v->end());
    size_t n = v->size();
    return (*v)[std::min(n * 50 / 100, n - 1)];
}

// Compares the agent's last seven calendar days with the seven before. Replies and resolutions
// count in the week of the event, but a first reply counts in the week its ticket was created.
// Events must come oldest first, as the first reply met is taken as the first one made. Counters
// in w are added to, so it must arrive zeroed.
void ComputeWeekComparison(SupportStore* store, const QueryRowList* tickets,
                           const std::unordered_map<uint64_t, const SLAStateRow*>& stateOf,
                           const QueryEventRowList* events, uint64_t me, int64_t thisStart, int64_t lastStart,
                           WeekComparison* w)
{
    struct WeekTicket {
        int64_t created;
        int thisWeek;
        int64_t first;
        uint64_t responder;
        // Seconds allowed for the first reply: 14400 (four hours) unless the SLA state gives a due
        // time after creation.
        int64_t target;
        int answered;
    };
    std::unordered_map<uint64_t, WeekTicket> listed;
    for (const QueryRowNode* t = tickets->first; t; t = t->next) {
        // Only tickets created within the two weeks can supply a first-reply time.
        if (t->adddate < lastStart) continue;
        WeekTicket wt = {t->adddate, t->adddate >= thisStart, 0, 0, 14400, 0};
        auto s = stateOf.find(t->qid);
        // Turns the due moment into a length: created at 1000 and due at 4600 gives a target of
        // 3600 seconds.
        if (s != stateOf.end() && s->second->firstrespdue > t->adddate)
            wt.target = s->second->firstrespdue - t->adddate;
        listed.emplace(t->qid, wt);
    }
    std::unordered_set<uint64_t> resolvedThis, resolvedLast;
    for (const QueryEventRowNode* e = events->first; e; e = e->next) {
        if (e->adddate < lastStart) continue;
        int thisWeek = e->adddate >= thisStart;
        if (e->eventcode == 300) {
            if (e->solverid == me) (thisWeek ? w->repliesThis : w->repliesLast)++;
            auto t = listed.find(e->qid);
            // The first reply settles the ticket whoever wrote it. If a colleague answered first,
            // the agent's later reply is not a first response.
            if (t != listed.end() && !t->second.answered && e->adddate >= t->second.created) {
                t->second.answered = 1;
                t->second.first = e->adddate - t->second.created;
                t->second.responder = e->solverid;
            }
        } else if (e->eventcode == 400 && e->solverid == me &&
                   StatusBucketOf(store, (uint32_t)e->status) == kStatusBucketResolved) {
            // The sets make a ticket that is resolved, reopened and resolved again count once per
            // week, though it can count in both weeks.
            if ((thisWeek ? resolvedThis : resolvedLast).insert(e->qid).second)
                (thisWeek ? w->resolvedThis : w->resolvedLast)++;
        }
    }
    std::vector<int64_t> firstThis, firstLast;
    for (const auto& entry : listed) {
        const WeekTicket& t = entry.second;
        // Only first replies by this agent go into the medians and the on-target counts.
        if (!t.answered || t.responder != me || me == 0) continue;
        (t.thisWeek ? firstThis : firstLast).push_back(t.first);
        if (t.first <= t.target) (t.thisWeek ? w->onTargetThis : w->onTargetLast)++;
    }
    w->firstThis = (int32_t)firstThis.size();
    w->firstLast = (int32_t)firstLast.size();
    // A median of -1 tells the card that the week has no first replies.
    w->medianThis = UpperMedian(&firstThis);
    w->medianLast = UpperMedian(&firstLast);
    w->hasData = w->repliesThis > 0 || w->repliesLast > 0 || w->resolvedThis > 0 || w->resolvedLast > 0 ||
                 w->firstThis > 0 || w->firstLast > 0;
}

// Inserts into a fixed list of n places; before decides whether the new entry
// goes ahead of an existing one.
template <class Before> void InsertKept(Kept* list, int* used, int n, const Kept& entry, Before before)
{
    // Stays at the end unless an existing entry is beaten, so equal entries keep the order they
    // came in.
    int at = *used;
    for (int i = 0; i < *used; i++)
        if (before(entry, list[i])) {
            at = i;
            break;
        }
    // The list is full and the new entry beats none of it.
    if (at >= n) return;
    // With n at 5 and scores 98, 88, 62, 38 and 14, a new 50 lands at index 3: 38 moves to the
    // last place and 14 drops out.
    int last = *used < n ? *used : n - 1;
    for (int i = last; i > at; i--) list[i] = list[i - 1];
    list[at] = entry;
    if (*used < n) (*used)++;
}

}  // namespace

// Takes the due time from the SLA state if one with a lot is there. Otherwise a ticket has a due
// time only while it waits on the agent: four hours after its last update. Last updated at 10000
// and now at 20000 leaves 4400 seconds. Read seconds only when hasDue is set; without a due time
// it is just a leftover difference.
TicketDue ComputeTicketDue(const QueryRow* t, int bucket, int64_t now, const SLAStateRow* sla)
{
    // updatertype 1 marks the next step as the agent's; BuildDashboard counts type 2 as waiting on
    // the customer.
    TicketDue d = {bucket != kStatusBucketResolved && t->updatertype == 1, 0, 0};
    if (sla && sla->slalotid != 0) {
        int64_t due = TicketSlaDue(sla, bucket == kStatusBucketResolved);
        d.hasDue = due > 0;
        d.seconds = due - now;
    } else {
        d.hasDue = d.waitingOnMe;
        d.seconds = t->lastupdated + 14400 - now;
    }
    return d;
}

// Urgency by due time gives the base, and the extras for escalation, reopening and priority are
// added on top. They can lift a ticket past a more urgent band: 81 for one due within the hour
// plus 10 for escalation beats a fresh overdue 88.
int AttentionScore(const QueryRow* t, SupportStore* store, const TicketDue& d, int reopened)
{
    int score;
    if (d.hasDue && d.seconds <= 0) {
        // One point for each ten minutes late, up to 10: 45 minutes over gives 88 + 4 = 92, and
        // from 100 minutes on it stays at 98.
        int64_t minutes = -d.seconds / 60;
        score = 88 + (int)std::min<int64_t>(minutes / 10, 10);
    } else if (d.hasDue && d.seconds < 3600) {
        // Rises from 62 to 81 as the hour runs out; 1800 seconds left give 62 + 10 = 72.
        score = 62 + (int)((3600 - d.seconds) * 20 / 3600);
    } else if (d.hasDue && d.seconds < 28800) {
        // Due within eight hours but not within the next one. Later due times and tickets without
        // one get 14.
        score = 38;
    } else {
        score = 14;
    }
    if (t->escalationlevel > 0) score += 10;
    if (reopened) score += 6;
    const PriorityRow* p;
    int w = WeightOf(store, t, &p);
    // The same weight steps pick the priority tag's colour in BuildDashboard, so change them
    // together. An unknown priority has weight -1 and adds nothing.
    if (w >= 40)
        score += 8;
    else if (w >= 30)
        score += 5;
    else if (w >= 11)
        score += 2;
    return score;
}

// Appends the whole page to out. Reads that fail are treated as empty lists, so the page still
// comes out, with zeros and empty notes. me decides both what is visible and which tickets and
// events count as the agent's own.
void BuildDashboard(SupportStore* store, const AgentSession* session, int64_t now, TextBuffer* out)
{
    uint64_t me = session->agentId;
    LocalClock clock = ReadLocalClock(now);
    int32_t flags = 0;
    // The progress card needs a readable solver row without flag 16. It also decides below how far
    // back events are read.
    bool showCard = store->ReadSolverById(me, &flags) == 1 && !(flags & 16);

    ScopedRows<QueryRow> tickets;
    // After a failed read the list is freed, so rows it may already hold do not reach the page.
    if (store->ListUnmergedTickets(&tickets.list) < 0) FreeRowList<QueryRow>(&tickets.list);
    ScopedRows<SLAStateRow> states;
    if (store->ListSlaStates(&states.list) < 0) FreeRowList<SLAStateRow>(&states.list);
    // Today and the six days before it form this week, and the seven days before those form last
    // week, so the starts lie 6 and 13 days back.
    int64_t lastWeekStart = LocalMidnightDaysBack(now, 13);
    int64_t thisWeekStart = LocalMidnightDaysBack(now, 6);
    // The card needs two weeks of events. The longer window is why the rating count and the feed
    // below check their own seven-day limit.
    int64_t since = showCard ? lastWeekStart : now - 604800;
    ScopedRows<QueryEventRow> events;
    if (store->ListTicketEventsSince(since, &events.list) < 0) FreeRowList<QueryEventRow>(&events.list);

    // Maps to rows owned by the lists above. For a repeated qid, emplace keeps the first row.
    std::unordered_map<uint64_t, const SLAStateRow*> stateOf;
    stateOf.reserve((size_t)states.list.count);
    for (const SLAStateRowNode* s = states.list.first; s; s = s->next) stateOf.emplace(s->qid, s);
    std::unordered_map<uint64_t, const QueryRow*> ticketOf;
    ticketOf.reserve((size_t)tickets.list.count);
    for (const QueryRowNode* t = tickets.list.first; t; t = t->next) ticketOf.emplace(t->qid, t);

    int inQueue = 0, waitingOnMe = 0, waitingOnCustomer = 0, overdue = 0, dueHour = 0, reopenedCount = 0;
    int reviewCount = 0;
    // Open tickets per status, in the order the statuses are met. There is room for 12 different
    // ones; tickets of a further status are left out of this snapshot only.
    uint32_t histId[12];
    int histCount[12];
    int histUsed = 0;
    const QueryRow* next = nullptr;
    int64_t nextSeconds = 0;
    // Neither this array nor review is initialised; only the first attentionUsed and reviewUsed
    // entries may be read.
    Kept attention[5];
    int attentionUsed = 0;
    Kept review[6];
    int reviewUsed = 0;

    for (const QueryRowNode* t = tickets.list.first; t; t = t->next) {
        // Permission comes first, so a hidden ticket does not show even as a number.
        if (!CanViewTicket(store, t, me)) continue;
        int bucket = StatusBucketOf(store, t->statusid);
        // Everything after this line in the loop concerns open tickets only.
        if (bucket == kStatusBucketResolved) continue;
        int h = 0;
        while (h < histUsed && histId[h] != t->statusid) h++;
        if (h < histUsed)
            histCount[h]++;
        else if (histUsed < 12) {
            histId[histUsed] = t->statusid;
            histCount[histUsed++] = 1;
        }
        auto s = stateOf.find(t->qid);
        TicketDue due = ComputeTicketDue(t, bucket, now, s == stateOf.end() ? nullptr : s->second);
        // Reopened at some time and last updated less than seven days ago, so an old reopening
        // fades once the ticket lies still.
        int reopened = t->reopencount > 0 && now - t->lastupdated <= 604799;
        Kept entry = {t, due, reopened, 0};
        // Done before the queue filter below, so colleagues' escalated and reopened tickets that
        // the agent may see are reviewed too. reviewCount goes on past the six places to feed the
        // "more" line.
        if (t->escalationlevel > 0 || reopened) {
            reviewCount++;
            // Soonest due first, with the most overdue at the top, and tickets without a due time
            // last.
            InsertKept(review, &reviewUsed, 6, entry, [](const Kept& a, const Kept& b) {
                return a.due.hasDue && (!b.due.hasDue || b.due.seconds > a.due.seconds);
            });
        }
        // The queue is the agent's own tickets plus the unassigned ones; the counters from here on
        // cover only those.
        if (t->sid != me && t->sid != 0) continue;
        inQueue++;
        if (due.waitingOnMe) waitingOnMe++;
        // Unlike the other counters, this one leaves out unassigned tickets.
        if (t->sid == me && t->updatertype == 2) waitingOnCustomer++;
        if (due.hasDue && due.seconds <= 0) overdue++;
        // Starts at 1 second because 0 already counts as overdue, so no ticket is in both figures.
        if (due.hasDue && due.seconds >= 1 && due.seconds <= 3599) {
            dueHour++;
            // Keeps the ticket with the least time left for the "next:" line; next is set exactly
            // when dueHour is above 0.
            if (!next || due.seconds < nextSeconds) {
                next = t;
                nextSeconds = due.seconds;
            }
        }
        if (reopened) reopenedCount++;
        entry.score = AttentionScore(t, store, due, reopened);
        InsertKept(attention, &attentionUsed, 5, entry, [](const Kept& a, const Kept& b) {
            // Equal scores go to the ticket that is due sooner, if both have a due time.
            return a.score > b.score ||
                   (a.score == b.score && a.due.hasDue && b.due.hasDue && a.due.seconds < b.due.seconds);
        });
    }

    // Event pass.
    int intake[6] = {0, 0, 0, 0, 0, 0};
    // Figures headed team count all visible events, those headed my only the agent's.
    int teamResolved = 0, myResolved = 0, myReplies = 0, myFirstCount = 0;
    int64_t myFirstSum = 0;
    int64_t ratingSum = 0;
    int ratingCount = 0, ratingPositive = 0, todayCount = 0;
    int64_t todaySum = 0;
    int64_t daySum[7] = {0};
    int dayCount[7] = {0};
    // Creation time by qid of tickets opened today. A reply looks its ticket up here, so the
    // opening event must come earlier in the list than the reply.
    std::unordered_map<uint64_t, int64_t> createdToday;
    std::unordered_set<uint64_t> answered, resolvedToday;
    std::vector<const QueryEventRow*> visible;
    visible.reserve((size_t)events.list.count);
    for (const QueryEventRowNode* e = events.list.first; e; e = e->next) {
        auto found = ticketOf.find(e->qid);
        // Passes on the ticket already loaded, or null when it is not among the unmerged ones.
        if (!CanViewTicketEventOf(store, e, me, found == ticketOf.end() ? nullptr : found->second)) continue;
        visible.push_back(e);
        bool today = e->adddate >= clock.todayStart;
        switch (e->eventcode) {
        case 100:
            if (e->adddate >= now - 21600) {
                int64_t b = (e->adddate - (now - 21600)) / 3600;
                // One slot per hour, oldest first. With now at 100000 the span starts at 78400,
                // and an event at 99000 falls in 20600 / 3600 = slot 5. An event at now itself
                // would give 6 and is held at 5.
                intake[b < 0 ? 0 : b > 5 ? 5 : b]++;
            }
            if (today) createdToday.emplace(e->qid, e->adddate);
            break;
        case 300: {
            if (today && e->solverid == me) myReplies++;
            auto c = createdToday.find(e->qid);
            // The insert stands before the agent check on purpose: a colleague's first reply uses
            // the ticket up, so a later one by this agent does not enter the average.
            if (c != createdToday.end() && answered.insert(e->qid).second && e->solverid == me) {
                myFirstSum += e->adddate - c->second;
                myFirstCount++;
            }
            break;
        }
        case 400:
            // A ticket resolved more than once today counts once, and the credit goes to whoever
            // resolved it first.
            if (today && StatusBucketOf(store, (uint32_t)e->status) == kStatusBucketResolved &&
                resolvedToday.insert(e->qid).second) {
                teamResolved++;
                if (e->solverid == me) myResolved++;
            }
            break;
        case 280:
            // A rating of 0 or less is left out; 8 and above counts as positive.
            if (e->adddate >= now - 604800 && e->rating > 0) {
                ratingSum += e->rating;
                ratingCount++;
                if (e->rating >= 8) ratingPositive++;
                if (today) {
                    todaySum += e->rating;
                    todayCount++;
                }
                // The chart day by local calendar day, not by fixed 86,400 s steps.
                int day = 6 - (LocalDayNumber(now) - LocalDayNumber(e->adddate));
                // Slot 6 is today. Seven times 24 hours can reach into an eighth calendar day,
                // which gives -1: that rating stays in the average but has no bar.
                if (day >= 0 && day <= 6) {
                    daySum[day] += e->rating;
                    dayCount[day]++;
                }
            }
            break;
        }
    }

    // Recent activity, newest first.
    ActivityItem items[8];
    // FillActivityItem frees the actor before it writes, so the buffers must start empty. The
    // other fields are set on first fill.
    for (ActivityItem& item : items) item.actor = {};
    int itemsUsed = 0;
    for (auto it = visible.rbegin(); it != visible.rend(); ++it) {
        const QueryEventRow* e = *it;
        // Going backwards from the newest event, the first one older than seven days ends the
        // search.
        if (e->adddate < now - 604800) break;
        int same = -1;
        // Events of one ticket in the same second become one line, for example a reply that also
        // changed the status.
        for (int i = 0; i < itemsUsed; i++)
            if (items[i].qid == e->qid && items[i].time == e->adddate) same = i;
        // Also runs when all eight places are taken, so a higher-ranked event of the same second
        // can still replace the one shown.
        if (same >= 0) {
            if (EventRank(e->eventcode) > EventRank(items[same].code)) FillActivityItem(&items[same], e);
        } else if (itemsUsed < 8) {
            FillActivityItem(&items[itemsUsed++], e);
        }
    }

    // Counters start at 0 since ComputeWeekComparison adds to them. Without the card this value is
    // not used.
    WeekComparison week = {0, 0, 0, 0, -1, -1, 0, 0, 0, 0, 0};
    if (showCard)
        ComputeWeekComparison(store, &tickets.list, stateOf, &events.list, me, thisWeekStart, lastWeekStart, &week);

    out->Reserve(65536);
    // Head.
    out->AppendCStr("<a class=\"om-skiplink\" href=\"#om-dash-needs\">Skip to needs attention</a>"
                    "<h1 class=\"om-dash-title\">My dashboard</h1><p class=\"om-dash-greet\">");
    out->AppendCStr(clock.hour < 12 ? "Good morning, " : clock.hour < 18 ? "Good afternoon, " : "Good evening, ");
    AppendEscaped(out, session->firstName);
    out->AppendCStr(" &mdash; ");
    out->AppendCStr(kWeekdays[clock.weekday % 7]);
    out->AppendCStr(", ");
    out->AppendCStr(kMonths[clock.month % 12]);
    // The two endings work in opposite ways: one ticket reads "1 ticket" but "1 needs", two read
    // "2 tickets" and "2 need".
    AppendF(out, " %d. %d ticket%s in your queue; %d need%s immediate attention.</p>", clock.mday, inQueue,
            inQueue == 1 ? "" : "s", overdue, overdue == 1 ? "s" : "");

    // KPI row.
    out->AppendCStr("<div class=\"om-kpirow\">");
    AppendF(out,
            "<div class=\"om-kpicard om-kpicard--accprimary\"><div class=\"om-kpi-label\">Waiting on you</div><div "
            "class=\"om-kpi-num om-kpi-num--primary om-tnum\">%d</div><div class=\"om-kpi-sub\">your reply is the next "
            "step</div></div>",
            waitingOnMe);
    AppendF(out,
            "<div class=\"om-kpicard\"><div class=\"om-kpi-label\">Waiting on customer</div><div class=\"om-kpi-num "
            "om-tnum\">%d</div><div class=\"om-kpi-sub\">reply sent &middot; in their court</div></div>",
            waitingOnCustomer);
    AppendF(out,
            "<div class=\"om-kpicard om-kpicard--accdanger\"><div class=\"om-kpi-label\">Response overdue</div><div "
            "class=\"om-kpi-num om-kpi-num--danger om-tnum\">%d</div><div class=\"om-kpi-sub\">past the "
            "answer-within target</div></div>",
            overdue);
    AppendF(out,
            "<div class=\"om-kpicard om-kpicard--accwarn\"><div class=\"om-kpi-label\">Due within 1 hour</div><div "
            "class=\"om-kpi-num om-tnum\">%d</div><div class=\"om-kpi-sub\">",
            dueHour);
    if (next) {
        out->AppendCStr("next: ");
        AppendEscaped(out, next->qtag.CStr());
        // Whole minutes, cut down: 45 seconds left read "in 0m" and 3599 read "in 59m".
        AppendF(out, " in %ldm", (long)(nextSeconds / 60));
    } else {
        out->AppendCStr("nothing due within the hour");
    }
    out->AppendCStr("</div></div>");
    AppendF(out,
            "<div class=\"om-kpicard\"><div class=\"om-kpi-label\">Reopened &middot; 7 days</div><div "
            "class=\"om-kpi-num om-tnum\">%d</div><div class=\"om-kpi-sub\">closed, then reopened</div></div>",
            reopenedCount);
    out->AppendCStr("</div>");

    // Left column: needs attention.
    out->AppendCStr("<div class=\"om-dashgrid2\"><div class=\"om-dashcol\">"
                    "<div class=\"om-panel\" id=\"om-dash-needs\" tabindex=\"-1\"><div class=\"om-dhd\"><h2>Needs "
                    "attention now</h2><button type=\"button\" class=\"om-dlink\" data-omgoto=\"queue\">Open the "
                    "ticket list &#8594;</button></div>");
    if (attentionUsed == 0) {
        out->AppendCStr("<div class=\"om-empty\">Nothing needs your attention right now.</div>");
    } else {
        out->AppendCStr("<ul class=\"om-dlist\">");
        for (int i = 0; i < attentionUsed; i++) {
            const Kept& k = attention[i];
            const QueryRow* t = k.ticket;
            const PriorityRow* p;
            int w = WeightOf(store, t, &p);
            out->AppendCStr("<li><button type=\"button\" class=\"om-drow\" data-omdashopen data-qid=\"");
            AppendTicketData(out, t->qid, t->qtag.CStr(), t->subject.CStr());
            out->AppendCStr("\"><span class=\"om-dtag ");
            out->AppendCStr(w >= 40   ? "om-dtag--crit"
                            : w >= 30 ? "om-dtag--high"
                            : w >= 11 ? "om-dtag--med"
                                      : "om-dtag--low");
            out->AppendCStr("\">");
            // p was set by WeightOf above and is null for an unknown priority, which then reads
            // "Normal".
            if (p && p->name.Length() > 0)
                AppendEscaped(out, p->name.CStr());
            else
                out->AppendCStr("Normal");
            out->AppendCStr("</span><span class=\"om-drow-main\"><span class=\"om-drow-subject\">");
            AppendEscaped(out, t->subject.CStr());
            AppendOutcomeBadges(t, out, k.reopened);
            out->AppendCStr("</span><span class=\"om-drow-meta\">");
            AppendTicketMeta(out, store, t);
            out->AppendCStr("</span></span><span class=\"om-drow-sla om-tnum\">");
            AppendSlaCountdown(out, k.due);
            out->AppendCStr("</span></button></li>");
        }
        out->AppendCStr("</ul>");
    }
    // Twelve tickets in the queue with five listed leave 7. Each listed ticket was counted in
    // inQueue, so the lower limit of 0 is only a guard.
    int rest = std::max(inQueue - attentionUsed, 0);
    AppendF(out,
            "<div class=\"om-dfoot\">%d more ticket%s in your queue %s on track &mdash; manage them in "
            "Tickets</div></div>",
            rest, rest == 1 ? "" : "s", rest == 1 ? "is" : "are");

    // Needs review.
    out->AppendCStr("<div class=\"om-panel\"><div class=\"om-dhd om-dhd--sm\"><h2>Needs review &mdash; escalations "
                    "&amp; reopens</h2></div><div class=\"om-drevlist\">");
    if (reviewUsed == 0) out->AppendCStr("<div class=\"om-empty\">No escalations or reopened tickets right now.</div>");
    for (int i = 0; i < reviewUsed; i++) {
        const Kept& k = review[i];
        const QueryRow* t = k.ticket;
        out->AppendCStr("<div class=\"om-drev\"><div class=\"om-drev-main\"><div class=\"om-drev-line\">");
        if (t->escalationlevel > 0) out->AppendCStr("<span class=\"om-dtag om-dtag--high\">Escalation</span>");
        if (k.reopened) out->AppendCStr("<span class=\"om-dout om-dout--reo\">Reopened</span>");
        out->AppendCStr("<span class=\"om-drev-subject\">");
        AppendEscaped(out, t->subject.CStr());
        out->AppendCStr("</span></div><div class=\"om-drev-sub\">");
        AppendTicketMeta(out, store, t);
        // Three cases: time left, time over, or no due time at all, which is worded as waiting for
        // the requester.
        if (k.due.hasDue && k.due.seconds > 0) {
            out->AppendCStr(" &middot; SLA due in ");
            AppendDuration(out, k.due.seconds);
        } else if (k.due.hasDue) {
            AppendF(out, " &middot; %ldm over the SLA target", (long)(-k.due.seconds / 60));
        } else {
            out->AppendCStr(" &middot; with the requester");
        }
        out->AppendCStr("</div></div><button type=\"button\" class=\"om-btn om-btn--outline\" data-omdashopen "
                        "data-qid=\"");
        AppendTicketData(out, t->qid, t->qtag.CStr(), t->subject.CStr());
        out->AppendCStr("\">");
        out->AppendCStr(t->escalationlevel > 0 ? "Review" : "Open");
        out->AppendCStr("</button></div>");
    }
    // Nine tickets to review with six listed give "3 more need review".
    if (reviewCount > reviewUsed) {
        int more = reviewCount - reviewUsed;
        AppendF(out, "<div class=\"om-drev-sub\">%d more need%s review &mdash; open the ticket list</div>", more,
                more == 1 ? "s" : "");
    }
    out->AppendCStr("</div></div>");

    // Recent activity.
    out->AppendCStr("<div class=\"om-panel\"><div class=\"om-dhd om-dhd--sm\"><h2>Recent activity</h2></div><div "
                    "class=\"om-dactwrap\">");
    if (itemsUsed == 0) {
        out->AppendCStr("<div class=\"om-empty\">No activity in the last 7 days.</div>");
    } else {
        out->AppendCStr("<ul class=\"om-dactlist\">");
        for (int i = 0; i < itemsUsed; i++) {
            const ActivityItem& item = items[i];
            // Declared outside the lookup because t, and through it tag, may point into this row
            // until the line is written.
            ScopedRow<QueryRow> read;
            const QueryRow* t = nullptr;
            // The map holds only unmerged tickets, so others are read one by one, at most eight
            // times per page. If that fails too, the line shows the number with an empty subject.
            auto found = ticketOf.find(item.qid);
            if (found != ticketOf.end())
                t = found->second;
            else if (store->FindTicketById(item.qid, &read.row) == 1)
                t = &read.row;
            // The whole tag: a stored one may run to 80 characters of UTF-8.
            char number[32];
            snprintf(number, sizeof number, "#%llu", (unsigned long long)item.qid);
            const char* tag = t && t->qtag.Length() > 0 ? t->qtag.CStr() : number;
            out->AppendCStr("<li><button type=\"button\" class=\"om-dact\" data-omdashopen data-qid=\"");
            AppendTicketData(out, item.qid, tag, t ? t->subject.CStr() : "");
            out->AppendCStr("\"><span class=\"om-dact-txt\"><strong>");
            AppendEscaped(out, item.actor.CStr());
            out->AppendCStr("</strong> ");
            out->AppendCStr(EventVerb(item.code));
            out->AppendCStr(" <span class=\"om-dact-ref\">");
            AppendEscaped(out, tag);
            out->AppendCStr("</span>");
            if (item.code == 400) {
                // Uses the status stored with the event, which may differ from the one the ticket
                // has now.
                const StatusRow* s = store->FindStatusById((uint32_t)item.status);
                if (s && s->name.Length() > 0) {
                    out->AppendCStr(" &rarr; ");
                    AppendEscaped(out, s->name.CStr());
                }
            } else if (item.code == 280) {
                AppendF(out, " &rarr; %d of %d", item.rating, 10);
            }
            out->AppendCStr("</span><span class=\"om-dact-time om-tnum\">");
            int64_t age = now - item.time;
            // An event stamped slightly ahead of now gives a negative age and also reads "just
            // now".
            if (age >= 60) {
                AppendDuration(out, age);
                out->AppendCStr(" ago");
            } else {
                out->AppendCStr("just now");
            }
            out->AppendCStr("</span></button></li>");
        }
        out->AppendCStr("</ul>");
    }
    out->AppendCStr("</div></div></div>");

    // Right rail: my day so far.
    out->AppendCStr("<div class=\"om-dashrail\"><div class=\"om-panel om-dpad\"><h2 class=\"om-dh2\">My day so "
                    "far</h2>");
    AppendF(out,
            "<div class=\"om-dstat-row\"><span>Solved today</span><span class=\"om-tnum\">%d of %d "
            "target</span></div>",
            myResolved, 10);
    // With the fixed target of 10, each solved ticket is 10 percent; 13 solved would give 130 and
    // is held at 100.
    AppendF(out, "<div class=\"om-dprog\"><span class=\"om-dprog-fill\" style=\"width:%d%%\"></span></div>",
            std::min(myResolved * 10, 100));
    out->AppendCStr("<div class=\"om-dmini\"><div><div class=\"om-dmini-v om-tnum\">");
    // The test also keeps the division from running with a count of 0.
    if (myFirstCount > 0)
        AppendDuration(out, myFirstSum / myFirstCount);
    else
        out->AppendCStr("&mdash;");
    out->AppendCStr("</div><div class=\"om-dmini-c\">avg first response today</div></div>");
    AppendF(out,
            "<div><div class=\"om-dmini-v om-tnum\">%d</div><div class=\"om-dmini-c\">replies sent by "
            "you</div></div>",
            myReplies);
    out->AppendCStr("<div><div class=\"om-dmini-v om-tnum\">");
    if (todayCount > 0) {
        int a = CsatTenths(todaySum, todayCount);
        // a is in tenths, so 87 prints as 8 and 7 around the point.
        AppendF(out, "%d.%d</div><div class=\"om-dmini-c\">team CSAT today &middot; %d survey%s</div></div>", a / 10,
                a % 10, todayCount, todayCount == 1 ? "" : "s");
    } else {
        out->AppendCStr("&mdash;</div><div class=\"om-dmini-c\">team CSAT today &middot; no surveys yet</div></div>");
    }
    out->AppendCStr("</div></div>");

    if (showCard) RenderProgressCard(out, store, me, &week, now);

    // Incoming ticket rate.
    int total = 0, largest = 0;
    for (int v : intake) {
        total += v;
        largest = std::max(largest, v);
    }
    AppendF(out,
            "<div class=\"om-panel om-dpad\"><h2 class=\"om-dh2\">Incoming ticket rate</h2><div "
            "class=\"om-dflex\"><div><span class=\"om-dbig om-tnum\">%d</span><span class=\"om-dunit\">/hr</span>",
            intake[5]);
    if (total == 0) {
        out->AppendCStr("<div class=\"om-ddelta\">no tickets in the last six hours</div>");
    } else {
        // The last hour against the six-hour average, in tenths: 6 of 12 tickets give 6 * 60 / 12
        // = 30, printed as 3.0 times. From 15, one and a half times the average, it is marked as a
        // warning. The branch above keeps total from being 0 here.
        int r = intake[5] * 60 / total;
        AppendF(out, "<div class=\"om-ddelta%s\">%d.%d&times; the six-hour average</div>",
                r >= 15 ? " om-ddelta--warn" : "", r / 10, r % 10);
    }
    out->AppendCStr("</div>");
    int heights[7];
    // Bars are scaled to the busiest hour, so they show proportions; the spoken sentence below
    // gives the actual counts.
    for (int i = 0; i < 6; i++) heights[i] = largest > 0 ? intake[i] * 100 / largest : 0;
    char spoken[512];
    snprintf(spoken, sizeof spoken,
             "Hourly intake for the last six hours, oldest first: %d, %d, %d, %d, %d, %d. The last figure is the most "
             "recent hour.",
             intake[0], intake[1], intake[2], intake[3], intake[4], intake[5]);
    AppendBarChart(out, heights, 6, 5, "om-dbar--hot", spoken);
    out->AppendCStr("</div><button type=\"button\" class=\"om-dlink om-dlink--foot\" data-omgoto=\"reports\">"
                    "Investigate in Reports &#8594;</button></div>");

    // Team queue snapshot.
    out->AppendCStr("<div class=\"om-panel om-dpad\"><h2 class=\"om-dh2\">Team queue snapshot</h2>");
    // Solved today takes part in the maximum because its bar shares the scale; otherwise it could
    // pass 100 percent.
    int maximum = teamResolved;
    for (int i = 0; i < histUsed; i++) maximum = std::max(maximum, histCount[i]);
    // Walks the store's status list so the rows follow its order, not the order in which tickets
    // were met. A counted status missing from that list gets no row.
    for (const StatusRowNode* s = store->statusList.first; s; s = s->next) {
        for (int i = 0; i < histUsed; i++) {
            if (histId[i] != s->statusid) continue;
            // Escaped here because AppendQueueBarRow writes its label unchanged.
            ScopedTextBuffer label;
            AppendEscaped(label.get(), s->name.CStr());
            AppendQueueBarRow(out, label.CStr(), histCount[i], maximum);
        }
    }
    AppendQueueBarRow(out, "Solved today", teamResolved, maximum);
    out->AppendCStr("</div>");

    // CSAT of the last seven days.
    out->AppendCStr("<div class=\"om-panel om-dpad\"><h2 class=\"om-dh2\">CSAT &middot; last 7 days</h2>");
    if (ratingCount == 0) {
        out->AppendCStr("<div class=\"om-empty\" style=\"padding:12px 0;\">No satisfaction surveys in the last 7 "
                        "days.</div>");
    } else {
        int a = CsatTenths(ratingSum, ratingCount);
        AppendF(out, "<div class=\"om-dflex\"><div><span class=\"om-dbig om-tnum\">%d.%d</span>", a / 10, a % 10);
        AppendF(out, "<div class=\"om-ddelta\">%d%% positive &middot; %d survey%s</div></div>",
                ratingPositive * 100 / ratingCount, ratingCount, ratingCount == 1 ? "" : "s");
        int bars[7];
        ScopedTextBuffer speech("Daily satisfaction for the last seven days, oldest first: ");
        for (int d = 0; d < 7; d++) {
            if (d > 0) speech.text.AppendCStr(", ");
            // A day without ratings has no bar and is spoken as "no surveys", so it does not pass
            // for a score of zero.
            if (dayCount[d] == 0) {
                bars[d] = 0;
                speech.text.AppendCStr("no surveys");
                continue;
            }
            int da = CsatTenths(daySum[d], dayCount[d]);
            // The scale runs from 7.6 to 10.0 to make small differences visible: 88 tenths give
            // (8800 - 7600) / 24 = 50 and 100 tenths give 100. Lower scores end at 1, which
            // AppendBarChart raises to 6, so a poor day still shows a bar.
            bars[d] = std::min(std::max((da * 100 - 7600) / 24, 1), 100);
            AppendF(speech.get(), "%d.%d", da / 10, da % 10);
        }
        AppendF(speech.get(), ". Seven-day average %d.%d of %d.", a / 10, a % 10, 10);
        AppendBarChart(out, bars, 7, 6, "om-dbar--today", speech.CStr());
        out->AppendCStr("</div>");
    }
    out->AppendCStr("</div></div></div></div>");
    // The items are plain structs whose buffers are not released by themselves; an early return
    // added above would have to do this as well.
    for (ActivityItem& item : items) item.actor.Release();
}

// Local midnight of the day daysBack days before now's local date: days are
// stepped on the calendar, so a daylight-saving change inside the span does
// not move the start off midnight.
int64_t LocalMidnightDaysBack(int64_t now, int daysBack)
{
    time_t t = (time_t)now;
    struct tm local;
    if (!localtime_r(&t, &local)) return now - (int64_t)daysBack * 86400;
    local.tm_hour = local.tm_min = local.tm_sec = 0;
    // The day may drop to zero or below; mktime carries it into the month before. 3 March less 6
    // days gives day -3, which is 25 February in a common year.
    local.tm_mday -= daysBack;
    local.tm_isdst = -1;
    time_t start = mktime(&local);
    // If the calendar gives no answer, plain steps of 86,400 seconds from now are used, and the
    // result is then not a midnight.
    return start == (time_t)-1 ? now - (int64_t)daysBack * 86400 : (int64_t)start;
}

// Answers page 48 only; with another id it returns without sending anything. A missing session,
// session owner or store gets the expired notice as a normal fragment, and BuildDashboard relies
// on this check because it uses session and store untested.
void HandleDashboard(uint32_t pageId, WebRequest* request)
{
    if (pageId != 48) return;
    static const char kExpired[] = "<div class=\"om-empty\">Session expired.</div>";
    if (!request->context.session || !request->context.session->owner || !request->context.store) {
        request->SendHtml(kExpired, (int)sizeof kExpired - 1);
        return;
    }
    ScopedTextBuffer body;
    // The clock is read once and handed down, so the counts, due times and ages on the page refer
    // to the same moment.
    BuildDashboard(request->context.store, request->context.session, WallClockNow(), body.get());
    request->SendHtml(body.CStr(), body.text.Length());
}
