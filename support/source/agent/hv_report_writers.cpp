// hv_report_writers.cpp - the small writers every report section shares.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "agent/hv_duration_text.h"
#include "agent/hv_report_data.h"
#include "agent/hv_report_sections.h"
#include "core/hv_text_buffer.h"
#include "web/hv_page_answers.h"

// Builds the small HTML pieces that the report sections share and appends them to the caller's
// TextBuffer. ReportAppendF is a printf onto that buffer and escapes nothing, so the writers give
// it numbers and fixed markup, while labels, values and formatted times go through
// AppendHtmlEscaped. No writer returns a status.
void ReportAppendF(TextBuffer* out, const char* format, ...)
{
    char small[1024];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (n < 0) return;
    // The count from vsnprintf leaves out the closing zero, so 1023 characters still fit here and
    // 1024 take the heap path.
    if ((size_t)n < sizeof small) {
        out->Append(small, n);
        return;
    }
    char* big = static_cast<char*>(malloc((size_t)n + 1));
    if (!big) {
        out->FailAndFree();
        return;
    }
    // The first vsnprintf used up args, so the list has to be started again before the second
    // pass.
    va_start(args, format);
    vsnprintf(big, (size_t)n + 1, format, args);
    va_end(args);
    out->Append(big, n);
    free(big);
}

void RenderReportChip(TextBuffer* out, int32_t level)
{
    if (level >= 2)
        out->AppendCStr("<span class=\"rp-chip rp-chip--action\">Action needed</span>");
    else if (level == 1)
        out->AppendCStr("<span class=\"rp-chip rp-chip--watch\">Watch</span>");
    else
        out->AppendCStr("<span class=\"rp-chip rp-chip--ok\">On target</span>");
}

void RenderKpiDelta(TextBuffer* out, int32_t days, int64_t current, int64_t prior, bool higherIsBetter)
{
    int64_t diff = current - prior;
    const char* arrow = diff > 0 ? "&#9650;" : diff < 0 ? "&#9660;" : "&bull;";
    // No change counts as better, which gives the inner span its rp-up class; the outer class is
    // then "same" and the word better or worse is left out.
    bool better = diff == 0 ? true : diff > 0 ? higherIsBetter : !higherIsBetter;
    long percent = 0;
    // Whole percent, cut and not rounded, with the direction left to the arrow: 15 after 12 gives
    // 3 * 100 / 12 = 25. A prior of 0 cannot be divided by, so any growth from it shows as 100.
    if (prior != 0)
        percent = (long)(llabs(diff) * 100 / llabs(prior));
    else if (current != 0)
        percent = 100;
    ReportAppendF(out, "<div class=\"rp-kpi-delta rp-kpi-delta--%s\"><span class=\"%s\">%s %ld%%</span> ",
                  diff == 0 ? "same"
                  : better  ? "better"
                            : "worse",
                  better ? "rp-up" : "rp-down", arrow, percent);
    out->AppendCStr("<span class=\"rp-kpi-sub\">");
    if (diff != 0) ReportAppendF(out, "<span class=\"rp-kpi-sent\">%s</span> ", better ? "better" : "worse");
    ReportAppendF(out, "vs prior %d days</span></div>", days);
}

void RenderReportBar(TextBuffer* out, const char* label, const char* value, int64_t widthPercent, const char* fillClass,
                     bool emphasised)
{
    // Clamping keeps the fill inside its track and makes the later cast to int lossless.
    if (widthPercent < 0) widthPercent = 0;
    if (widthPercent > 100) widthPercent = 100;
    out->AppendCStr(emphasised ? "<div class=\"rp-hbar rp-hbar--emph\">" : "<div class=\"rp-hbar\">");
    out->AppendCStr("<div class=\"rp-hbar-top\"><span class=\"rp-hbar-label\">");
    AppendHtmlEscaped(out, label);
    out->AppendCStr("</span><span class=\"rp-hbar-val om-tnum\">");
    AppendHtmlEscaped(out, value);
    out->AppendCStr("</span></div><div class=\"rp-hbar-track\"><span class=\"rp-hbar-fill ");
    AppendHtmlEscaped(out, fillClass ? fillClass : "");
    ReportAppendF(out, "\" style=\"width:%d%%\"></span></div></div>", (int)widthPercent);
}

void RenderReportDuration(TextBuffer* out, int64_t seconds)
{
    // A negative value stands for no duration and shows a dash; 0 is a real duration and is
    // formatted.
    if (seconds < 0) {
        out->AppendCStr("&mdash;");
        return;
    }
    char text[64];
    FormatDuration(text, sizeof text, seconds);
    AppendHtmlEscaped(out, text);
}

void AppendLocalTimeText(TextBuffer* out, int64_t t, const char* format)
{
    time_t when = (time_t)t;
    struct tm local;
    char text[128];
    if (!localtime_r(&when, &local)) return;
    size_t n = strftime(text, sizeof text, format, &local);
    // strftime returns 0 when the result does not fit, and the array's contents are then
    // undefined.
    if (n == 0) return;
    text[n] = 0;
    AppendHtmlEscaped(out, text);
}

void RenderReportPeriod(TextBuffer* out, const ReportData* data)
{
    AppendLocalTimeText(out, data->periodStart, "%b %d");
    out->AppendCStr(" &ndash; ");
    AppendLocalTimeText(out, data->now, "%b %d, %Y");
    out->AppendCStr(" &middot; data through ");
    AppendLocalTimeText(out, data->now, "%I:%M %p");
    out->AppendCStr(" today");
}

void RenderBucketLabel(TextBuffer* out, const ReportData* data, int32_t bucket)
{
    // The index is not checked here, so the caller must pass a bucket that exists.
    AppendLocalTimeText(out, data->bucketStarts[bucket], data->bucketDays > 1 ? "%m/%d" : "%a %m/%d");
}

void RenderAverageTenths(TextBuffer* out, int64_t sum, int64_t count)
{
    if (count <= 0) {
        out->AppendCStr("&mdash;");
        return;
    }
    // Adding half the count rounds to the nearest tenth: sum 14 over 3 gives (1 + 140) / 3 = 47,
    // shown as 4.7.
    int64_t tenths = (count / 2 + sum * 10) / count;
    ReportAppendF(out, "%d.%d", (int)(tenths / 10), (int)(tenths % 10));
}

void RenderRate(TextBuffer* out, int64_t part, int64_t total)
{
    // Tenths of a percent, rounded: 2 of 3 gives (2000 + 1) / 3 = 667, shown as 66.7%. A total of
    // 0 shows 0.0%, not the dash of an average.
    int64_t tenths = total > 0 ? (part * 1000 + total / 2) / total : 0;
    ReportAppendF(out, "%d.%d%%", (int)(tenths / 10), (int)(tenths % 10));
}
