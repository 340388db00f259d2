// hv_report_sections.h - the seven report sections, each an HTML fragment
// written from one ReportData, and the small writers they share (verdict chips,
// change lines, bars, durations, the period line).
//
// Every text from data is HTML-escaped; numbers are plain decimals.
#pragma once

#include <stdint.h>

struct TextBuffer;
struct ReportData;
class SupportStore;

struct ReportSectionInfo {
    const char* key;
    const char* title;
    const char* question;
};

enum {
    kReportSectionCount = 7
};
// overview, service, csat, demand, team, ageval, issues: the order of the page,
// its navigation and the print page.
extern const ReportSectionInfo kReportSections[kReportSectionCount];

// Writes the section with this key; an unknown key writes nothing.
void RenderReportSection(TextBuffer* out, const char* key, const ReportData* data, SupportStore* store, uint64_t viewer,
                         bool print);
void RenderReportOverview(TextBuffer* out, const ReportData* data);
// The service section also reads the priority names of the store.
void RenderReportService(TextBuffer* out, const ReportData* data, SupportStore* store);
void RenderReportCsat(TextBuffer* out, const ReportData* data);
void RenderReportDemand(TextBuffer* out, const ReportData* data, SupportStore* store, uint64_t viewer);
void RenderReportTeam(TextBuffer* out, const ReportData* data, SupportStore* store, uint64_t viewer, bool print);
void RenderAgentEvaluations(TextBuffer* out, const ReportData* data, SupportStore* store, uint64_t viewer, bool print);
void RenderReportIssues(TextBuffer* out, const ReportData* data, bool print);
// The navigation level of a section: a verdict flag, the highest of four for
// issues, none for overview.
int32_t ReportSectionLevel(const ReportData* data, const char* key);

// Indexes into data->agents of the agents that resolved, replied or hold open
// tickets, by resolved count, highest first (an earlier agent wins a tie).
int32_t RankActiveAgents(const ReportData* data, int32_t order[64]);

// Shared writers.
void ReportAppendF(TextBuffer* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void RenderReportChip(TextBuffer* out, int32_t level);
void RenderKpiDelta(TextBuffer* out, int32_t days, int64_t current, int64_t prior, bool higherIsBetter);
void RenderReportBar(TextBuffer* out, const char* label, const char* value, int64_t widthPercent, const char* fillClass,
                     bool emphasised);
void RenderReportDuration(TextBuffer* out, int64_t seconds);
void RenderReportPeriod(TextBuffer* out, const ReportData* data);
// strftime of a local time into out, escaped; nothing when it cannot be converted.
void AppendLocalTimeText(TextBuffer* out, int64_t t, const char* format);
// The chart label of a bucket: "%a %m/%d" for one-day buckets, else "%m/%d".
void RenderBucketLabel(TextBuffer* out, const ReportData* data, int32_t bucket);
// "%d.%d" of an average in tenths, (count / 2 + sum x 10) / count; "&mdash;" without count.
void RenderAverageTenths(TextBuffer* out, int64_t sum, int64_t count);
// (part x 1000 + total / 2) / total as "%d.%d%%".
void RenderRate(TextBuffer* out, int64_t part, int64_t total);
