// hv_progress_card.cpp - the "My progress" card: one read of the agent's
// progress row, then streak, records, totals, badges and the weekly deltas.
#include "agent/hv_progress_card.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "agent/hv_agent_rows.h"
#include "agent/hv_duration_text.h"
#include "core/hv_html_escape.h"
#include "core/hv_local_day.h"
#include "core/hv_text_buffer.h"
#include "db/hv_param_list.h"
#include "db/hv_select_retry.h"
#include "db/hv_support_store.h"
#include "store/hv_store_statements.h"

namespace {

// The stroke is currentColor, so the drawing takes its color from the surrounding text style. The
// tag is left open: whoever appends it must add the shapes and then the closing svg tag. It is
// hidden from screen readers, so the meaning has to be given as text beside it.
const char kSvgOpen[] = "<svg viewBox=\"0 0 24 24\" fill=\"none\" stroke=\"currentColor\" stroke-width=\"1.7\" "
                        "stroke-linecap=\"round\" stroke-linejoin=\"round\" aria-hidden=\"true\">";

// Shared by AppendFlameIcon and the "Week streak" badge, so a change to this path changes both
// drawings.
const char kFlame[] = "<path d=\"M12 3c1 3 5 5.5 5 10a5 5 0 0 1-10 0c0-2.5 1.5-4 2.5-5 .2 1.6 1 2.6 2 3 "
                      ".5-2.6-.4-5.4.5-8z\"/>";

// The name and description are plain text and get escaped on output. The drawing is appended as
// raw markup and must hold just the shapes that go inside kSvgOpen.
struct Badge {
    const char* name;
    const char* description;
    const char* drawing;
};

// The index of an entry is its bit number in row.badges and the value compared with
// row.badge_newest. Reordering or removing entries would therefore give agents the wrong badges
// from stored data. A new badge belongs at the end, and the 11 here, in both loops and in the "of"
// count must grow with it.
const Badge kBadges[11] = {
    {"First reply", "Sent your first reply to a requester.", "<path d=\"M4 5h16v10H9l-5 4z\"/>"},
    {"Ten solved", "Resolved 10 tickets.", "<circle cx=\"12\" cy=\"12\" r=\"8.5\"/><path d=\"M8 12.5l3 3 5-6\"/>"},
    {"Century", "Resolved 100 tickets.",
     "<path d=\"M12 3l2.7 5.6 6.1.9-4.4 4.3 1 6.1L12 17l-5.4 2.9 1-6.1-4.4-4.3 6.1-.9z\"/>"},
    {"Five hundred", "Resolved 500 tickets.",
     "<path d=\"M12 3l7 3v6c0 4.5-3 7.5-7 9-4-1.5-7-4.5-7-9V6z\"/><path d=\"M9 12l2 2 4-4\"/>"},
    {"Thousand", "Resolved 1000 tickets.",
     "<path d=\"M8 4h8v6a4 4 0 0 1-8 0z\"/><path d=\"M8 6H5a3 3 0 0 0 3 4M16 6h3a3 3 0 0 1-3 4\"/>"
     "<path d=\"M12 14v4M8 20h8\"/>"},
    {"Every channel", "Resolved a ticket on all four channels: web form, e-mail, chat and social.",
     "<circle cx=\"12\" cy=\"12\" r=\"2.5\"/><circle cx=\"5\" cy=\"5\" r=\"2\"/><circle cx=\"19\" cy=\"5\" r=\"2\"/>"
     "<circle cx=\"5\" cy=\"19\" r=\"2\"/><circle cx=\"19\" cy=\"19\" r=\"2\"/>"
     "<path d=\"M6.5 6.5l3.7 3.7M17.5 6.5l-3.7 3.7M6.5 17.5l3.7-3.7M17.5 17.5l-3.7-3.7\"/>"},
    {"Knowledge builder", "Published 10 knowledge base articles.",
     "<path d=\"M3 6c3-1.5 6-1.5 9 0v13c-3-1.5-6-1.5-9 0zM21 6c-3-1.5-6-1.5-9 0v13c3-1.5 6-1.5 9 0z\"/>"},
    {"Perfect week", "A seven-day stretch with at least five working days and no missed first-response target.",
     "<rect x=\"4\" y=\"5\" width=\"16\" height=\"15\" rx=\"2\"/><path d=\"M4 9h16M8 3v4M16 3v4M9 14.5l2 2 4-4\"/>"},
    {"Trusted", "50 or more ratings averaging 8.0 or better out of 10.",
     "<path d=\"M12 20s-7-4.4-7-10a4 4 0 0 1 7-2.6A4 4 0 0 1 19 10c0 5.6-7 10-7 10z\"/>"},
    {"Week streak", "Answered tickets seven days running, with no missed first-response target.", kFlame},
    {"Month streak", "Answered tickets thirty days running, with no missed first-response target.",
     "<circle cx=\"12\" cy=\"12\" r=\"9.5\"/><path d=\"M12 6.5c.7 2 3.5 3.7 3.5 7a3.5 3.5 0 0 1-7 0c0-1.7 1-2.8 "
     "1.7-3.5.2 1.1.7 1.8 1.4 2.1.3-1.8-.3-3.8.4-5.6z\"/>"},
};

// Declared apart from the definition because the format attribute is not accepted on a function
// definition. It makes the compiler check the arguments from the third on against the format
// string.
void AppendF(TextBuffer* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Formats into a fixed buffer, so output beyond 511 characters is cut off. Nothing is escaped: the
// format may hold markup, and a %s argument must already be fit for HTML.
void AppendF(TextBuffer* out, const char* format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    out->AppendCStr(text);
}

// The text must not be null, since its length is taken with strlen.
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

// 1 with the row, 0 without one or when the read failed.
int ReadProgressRow(SupportStore* store, uint64_t sid, AgentGameRow* out)
{
    // The sid is bound to the question mark as a parameter instead of being written into the SQL.
    // If several rows share the sid, the one with the lowest agid is used, because of the sort
    // order and the read of the first row alone.
    ScopedTextBuffer sql(
        "SELECT agid, adddate, sid, streak_current, streak_best, streak_lastday, rec_fastest_fr_secs, "
        "rec_fastest_fr_date, rec_bestday_n, rec_bestday_date, day_epochday, day_fr_total, day_fr_missed, "
        "day_resolutions, hist_worked, hist_missed, badges, badge_newest, badge_newest_date, csat_n, csat_sum, "
        "res_total, reply_total, kb_total, chmask, lastcalc, foldqeid FROM helvn_s_agentgame WHERE sid = ? ORDER BY "
        "agid ASC;");
    ScopedParamList params;
    ParamListAppendNumber(&params.list, ParamKindUInt64, (int64_t)sid);
    ScopedRows<AgentGameRow> rows;
    // A failed read and an empty result both end here with 0, so the card then shows its empty
    // state and no error text. *out is left untouched in that case.
    if (SelectRowsWithRetry<AgentGameRow>(store->GetConnection(), sql.get(), &params.list, &rows.list) <= 0 ||
        !rows.list.first)
        return 0;
    *out = *rows.list.first;
    return 1;
}

// Compares local calendar days, not elapsed hours: a record set at 23:50 loses its mark after
// midnight. A time of 0 or less means no date and gives no mark.
void AppendNewMark(TextBuffer* out, int64_t when, int32_t today)
{
    if (when > 0 && LocalDayNumber(when) == today) out->AppendCStr("<span class=\"om-prognew\">new</span>");
}

// Leaves two divs open, the item and its comparison line. The caller must write the comparison and
// then close both. The value goes in as raw markup so that it can be a dash entity, while the
// label is escaped.
void AppendDeltaItem(TextBuffer* out, const char* value, const char* label)
{
    out->AppendCStr("<div class=\"om-progd\"><div class=\"om-progd-v om-tnum\">");
    out->AppendCStr(value);
    out->AppendCStr("</div><div class=\"om-progd-c\">");
    AppendEscaped(out, label);
    out->AppendCStr("</div><div class=\"om-progd-d\">");
}

// Writes four items, each in the same order: format the value, open the item with AppendDeltaItem,
// add the comparison, close two divs. w must not be null.
void AppendWeekDeltas(TextBuffer* out, const WeekComparison* w)
{
    char value[64];
    out->AppendCStr("<div class=\"om-proghd\">This week vs last</div><div class=\"om-progdeltas\">");
    snprintf(value, sizeof value, "%d", w->repliesThis);
    AppendDeltaItem(out, value, "replies sent");
    AppendWeekComparison(out, w->repliesThis, w->repliesLast);
    out->AppendCStr("</div></div>");
    snprintf(value, sizeof value, "%d", w->resolvedThis);
    AppendDeltaItem(out, value, "tickets resolved");
    AppendWeekComparison(out, w->resolvedThis, w->resolvedLast);
    out->AppendCStr("</div></div>");

    ScopedTextBuffer median;
    // A median of 0 seconds is a real value, and a negative one means none. AppendDuration has
    // already escaped its text, which suits AppendDeltaItem because that adds the value unescaped.
    if (w->medianThis >= 0)
        AppendDuration(median.get(), w->medianThis);
    else
        median.text.AppendCStr("&mdash;");
    AppendDeltaItem(out, median.CStr(), "median first response");
    // Last week's median is the divisor below, so 0 is turned away here along with the negative
    // "none" value.
    if (w->medianThis < 0 || w->medianLast <= 0) {
        out->AppendCStr("no comparison yet");
    } else if (w->medianThis == w->medianLast) {
        out->AppendCStr("same as last week");
    } else {
        // The share is relative to last week and cut to a whole number. With 90 seconds now and
        // 120 before, 30 * 100 / 120 gives "25% faster than last week". With 1000 against 1005 the
        // result is 0, which is worded as about the same.
        int64_t p = llabs(w->medianThis - w->medianLast) * 100 / w->medianLast;
        if (p > 0)
            AppendF(out, "%ld%% %s than last week", (long)p, w->medianThis > w->medianLast ? "slower" : "faster");
        else
            out->AppendCStr("about the same as last week");
    }
    out->AppendCStr("</div></div>");

    // Without first responses this week there is nothing to divide by, so a dash stands in for the
    // percentage.
    if (w->firstThis > 0)
        snprintf(value, sizeof value, "%d%%", w->onTargetThis * 100 / w->firstThis);
    else
        snprintf(value, sizeof value, "&mdash;");
    AppendDeltaItem(out, value, "first responses on target");
    if (w->firstThis <= 0 || w->firstLast <= 0) {
        out->AppendCStr("no comparison yet");
    } else {
        // Both shares are cut to whole percents before they are compared, so the result is in
        // points, not a relative change. 7 of 9 gives 77 and 4 of 5 gives 80, which reads "3
        // points lower than last week". Two slightly different shares can also come out as the
        // same.
        int a = w->onTargetThis * 100 / w->firstThis;
        int b = w->onTargetLast * 100 / w->firstLast;
        if (a == b) {
            out->AppendCStr("same as last week");
        } else {
            int d = abs(a - b);
            AppendF(out, "%d point%s %s than last week", d, d == 1 ? "" : "s", a > b ? "higher" : "lower");
        }
    }
    // Two of these close the last item, the third closes the om-progdeltas block opened at the
    // top.
    out->AppendCStr("</div></div></div>");
}

}  // namespace

void AppendFlameIcon(TextBuffer* out)
{
    out->AppendCStr(kSvgOpen);
    out->AppendCStr(kFlame);
    out->AppendCStr("</svg>");
}

// For counts, where "more" and "fewer" fit; the median and on-target items word their own
// comparison. 15 against 12 gives 3 * 100 / 12, so "25% more than last week". A difference under
// one percent is cut to 0 and reads as about the same.
void AppendWeekComparison(TextBuffer* out, int64_t a, int64_t b)
{
    if (b > 0) {
        if (a == b) {
            out->AppendCStr("same as last week");
            return;
        }
        int64_t p = llabs(a - b) * 100 / b;
        if (p <= 0)
            out->AppendCStr("about the same as last week");
        else
            AppendF(out, "%ld%% %s than last week", (long)p, a > b ? "more" : "fewer");
        return;
    }
    // Last week's count is 0 or less here, so no percentage can be formed and the text just says
    // whether this week is empty too.
    out->AppendCStr(a <= 0 ? "none last week either" : "none last week");
}

// The badges are drawn with or without a progress row, and the weekly part depends on week alone,
// so an agent without a row can still see it. week may be null.
void RenderProgressCard(TextBuffer* out, SupportStore* store, uint64_t sid, const WeekComparison* week, int64_t now)
{
    AgentGameRow row = {};
    // A sid of 0 skips the database read and is handled like an agent without a row.
    int hasRow = sid != 0 ? ReadProgressRow(store, sid, &row) : 0;
    // Worked out once from the caller's time, so the streak note, the record marks and the fresh
    // badge all agree on which day it is.
    int32_t today = LocalDayNumber(now);
    out->AppendCStr("<div class=\"om-panel om-dpad\"><h2 class=\"om-dh2\">My progress</h2>"
                    "<p class=\"om-progpriv\">Visible only to you.</p>");
    if (hasRow) {
        out->AppendCStr("<div class=\"om-progstreak\"><span class=\"om-progflame");
        if (row.streak_current < 1) out->AppendCStr(" om-progflame--off");
        out->AppendCStr("\">");
        AppendFlameIcon(out);
        out->AppendCStr("</span><span class=\"om-progstreak-t\">");
        AppendF(out,
                "<span class=\"om-progstreak-n om-tnum\">%ld</span> <span class=\"om-progstreak-u\">day%s in a "
                "row</span>",
                (long)row.streak_current, row.streak_current == 1 ? "" : "s");
        AppendF(out, "<span class=\"om-progstreak-b\">best so far: %ld day%s</span>", (long)row.streak_best,
                row.streak_best == 1 ? "" : "s");
        out->AppendCStr("</span></div><p class=\"om-prognote\">");
        const char* restDay = "Today counts once you send a first response. Days off never break a streak.";
        // The day counters belong to the day in day_epochday. If that is not today they are left
        // over from an earlier day and must not be shown as today's. A missed target is tested
        // first, so 5 first responses with 1 missed reports the miss and not "Today counts so
        // far."
        if (row.day_epochday == today && row.day_fr_missed >= 1)
            AppendF(out, "%ld first-response target%s missed today.", (long)row.day_fr_missed,
                    row.day_fr_missed == 1 ? "" : "s");
        else if (row.day_epochday == today && row.day_fr_total >= 1)
            out->AppendCStr("Today counts so far.");
        else
            out->AppendCStr(restDay);
        out->AppendCStr("</p><div class=\"om-proghd\">Records</div><div class=\"om-progrecs\">"
                        "<div class=\"om-progrec\"><div class=\"om-progrec-v om-tnum\">");
        if (row.rec_fastest_fr_secs <= 0) {
            out->AppendCStr("&mdash;");
        } else {
            AppendDuration(out, row.rec_fastest_fr_secs);
            AppendNewMark(out, row.rec_fastest_fr_date, today);
        }
        out->AppendCStr("</div><div class=\"om-progrec-c\">fastest first response</div></div>"
                        "<div class=\"om-progrec\"><div class=\"om-progrec-v om-tnum\">");
        if (row.rec_bestday_n < 1) {
            out->AppendCStr("&mdash;");
        } else {
            AppendF(out, "%ld", (long)row.rec_bestday_n);
            AppendNewMark(out, row.rec_bestday_date, today);
        }
        out->AppendCStr("</div><div class=\"om-progrec-c\">most resolved in a day</div></div></div>");
        // The paragraph stays open so that the article count can be added, which is left out when
        // it is 0.
        AppendF(out, "<p class=\"om-progall\">All time: %ld resolved &middot; %ld repl%s", (long)row.res_total,
                (long)row.reply_total, row.reply_total == 1 ? "y" : "ies");
        if (row.kb_total > 0)
            AppendF(out, " &middot; %ld knowledge article%s", (long)row.kb_total, row.kb_total == 1 ? "" : "s");
        out->AppendCStr("</p>");
    } else {
        out->AppendCStr("<p class=\"om-progempty\">Your progress will appear here as you work tickets");
        out->AppendCStr(week && week->hasData ? " &mdash; streaks and records start once your first day is counted.</p>"
                                              : ".</p>");
    }
    // Without a row no bit is set, so all badges are drawn as not earned.
    uint64_t bits = hasRow ? row.badges : 0;
    int earnedCount = 0;
    // The shift binds tighter than the &, so this tests bit i. A value of 5 has bits 0 and 2 set:
    // "First reply" and "Century", shown as "2 of 11".
    for (int i = 0; i < 11; i++)
        if (bits >> i & 1) earnedCount++;
    AppendF(out, "<div class=\"om-proghd\">Badges <span class=\"om-proghd-n om-tnum\">%d of %d</span></div>",
            earnedCount, 11);
    out->AppendCStr("<div class=\"om-progbadges\">");
    for (int i = 0; i < 11; i++) {
        int earned = (int)(bits >> i & 1);
        // The date test matters because a badge_newest of 0 is also the index of "First reply";
        // without a date, nothing is marked. Since one index is stored, at most one badge is
        // fresh, even if several were earned today.
        int fresh = earned && hasRow && row.badge_newest == i && row.badge_newest_date > 0 &&
                    LocalDayNumber(row.badge_newest_date) == today;
        out->AppendCStr("<span class=\"om-progbadge ");
        out->AppendCStr(earned ? "om-progbadge--on" : "om-progbadge--off");
        if (fresh) out->AppendCStr(" om-progbadge--fresh");
        // Everything up to the closing quote lands in an attribute, so name and description must
        // be escaped and no tags may be added here.
        out->AppendCStr("\" title=\"");
        AppendEscaped(out, kBadges[i].name);
        out->AppendCStr(" &mdash; ");
        AppendEscaped(out, kBadges[i].description);
        if (fresh) out->AppendCStr(" (earned today)");
        if (!earned) out->AppendCStr(" Not earned yet.");
        out->AppendCStr("\">");
        out->AppendCStr(kSvgOpen);
        out->AppendCStr(kBadges[i].drawing);
        out->AppendCStr("</svg><span class=\"om-progbadge-n\">");
        AppendEscaped(out, kBadges[i].name);
        // The on and off styles and the drawing say nothing to a screen reader, so the state is
        // repeated as hidden text.
        out->AppendCStr(earned ? "<span class=\"om-sr-only\"> (earned)</span>"
                               : "<span class=\"om-sr-only\"> (not earned yet)</span>");
        out->AppendCStr("</span></span>");
    }
    out->AppendCStr("</div>");
    if (week && week->hasData) AppendWeekDeltas(out, week);
    out->AppendCStr("</div>");
}
