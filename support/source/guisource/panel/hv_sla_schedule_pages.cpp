// hv_sla_schedule_pages.cpp - the "SLA Schedule" and "SLA Holiday Schedule"
// tabs of "Configure SLA": around the clock or weekly hours in UTC or local
// time, and the holiday list with its "Add SLA Holiday" window.
#include <imgui.h>
#include <stdio.h>

#include "guisource/hv_list_view.h"
#include "guisource/hv_themed_modal.h"
#include "guisource/hv_themed_widgets.h"
#include "guisource/panel/hv_department_tabs.h"
#include "guisource/panel/hv_dialog_draw.h"
#include "guisource/panel/hv_panel_style.h"
#include "guisource/panel/hv_sla_pages.h"
#include "guisource/panelcore/hv_cell_text.h"
#include "guisource/panelcore/hv_panel_model.h"
#include "platform/hv_clock.h"

namespace {

// Draws the schedule and holiday tabs of the SLA window, together with the modal window for one
// holiday. The controls write into the PanelModel's slaEditor and holidayEditor rather than into
// the SLA lists. A holiday passes from slaEditor.holidays into holidayEditor when New or Edit is
// pressed, and back through StoreHolidayFromEditor when the holiday window is confirmed. Combo
// choices are kept as zero-based indexes, while the holiday rows shown by SLAHolidayCell hold
// months counted from 1.
const char* const kHolidayTitle = "Add SLA Holiday";
const char* const kDayNames[7] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
const char* const kDayCodes[7] = {"m", "t", "w", "th", "f", "s", "su"};
const char* const kTimeBases[2] = {"UTC", "Local Time"};
const char* const kMonthNames[12] = {"January", "February", "March",     "April",   "May",      "June",
                                     "July",    "August",   "September", "October", "November", "December"};
const char* const kMonthShort[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kDays[31] = {"1",  "2",  "3",  "4",  "5",  "6",  "7",  "8",  "9",  "10", "11",
                               "12", "13", "14", "15", "16", "17", "18", "19", "20", "21", "22",
                               "23", "24", "25", "26", "27", "28", "29", "30", "31"};

// Returns 0 while disabled, which is what lets the holiday buttons dereference the selected row
// without testing it again.
int Button(const char* label, float width, bool disabled, bool primary = false)
{
    PanelTheme* theme = GetPanelTheme();
    const ImVec2 size(width, 0);
    if (disabled) ImGui::BeginDisabled();
    int clicked = ThemedButton(label, &size, primary ? &theme->primaryButton : &theme->secondaryButton, theme);
    if (disabled) ImGui::EndDisabled();
    return disabled ? 0 : clicked;
}

// A combo over a fixed list whose index may hold anything: out of range
// previews the first entry.
void ListCombo(const char* id, float width, const char* const* items, int32_t count, int32_t* index)
{
    ImGui::SetNextItemWidth(width * GetPanelTheme()->scale);
    // Only the preview falls back to entry 0; the stored index is left alone. An index of -1 in
    // the month list shows "January" but stays -1 until a choice is written through the pointer.
    const int32_t shown = *index >= 0 && *index < count ? *index : 0;
    ThemedCombo(id, items[shown], items, count, index, 0, 0);
}

// The formatter is given the present moment, not the date of the holiday being edited. The text
// joins the line of the combo drawn just before it.
void DrawOffsetText()
{
    char offset[HV_SLA_OFFSET_TEXT_SIZE];
    FormatUtcOffsetText((time_t)WallClockNow(), offset, sizeof offset);
    ImGui::SameLine();
    DrawPanelText(offset);
}

// Lets DeleteOrderedNode reach the order field of a holiday row.
int32_t* HolidayOrder(SLASchedExcRowNode* n)
{
    return &n->displayorder;
}

void RemoveHoliday(SLASchedExcRowList* list, SLASchedExcRowNode* n)
{
    RemoveSLASchedExcRowNode(list, n);
}

// Edits one holiday in holidayEditor. The fields change as the user types, but the holiday list is
// not touched until Add or Update is pressed; Cancel just closes the window.
void DrawHolidayWindow(PanelModel* model)
{
    PanelTheme* theme = GetPanelTheme();
    HolidayEditor* h = &model->holidayEditor;
    if (!BeginThemedModal(kHolidayTitle, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings, nullptr,
                          0, theme))
        return;
    DrawWrappedText("Each scheduled holiday is specified to start on UTC or local time. The duration can be the "
                    "entire day or a portion of the day.",
                    theme, 520);
    ImGui::AlignTextToFramePadding();
    DrawPanelText("Month and Day: ");
    ImGui::SameLine();
    ListCombo("##md_sel", 110, kMonthNames, 12, &h->monthIndex);
    ImGui::SameLine();
    ListCombo("##mdd_sel", 55, kDays, 31, &h->dayIndex);
    ImGui::SameLine();
    DrawPanelText(" in ");
    ImGui::SameLine();
    ListCombo("##holiutc_sel", 110, kTimeBases, 2, &h->timeBaseIndex);
    // Index 1 is "Local Time" in kTimeBases; with UTC there is no offset to show.
    if (h->timeBaseIndex == 1) DrawOffsetText();
    ImGui::AlignTextToFramePadding();
    DrawPanelText("Description: ");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(400 * theme->scale);
    ThemedTextInput("##schedexc_desc", h->description, 200, 0, 0, 0, nullptr);
    ImGui::AlignTextToFramePadding();
    DrawPanelText("Duration: ");
    ImGui::SameLine();
    ThemedRadioButton("All Day", &h->durationIndex, 0);
    ImGui::SameLine();
    ThemedRadioButton("Specific Interval", &h->durationIndex, 1);
    ImGui::SameLine();
    // Left enabled under "All Day": the times are kept with the holiday.
    ListCombo("##time_sel_holi", 100, SlaTimeTexts(), HV_SLA_TIME_COUNT, &h->startIndex);
    ImGui::SameLine();
    DrawPanelText(" to ");
    ImGui::SameLine();
    ListCombo("##time_sel_holi2", 100, SlaTimeTexts(), HV_SLA_TIME_COUNT, &h->endIndex);
    ImGui::Separator();
    if (Button(h->isNew ? "Add###slasched_hday" : "Update###slasched_hday", 100, false, true)) {
        // The editor is stored before the popup is closed, and this is the only path in the window
        // that stores it.
        model->StoreHolidayFromEditor();
        ImGui::CloseCurrentPopup();
    }
    ImGui::SameLine();
    if (Button("Cancel##slasched_hday", 100, false)) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
}

}  // namespace

// Formats one cell of the edited SLA's holidays. The out buffer must hold at least HV_CELL_SIZE
// bytes; some results are literals instead, so callers must use the returned pointer and not out.
const char* SLAHolidayCell(int32_t row, int32_t column, char* out, void* context)
{
    PanelModel* model = static_cast<PanelModel*>(context);
    const SLASchedExcRowNode* h = RowListAt(&model->slaEditor.holidays, row);
    if (!h) return "";
    const bool described = h->excludedesc.Length() > 0;
    const char* base = h->isutc ? "UTC time" : "Local time";
    switch (column) {
    // The first number is the inactive flag. A described holiday adds ";2", in step with the
    // second text line that column 0 writes for it, so an inactive holiday with a description
    // gives "1;2".
    case -1: snprintf(out, HV_CELL_SIZE, described ? "%d;2" : "%d", h->isnotactive ? 1 : 0); return out;
    case 0:
        // The month is used as an index below, so values outside 1 to 12 leave the cell empty.
        // Month 12 reads entry 11, "Dec".
        if (h->excludemonth < 1 || h->excludemonth > 12) return "";
        snprintf(out, HV_CELL_SIZE, described ? "%s %d\n" : "%s %d", kMonthShort[h->excludemonth - 1], h->excludeday);
        // The format above already ended the date with a line break, so the description lands on
        // the second line: "Dec 25", then its text.
        if (described) AppendCellText(out, h->excludedesc.CStr());
        return out;
    default:
        if (h->is24x7 == 1)
            snprintf(out, HV_CELL_SIZE, "All day (%s)", base);
        else
            snprintf(out, HV_CELL_SIZE, "%s to %s (%s)", SlaTimeText(h->excludeschedstart),
                     SlaTimeText(h->excludeschedend), base);
        return out;
    }
}

// Edits the weekly hours in slaEditor. Nothing is stored from here; that happens when
// DrawConfigureSLAWindow calls StoreSLAFromEditor.
void DrawSLASchedulePage(PanelModel* model)
{
    PanelTheme* theme = GetPanelTheme();
    SLAEditor* e = &model->slaEditor;
    DrawWrappedText("The time elapsed since a support request was received is used to determine if SLA contitions "
                    "are being violated. If a weekly support schedule is specified, only the time that falls inside "
                    "that schedule is considered to be valid elapsed time.",
                    theme, 650);
    // Both radio buttons share scheduleMode: 0 is around the clock and 1 is the weekly schedule.
    ThemedRadioButton("Around-the-clock (24/7)", &e->scheduleMode, 0);
    ThemedRadioButton("Scheduled time in ", &e->scheduleMode, 1);
    ImGui::SameLine();
    ListCombo("##utc_sel", 190, kTimeBases, 2, &e->timeBase);
    if (e->timeBase == 1) DrawOffsetText();
    ImGui::Spacing();

    const float left = ImGui::GetCursorPosX();
    // The heading and the day rows all use this one position, which keeps the hours aligned
    // whatever the width of the day's name.
    const float times = left + 100 * theme->scale;
    ImGui::PushFont(PanelFont(kFontBold16));
    DrawPanelText("Day");
    ImGui::SameLine(times);
    DrawPanelText("hours of Operation");
    ImGui::PopFont();
    // The combos stay enabled around the clock: their values are still stored.
    for (int d = 0; d < 7; d++) {
        ImGui::AlignTextToFramePadding();
        DrawPanelText(kDayNames[d]);
        ImGui::SameLine(times);
        for (int i = 0; i < 4; i++) {
            char id[24];
            // The id combines the day code and a slot from 1 to 4, as in "##time_sel_t1" for
            // Tuesday and "##time_sel_th1" for Thursday. The codes must stay distinct, or two
            // combos would share an id.
            snprintf(id, sizeof id, "##time_sel_%s%d", kDayCodes[d], i + 1);
            // The hours are one flat array with four entries per day: start, end, second start,
            // second end. Wednesday is d = 2, so its second start (i = 2) is entry 10.
            ListCombo(id, 100, SlaTimeTexts(), HV_SLA_TIME_COUNT, &e->hours[d * 4 + i]);
            // Leaving before SameLine lets the next day begin on a new line.
            if (i == 3) break;
            ImGui::SameLine();
            // The word between combos follows the slot just drawn: " to " after 0 and 2, inside an
            // interval, and " and " after 1, between the two intervals.
            if (i == 1) {
                ImGui::PushFont(PanelFont(kFontBold16));
                DrawPanelText(" and ");
                ImGui::PopFont();
            } else {
                DrawPanelText(" to ");
            }
            ImGui::SameLine();
        }
    }
}

// The list and its buttons share selectedHoliday, so it is brought into range before either of
// them is drawn.
void DrawSLAHolidaysPage(PanelModel* model)
{
    PanelTheme* theme = GetPanelTheme();
    SLAEditor* e = &model->slaEditor;
    DrawWrappedText("The elapsed time that falls within a scheduled holiday is ignored when determining if SLA "
                    "conditions are being violated.",
                    theme, 650);
    DrawPanelText("The following holidays will be excluded when determining SLA adherence:");
    static const char* const titles[2] = {"Day", "Hours Closed"};
    static const int32_t widths[1] = {140};
    const int32_t rows = RowListCount(&e->holidays);
    // A selection left over from a longer list is cleared; with three rows, a selection of 3
    // becomes -1.
    if (e->selectedHoliday >= rows) e->selectedHoliday = -1;
    const float top = ImGui::GetCursorPosY();
    DrawListView(2, "customfieldlist", rows, SLAHolidayCell, model, titles, widths, &e->selectedHoliday,
                 PanelFont(kFontBold16), 572, 200, 0, 1, 0, nullptr);
    ImGui::SetCursorPos(ImVec2(590 * theme->scale, top));
    DrawSLAHolidayButtons(model);
}

// Acts on the editor's own holiday rows, so disabling or deleting one here changes
// slaEditor.holidays and not the list of stored SLAs.
void DrawSLAHolidayButtons(PanelModel* model)
{
    SLAEditor* e = &model->slaEditor;
    ImGui::BeginGroup();
    if (Button("New ...##hday", 80, false)) {
        model->LoadHolidayIntoEditor(nullptr);
        ImGui::OpenPopup(kHolidayTitle);
    }
    // A null result disables Edit, the toggle and Delete together.
    SLASchedExcRowNode* selected = e->selectedHoliday >= 0 ? RowListAt(&e->holidays, e->selectedHoliday) : nullptr;
    if (Button("Edit ...##hday", 80, !selected)) {
        model->LoadHolidayIntoEditor(selected);
        ImGui::OpenPopup(kHolidayTitle);
    }
    // The caption names the action, not the state: a row whose isnotactive is 1 offers "Enable".
    // Without a selection there is nothing to toggle and a greyed "Disable" is shown.
    const char* toggle = !selected ? "Disable" : selected->isnotactive == 1 ? "Enable##hday" : "Disable##hday";
    if (Button(toggle, 80, !selected)) selected->isnotactive = selected->isnotactive == 1 ? 0 : 1;
    // Delete comes after the last use of selected, because it removes the row that pointer refers
    // to. Code added below must look the row up again.
    if (Button("Delete##hday", 80, !selected))
        e->selectedHoliday = DeleteOrderedNode(&e->holidays, e->selectedHoliday, HolidayOrder, RemoveHoliday);
    // Drawn in the same id scope as the OpenPopup calls above, which is how ImGui matches the
    // opened popup to this window.
    DrawHolidayWindow(model);
    ImGui::EndGroup();
}
