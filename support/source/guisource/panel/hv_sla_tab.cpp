// hv_sla_tab.cpp - the Service levels (SLA) tab of Support System Settings:
// the SLA list with New / Edit / Disable, the "Configure SLA" window with its
// tab row, and its first tab, the targets per priority.
#include <imgui.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "guisource/hv_list_view.h"
#include "guisource/hv_themed_modal.h"
#include "guisource/hv_themed_widgets.h"
#include "guisource/panel/hv_dialog_draw.h"
#include "guisource/panel/hv_panel_style.h"
#include "guisource/panel/hv_sla_pages.h"
#include "guisource/panel/hv_support_settings_tabs.h"
#include "guisource/panelcore/hv_cell_text.h"
#include "guisource/panelcore/hv_panel_model.h"

// Draws the SLA list with its buttons, and the window that leads through an SLA's conditions,
// schedule and holidays. DrawSLATab first refreshes a cache of row positions, which SLAListCell
// then uses to find the condition and schedule rows of each SLA. New and Edit load slaEditor and
// open the window; its pages change that editor, and StoreSLAFromEditor is called when Add or
// Update is pressed on the last tab. Two shared integers drive the tab row: the current tab counts
// from 0, the requested one from 1, so that 0 can mean no request.
int configureSlaCurrentTab = 0;
int configureSlaRequestedTab = 0;

namespace {

const char* const kConfigureTitle = "Configure SLA";
const char* const kTabNames[3] = {"SLA Conditions", "SLA Schedule", "SLA Holiday Schedule"};
const char* const kRowNames[HV_SLA_PRIORITY_COUNT] = {"Emergency", "Urgent", "High", "Medium", "Low"};
// Value and unit combo ids per priority row and target, as the scripts address them.
const char* const kValueIds[HV_SLA_PRIORITY_COUNT][4] = {
    {"##time_sel", "##time2_sel", "##time3_sel", "##time4_sel"},
    {"##timeu_sel", "##timeu2_sel", "##timeu3_sel", "##timeu4_sel"},
    {"##timeh_sel", "##timeh2_sel", "##timeh3_sel", "##timeh4_sel"},
    {"##timem_sel", "##timem2_sel", "##timem3_sel", "##timem4_sel"},
    {"##timel_sel", "##timel2_sel", "##timel3_sel", "##timel4_sel"}};
const char* const kUnitIds[HV_SLA_PRIORITY_COUNT][4] = {{"##mhd_sel", "##mhd2_sel", "##mhd3_sel", "##mhd4_sel"},
                                                        {"##mhdu_sel", "##mhdu2_sel", "##mhd3u_sel", "##mhdu4_sel"},
                                                        {"##mhdh_sel", "##mhdh2_sel", "##mhdh3_sel", "##mhdh4_sel"},
                                                        {"##mhdm_sel", "##mhdm2_sel", "##mhdm3_sel", "##mhdm4_sel"},
                                                        {"##mhdl_sel", "##mhdl2_sel", "##mhdl3_sel", "##mhdl4_sel"}};

// Where a listed SLA's rows are, so a cell reads them without walking the
// condition, schedule and holiday lists: positions in those lists (-1 none).
struct SlaRowPlaces {
    int32_t emergency;  // first condition row of priority 50
    int32_t low;        // first condition row of priority 10
    int32_t schedule;   // first schedule row
    int32_t holidays;   // number of holiday rows
};

// Indexed by row in slaLotList, one entry per SLA. It is valid only while PlacesHoldFor accepts
// the store, so test that before reading it.
std::vector<SlaRowPlaces> g_places;

// Rebuilds g_places with one pass over each list and a binary search per row, instead of one walk
// through the lists for each SLA.
void FindPlaces(SupportStore* s)
{
    const int32_t rows = RowListCount(&s->slaLotList);
    // The defaults mean no condition or schedule found yet and zero holidays counted, so an SLA
    // without related rows needs no further handling.
    g_places.assign((size_t)rows, SlaRowPlaces{-1, -1, -1, 0});
    // Positions of the SLAs by id; rows sharing an id share the first's places.
    std::vector<std::pair<uint32_t, int32_t>> ids;
    ids.reserve((size_t)rows);
    int32_t index = 0;
    // The index test keeps positions inside g_places, which was sized from the list's count, even
    // if the chain of nodes were longer.
    for (const SLALotRowNode* lot = s->slaLotList.first; lot && index < rows; lot = lot->next, index++)
        ids.emplace_back(lot->slalotid, index);
    // Pairs sort by id and then by position, so the first row of a shared id leads its group. Ids
    // 7, 3, 7 in rows 0, 1, 2 become (3,1), (7,0), (7,2).
    std::sort(ids.begin(), ids.end());
    auto place = [&](uint32_t id) -> SlaRowPlaces* {
        // Real positions start at 0, so searching with -1 lands on the first pair of that id.
        // Looking for 7 among (3,1), (7,0), (7,2) finds (7,0), which is row 0.
        auto it = std::lower_bound(ids.begin(), ids.end(), std::make_pair(id, (int32_t)-1));
        return it != ids.end() && it->first == id ? &g_places[(size_t)it->second] : nullptr;
    };
    int32_t position = 0;
    // The position counts rows of unknown SLAs too, because it is later used as an index into the
    // whole list. It advances in the loop header, so the continue below does not skip it.
    for (const SLACondRowNode* c = s->slaCondList.first; c; c = c->next, position++) {
        SlaRowPlaces* p = place(c->slalotid);
        if (!p) continue;
        // The test for a negative place keeps the first matching row, the same one that the
        // fallback walk in ConditionOf would find.
        if (c->priority == 50 && p->emergency < 0) p->emergency = position;
        if (c->priority == 10 && p->low < 0) p->low = position;
    }
    position = 0;
    for (const SLASchedRowNode* r = s->slaSchedList.first; r; r = r->next, position++) {
        SlaRowPlaces* p = place(r->slalotid);
        if (p && p->schedule < 0) p->schedule = position;
    }
    // Holidays are shown as a number only, so they are counted here and no position is kept.
    for (const SLASchedExcRowNode* h = s->slaSchedExcList.first; h; h = h->next) {
        SlaRowPlaces* p = place(h->slalotid);
        if (p) p->holidays++;
    }
    // Duplicated ids read the first row's places.
    for (size_t i = 1; i < ids.size(); i++)
        if (ids[i].first == ids[i - 1].first) g_places[(size_t)ids[i].second] = g_places[(size_t)ids[i - 1].second];
}

// The places hold for one store while its four lists keep their membership.
const SupportStore* g_placesStore = nullptr;
const void* g_signature[12];

// Fills out with the first node, last node and count of each of the four lists. The pointers serve
// as values to compare. A row edited in place leaves the signature unchanged, which is why
// RefreshPlaces also looks at the frame number.
void ListSignature(const SupportStore* s, const void* out[12])
{
    const void* now[12] = {
        s->slaLotList.first,      s->slaLotList.last,      (const void*)(intptr_t)s->slaLotList.count,
        s->slaCondList.first,     s->slaCondList.last,     (const void*)(intptr_t)s->slaCondList.count,
        s->slaSchedList.first,    s->slaSchedList.last,    (const void*)(intptr_t)s->slaSchedList.count,
        s->slaSchedExcList.first, s->slaSchedExcList.last, (const void*)(intptr_t)s->slaSchedExcList.count};
    memcpy(out, now, sizeof now);
}

// True when g_places was built for this store and the lists still have the same ends and counts.
// The size check also guarantees an entry for each counted row, which SLAListCell needs before it
// indexes by row.
bool PlacesHoldFor(const SupportStore* s)
{
    if (s != g_placesStore || g_places.size() != (size_t)s->slaLotList.count) return false;
    const void* now[12];
    ListSignature(s, now);
    return memcmp(now, g_signature, sizeof now) == 0;
}

// Found again when the page comes back into view (another page may have
// changed rows in place) or a list changed its membership; a cell checks the
// rows it is pointed at, so a place that no longer fits costs a walk only.
void RefreshPlaces(SupportStore* s)
{
    // The starting value cannot be the frame before the first call, so that call builds the
    // places.
    static int lastFrame = -10;
    const int frame = ImGui::GetFrameCount();
    // A gap in the frame numbers means the tab was not drawn in between. After frame 120, a call
    // in 121 keeps the places if the signature matches, while one in 130 rebuilds them regardless.
    if (frame != lastFrame + 1 || !PlacesHoldFor(s)) {
        FindPlaces(s);
        g_placesStore = s;
        ListSignature(s, g_signature);
    }
    lastFrame = frame;
}

// The condition row of the SLA and priority: the remembered one when it
// still matches, else the first one in the list.
const SLACondRow* ConditionOf(SupportStore* s, int32_t place, uint32_t id, int32_t priority)
{
    // The place may be -1 or out of date, so the row found there counts only if both its id and
    // its priority match.
    const SLACondRowNode* c = RowListAt(&s->slaCondList, place);
    if (c && c->slalotid == id && c->priority == priority) return c;
    // Also reached when the SLA has no such condition at all; the walk then ends in null, which
    // AppendResolution accepts.
    for (c = s->slaCondList.first; c; c = c->next)
        if (c->slalotid == id && c->priority == priority) return c;
    return nullptr;
}

// Appends the resolution target as a number and its unit. A missing condition adds nothing, so the
// list cell keeps its dash with that side blank.
void AppendResolution(char* out, const SLACondRow* c)
{
    if (!c) return;
    char part[48];
    snprintf(part, sizeof part, "%d %s", c->solvrespdispval, SlaUnitWord(c->solvrespdispunit));
    AppendCellText(out, part);
}

// Returns 0 while disabled, so the Edit and toggle branches in DrawSLAButtons run only with a
// selected row.
int Button(const char* label, float width, bool disabled, bool primary = false)
{
    PanelTheme* theme = GetPanelTheme();
    const ImVec2 size(width, 0);
    if (disabled) ImGui::BeginDisabled();
    int clicked = ThemedButton(label, &size, primary ? &theme->primaryButton : &theme->secondaryButton, theme);
    if (disabled) ImGui::EndDisabled();
    return disabled ? 0 : clicked;
}

// Draws the tab row, the page of the open tab and the Back, Next or Add, and Cancel buttons. The
// buttons do not switch tabs themselves: they set configureSlaRequestedTab, which the loop turns
// into a selection when the tab row is next drawn.
void DrawConfigureSLAWindow(PanelModel* model)
{
    PanelTheme* theme = GetPanelTheme();
    const ImVec2 size(690, 530);
    if (!BeginThemedModal(kConfigureTitle, ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoSavedSettings, &size, 0,
                          theme))
        return;
    if (ImGui::BeginTabBar("configure_sla")) {
        for (int i = 0; i < 3; i++) {
            // The current tab is white with a blue underline, as in the other tabbed dialogs.
            const bool current = configureSlaCurrentTab == i;
            if (current) {
                ImGui::PushStyleColor(ImGuiCol_TabActive, ImVec4(1, 1, 1, 1));
                ImGui::PushStyleColor(ImGuiCol_TabHovered, ImVec4(1, 1, 1, 1));
            }
            // Asks ImGui to bring the requested tab forward. Requests count from 1, so a request
            // of 2 selects i = 1, "SLA Schedule".
            ImGuiTabItemFlags flags = configureSlaRequestedTab == i + 1 ? ImGuiTabItemFlags_SetSelected : 0;
            const bool open = ImGui::BeginTabItem(kTabNames[i], nullptr, flags);
            if (current) {
                // The rectangle belongs to the last item submitted, so it must be read right after
                // BeginTabItem to describe the tab itself. The underline fills its bottom two
                // pixels.
                ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
                ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(a.x, b.y - 2), b,
                                                          ImGui::GetColorU32(ImVec4(0, 0.37f, 0.74f, 1)));
                // The colours are popped before the page is drawn and also when the tab is not
                // open, which keeps the style stack balanced on both paths.
                ImGui::PopStyleColor(2);
            }
            if (!open) continue;
            // Follows whichever tab ImGui reports open, whether the user clicked it or a button
            // requested it.
            configureSlaCurrentTab = i;
            // The request is cleared once its tab is really open, so it stays pending if ImGui
            // takes another frame to switch.
            if (configureSlaRequestedTab == i + 1) configureSlaRequestedTab = 0;
            switch (i) {
            case 0: DrawSLAConditionsPage(model); break;
            case 1: DrawSLASchedulePage(model); break;
            default: DrawSLAHolidaysPage(model); break;
            }
            ImGui::EndTabItem();
        }
        ImGui::EndTabBar();
    }
    PlaceDialogButtonRow(3, 100, theme);
    // The zero-based current tab, read as a one-based request, names the tab before it: from tab 2
    // the request is 2, which is index 1. On tab 0 it would mean no request, and the button is
    // disabled there.
    if (Button("<  Back##sla", 100, configureSlaCurrentTab == 0)) configureSlaRequestedTab = configureSlaCurrentTab;
    SameLineInButtonRow();
    // On the last tab the confirm button takes the place of Next, so an SLA is stored from there
    // only.
    if (configureSlaCurrentTab == 2) {
        if (Button(model->slaEditor.isNew ? "Add###finish_or_next_sla" : "Update###finish_or_next_sla", 100, false,
                   true)) {
            model->StoreSLAFromEditor();
            // Leaves a request for the first tab, so the window does not reopen on the last one.
            configureSlaRequestedTab = 1;
            ImGui::CloseCurrentPopup();
        }
    } else if (Button("Next  >##finish_or_next_sla", 100, false, true)) {
        // One step forward plus one for the one-based request: from tab 0 the request is 2, which
        // is index 1.
        configureSlaRequestedTab = configureSlaCurrentTab + 2;
    }
    SameLineInButtonRow();
    if (Button("Cancel##sla", 100, false)) {
        configureSlaRequestedTab = 1;
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

}  // namespace

// Builds one cell of the SLA list, using the remembered places when they hold and walking the
// lists otherwise, so it also works without a preceding RefreshPlaces. Callers must use the
// returned pointer, as several cells return a literal or the SLA's name and leave out untouched.
const char* SLAListCell(int32_t row, int32_t column, char* out, void* context)
{
    PanelModel* model = static_cast<PanelModel*>(context);
    SupportStore* s = &model->copy.lists;
    const SLALotRowNode* lot = RowListAt(&s->slaLotList, row);
    if (!lot) return "";
    // Here -1 holidays means not counted, which differs from the 0 that FindPlaces uses for an SLA
    // without holidays. The last column relies on that difference.
    const SlaRowPlaces none = {-1, -1, -1, -1};
    const SlaRowPlaces& p = PlacesHoldFor(s) ? g_places[(size_t)row] : none;
    switch (column) {
    case -1: return lot->isnotactive ? "1" : "0";
    case 0: return lot->name.CStr() ? lot->name.CStr() : "";
    case 1:
        // Column 1 appends without clearing out first, so the caller has to pass in an empty
        // string. The range runs from the Emergency target (priority 50) to the Low one (priority
        // 10).
        AppendResolution(out, ConditionOf(s, p.emergency, lot->slalotid, 50));
        AppendCellText(out, " - ");
        AppendResolution(out, ConditionOf(s, p.low, lot->slalotid, 10));
        return out;
    case 2: {
        const SLASchedRowNode* r = RowListAt(&s->slaSchedList, p.schedule);
        // A remembered schedule row is used only if its id still matches; otherwise the list is
        // searched for the first one that does.
        if (!r || r->slalotid != lot->slalotid)
            for (r = s->slaSchedList.first; r && r->slalotid != lot->slalotid;) r = r->next;
        if (!r) return "";
        // Around the clock takes precedence, so the time base is shown only for an SLA with
        // scheduled hours.
        return r->is24x7 ? "24/7" : r->isutc ? "UTC time" : "Local time";
    }
    default: {
        int32_t count = p.holidays;
        // A negative count comes from the none entry above and means the holidays must be counted
        // by walking the list.
        if (count < 0) {
            count = 0;
            for (const SLASchedExcRowNode* h = s->slaSchedExcList.first; h; h = h->next)
                if (h->slalotid == lot->slalotid) count++;
        }
        snprintf(out, HV_CELL_SIZE, "%d", count);
        return out;
    }
    }
}

void DrawSLATab(PanelModel* model)
{
    PanelTheme* theme = GetPanelTheme();
    SupportStore* s = &model->copy.lists;
    DrawWrappedText("A service level agreement or SLA formalizes the expected level of service in terms of "
                    "responsiveness to support requests. SLA conditions apply to a request according to its "
                    "priority level, and the required support time is either continuous (24 hours a day, 7 days a "
                    "week) or limited to custom support hours.",
                    theme, 570);
    // Must run before DrawListView, whose cells read g_places. Without it the cells would still be
    // right when the places no longer hold, but each would walk the lists.
    RefreshPlaces(s);
    static const char* const titles[4] = {"SLA Name", "Resolution Timeline", "Schedule", "Holidays"};
    static const int32_t widths[3] = {80, 150, 100};
    const int32_t rows = RowListCount(&s->slaLotList);
    // Clears a selection past the end of the list before the list and DrawSLAButtons use it.
    if (model->slaSelectedRow >= rows) model->slaSelectedRow = -1;
    const float top = ImGui::GetCursorPosY();
    DrawListView(4, "slalist", rows, SLAListCell, model, titles, widths, &model->slaSelectedRow, PanelFont(kFontBold16),
                 520, 340, 0, 1, 0, nullptr);
    static const char* const column[] = {"New ...", "Edit ...", "Enable##slalot", "Disable##slalot"};
    // Both toggle captions are passed although one is shown at a time, so the column's position
    // does not depend on the selected row's state.
    ImGui::SetCursorPos(ImVec2(ButtonColumnX(538 * theme->scale, 63, column, 4), top));
    DrawSLAButtons(model);
}

// Starts editing an SLA or toggles the selected one. A null argument to LoadSLAIntoEditor stands
// for a new SLA, and both New and Edit request tab 1 so that the window opens on the conditions.
void DrawSLAButtons(PanelModel* model)
{
    SupportStore* s = &model->copy.lists;
    ImGui::BeginGroup();
    if (Button("New ...", 63, false)) {
        model->LoadSLAIntoEditor(nullptr);
        configureSlaRequestedTab = 1;
        ImGui::OpenPopup(kConfigureTitle);
    }
    SLALotRowNode* selected = model->slaSelectedRow >= 0 ? RowListAt(&s->slaLotList, model->slaSelectedRow) : nullptr;
    if (Button("Edit ...", 63, !selected)) {
        model->LoadSLAIntoEditor(selected);
        configureSlaRequestedTab = 1;
        ImGui::OpenPopup(kConfigureTitle);
    }
    const char* toggle = !selected ? "Disable" : selected->isnotactive == 1 ? "Enable##slalot" : "Disable##slalot";
    // Flips the flag directly in the listed row without going through slaEditor. The row keeps its
    // place, so the list signature and the remembered places still hold.
    if (Button(toggle, 63, !selected)) selected->isnotactive = selected->isnotactive == 1 ? 0 : 1;
    // Drawn in the same id scope as the OpenPopup calls above, so that ImGui connects the opened
    // popup to this window.
    DrawConfigureSLAWindow(model);
    ImGui::EndGroup();
}

// Edits the name and the targets in slaEditor, laid out as one row per priority and four targets,
// each a value and a unit combo.
void DrawSLAConditionsPage(PanelModel* model)
{
    PanelTheme* theme = GetPanelTheme();
    SLAEditor* e = &model->slaEditor;
    DrawWrappedText("The expected service response for each priority level is defined by the time to first response "
                    "after a request is submitted, and the time to its complete resolution. The time allowed to "
                    "answer further customer interaction, and how often status updates are given until the request "
                    "is resolved, may also be set.",
                    theme, 650);
    ImGui::AlignTextToFramePadding();
    DrawPanelText("SLA Name: ");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(300 * theme->scale);
    ThemedTextInput("##sla_name", e->name, 200, 0, 0, 0, nullptr);
    ImGui::Spacing();

    const float left = ImGui::GetCursorPosX();
    const float firstColumn = 90 * theme->scale;
    // At most 146 units apart, closer when the last target's two lists would
    // otherwise end past the window's content region.
    float columnWidth = 146 * theme->scale;
    // Four columns have three gaps, and the last column still needs 55 + 3 + 85 = 143 units for
    // its two combos. At scale 1, with left at 8 and the region ending at 674, the room is (674 -
    // 8 - 90 - 143) / 3, about 144.3, which replaces the 146.
    const float room = (ImGui::GetContentRegionMax().x - left - firstColumn - (55 + 3 + 85) * theme->scale) / 3;
    if (room < columnWidth) columnWidth = room;
    static const char* const headers[5] = {"Priority\nLevel", "First\nResponse", "Resolution\nTime",
                                           "Subsequent\nResponses", "Update\nInterval"};
    ImGui::PushFont(PanelFont(kFontBold16));
    for (int i = 0; i < 5; i++) {
        // Heading 0 stands at the left edge above the priority names; headings 1 to 4 use the same
        // positions as targets 0 to 3 below.
        if (i > 0) ImGui::SameLine(left + firstColumn + (float)(i - 1) * columnWidth);
        DrawPanelText(headers[i]);
    }
    ImGui::PopFont();
    for (int p = 0; p < HV_SLA_PRIORITY_COUNT; p++) {
        ImGui::AlignTextToFramePadding();
        DrawPanelText(kRowNames[p]);
        for (int t = 0; t < 4; t++) {
            // Each priority takes eight entries, value and unit alternating. For Urgent (p = 1)
            // and the resolution time (t = 1) the value is entry 10 and the unit entry 11.
            int32_t* value = &e->targets[p * 8 + t * 2];
            int32_t* unit = value + 1;
            ImGui::SameLine(left + firstColumn + (float)t * columnWidth);
            ImGui::SetNextItemWidth(55 * theme->scale);
            // Guards only the preview lookup. An out-of-range value shows entry 0 but stays in the
            // editor until the user picks another.
            const int32_t v = *value >= 0 && *value < HV_SLA_VALUE_COUNT ? *value : 0;
            ThemedCombo(kValueIds[p][t], kSlaValueTexts[v], kSlaValueTexts, HV_SLA_VALUE_COUNT, value, 0, 0);
            ImGui::SameLine(0, 3 * theme->scale);
            ImGui::SetNextItemWidth(85 * theme->scale);
            // An out-of-range unit previews entry 2 rather than 0, and here too the stored index
            // is left as it is.
            const int32_t u = *unit >= 0 && *unit < HV_SLA_UNIT_COUNT ? *unit : 2;
            ThemedCombo(kUnitIds[p][t], kSlaUnitTexts[u], kSlaUnitTexts, HV_SLA_UNIT_COUNT, unit, 0, 0);
        }
    }
}
