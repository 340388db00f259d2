// hv_progress_card.h - the private "My progress" card of the dashboard: the
// agent's streak, records, totals and badges from the progress row, and this
// week against last week.
#pragma once

#include <stdint.h>

struct TextBuffer;
class SupportStore;

struct WeekComparison {
    int32_t repliesThis;
    int32_t repliesLast;
    int32_t resolvedThis;
    int32_t resolvedLast;
    int64_t medianThis;  // seconds, -1 for none
    int64_t medianLast;
    int32_t onTargetThis;
    int32_t firstThis;
    int32_t onTargetLast;
    int32_t firstLast;
    int32_t hasData;
};

void AppendWeekComparison(TextBuffer* out, int64_t thisWeek, int64_t lastWeek);
void RenderProgressCard(TextBuffer* out, SupportStore* store, uint64_t sid, const WeekComparison* week, int64_t now);
// The flame drawing of the streak (also badge 9).
void AppendFlameIcon(TextBuffer* out);
