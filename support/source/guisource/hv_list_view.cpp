// hv_list_view.cpp - the list view. Rows outside the visible part of the table
// are not drawn: runs of them become one or two empty table rows of the same
// total height, so long lists cost little and the row stripes keep their order.
#include "guisource/hv_list_view.h"

#include <imgui_internal.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "guisource/hv_ui_probe.h"
#include "guisource/hv_widget_state.h"

namespace {
const float kTooltipDelay = 0.15f;  // the short hover delay before a cut cell shows its whole text

// Per-row settings; lines is held between 1 and 1000 and decides the row height.
struct RowStyle {
    bool inactive;
    int lines;
};

// Asks the cell callback for column -1, which returns the row's style as text: "1;3" means
// inactive and three lines high, "0;0" is active with the count raised to 1. A null answer gives
// an active one-line row. It is called for every row in each frame, even rows that are not drawn,
// because their heights are needed.
RowStyle ReadRowStyle(ListViewCellFn cell, int32_t row, void* context)
{
    char out[391];
    out[0] = 0;
    const char* text = cell(row, -1, out, context);
    RowStyle style = {false, 1};
    if (!text) return style;
    style.inactive = text[0] == '1';
    // The first test keeps text[1] from being read beyond the end of an empty string.
    if (text[0] && text[1] == ';') {
        long lines = strtol(text + 2, nullptr, 10);
        style.lines = lines < 1 ? 1 : (lines > 1000 ? 1000 : (int)lines);
    }
    return style;
}

// Hover timing of cut cells, kept in the list's own window storage.
struct HoverKeys {
    // Storage keys for the cell being timed, the time its hover began and the last frame it was
    // hovered.
    ImGuiID cell, since, frame;
};

// The clock restarts when another cell is hovered or when at least one frame passed without a
// hover. A hover that began at 10.00 s first returns true at 10.15 s.
bool HoveredLongEnough(ImGuiStorage* store, const HoverKeys& keys, int cellKey)
{
    ImGuiContext& g = *GImGui;
    const int frame = ImGui::GetFrameCount();
    const int lastFrame = store->GetInt(keys.frame, -10);
    if (store->GetInt(keys.cell, -1) != cellKey || (lastFrame != frame - 1 && lastFrame != frame)) {
        store->SetInt(keys.cell, cellKey);
        store->SetFloat(keys.since, (float)g.Time);
    }
    store->SetInt(keys.frame, frame);
    // The small tolerance absorbs float rounding of the times, which could otherwise delay the
    // tooltip by a frame.
    return (float)g.Time - store->GetFloat(keys.since) >= kTooltipDelay - 1e-4f;
}

// Values shared by all cells of one DrawListView call. hoverStore points into the child window, so
// the hover timing survives from frame to frame; probe may be null.
struct CellContext {
    ListViewCellFn cell;
    void* context;
    int32_t columns;
    ImGuiStorage* hoverStore;
    HoverKeys hoverKeys;
    UiProbe* probe;
    const char* id;
};

// Width of text rounded up to a whole pixel, as the cut compares it.
float TextWidth(const char* begin, const char* end)
{
    return ceilf(ImGui::CalcTextSize(begin, end).x);
}

// Fetches the text, draws it line by line and shortens each line that is wider than the column.
// The callback may write into out or return a pointer of its own.
void DrawCellText(const CellContext& cc, int32_t row, int32_t column)
{
    char out[391];
    out[0] = 0;
    const char* text = cc.cell(row, column, out, cc.context);
    if (!text) text = "";
    const float avail = ImGui::GetContentRegionAvail().x;
    const float ellipsis = ceilf(ImGui::CalcTextSize("...").x);
    const bool several = strchr(text, '\n') != nullptr;
    // The group makes several lines count as one item for the rectangle and the hover test below.
    // Without item spacing, n lines take n font heights, as the row height assumes.
    if (several) {
        ImGui::BeginGroup();
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
    }
    bool cut = false;
    static thread_local std::string shown;  // one buffer for the cut lines, reused
    std::string* probeText = nullptr;
    // Collects what is really drawn, cuts included, and only when a probe is attached.
    std::string drawn;
    if (cc.probe) probeText = &drawn;
    const char* line = text;
    for (;;) {
        const char* end = strchr(line, '\n');
        if (!end) end = line + strlen(line);
        const size_t length = (size_t)(end - line);
        if (TextWidth(line, end) > avail) {
            // Binary search for the longest prefix that leaves room for the dots. Rounding mid up
            // guarantees progress when hi is lo + 1. With 8 bytes of which 5 fit, mid is 4 (fits),
            // 6 (too wide), then 5 (fits), ending at 5. If nothing fits, lo stays 0 and just the
            // dots are drawn.
            size_t lo = 0, hi = length;
            while (lo < hi) {
                const size_t mid = (lo + hi + 1) / 2;
                if (TextWidth(line, line + mid) <= avail - ellipsis)
                    lo = mid;
                else
                    hi = mid - 1;
            }
            // Never cut inside a UTF-8 character.
            while (lo > 0 && ((unsigned char)line[lo] & 0xC0) == 0x80) lo--;
            shown.assign(line, lo);
            shown += "...";
            ImGui::TextUnformatted(shown.data(), shown.data() + shown.size());
            if (probeText) probeText->append(shown);
            cut = true;
        } else {
            ImGui::TextUnformatted(line, end);
            if (probeText) probeText->append(line, length);
        }
        if (!*end) break;
        if (probeText) probeText->push_back('\n');
        line = end + 1;
    }
    if (several) {
        ImGui::PopStyleVar();
        ImGui::EndGroup();
    }
    ImGuiContext& g = *GImGui;
    if (cc.probe) {
        // Cells are named after the list, row and column: row 4, column 2 of a list "files" is
        // "files/4,2".
        const std::string name = std::string(cc.id) + "/" + std::to_string(row) + "," + std::to_string(column);
        UiProbeItem* item =
            ReportProbeItem(cc.probe, "cell", name.c_str(), g.LastItemData.Rect.Min, g.LastItemData.Rect.Max);
        item->label = drawn;
        item->value = drawn;
        // Differs from label and value when a line was cut, so a reader of the probe can tell the
        // shown text from the full one.
        item->wholeText = text;
        item->textLength = (int)strlen(text);
    }
    // The hover test comes first, so the timer is touched only while the cell is hovered; the
    // missing frames are what reset it. The cell key is unique within the list: with 3 columns,
    // row 2 and column 1 give 7.
    if (cut && ImGui::IsItemHovered() && HoveredLongEnough(cc.hoverStore, cc.hoverKeys, row * cc.columns + column)) {
        ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 5);
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(8, 6));
        ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1);
        ImGui::PushStyleColor(ImGuiCol_PopupBg, ImVec4(1, 1, 1, 0.9f));
        ImGui::PushStyleColor(ImGuiCol_Border, ImVec4(0, 0, 0, 0.1f));
        ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(0.125f, 0.125f, 0.125f, 1));
        ImGui::BeginTooltip();
        ImGui::TextUnformatted(text);
        ImGui::EndTooltip();
        ImGui::PopStyleColor(3);
        ImGui::PopStyleVar(3);
    }
}

// The flags set by ReportProbeItem are only narrowed here: a row is visible or enabled only if
// both sides agree.
void ReportRow(UiProbe* probe, const char* id, int32_t row, ImVec2 min, ImVec2 max, bool selected, bool visible,
               bool inactive)
{
    const std::string name = std::string(id) + "/" + std::to_string(row);
    UiProbeItem* item = ReportProbeItem(probe, "row", name.c_str(), min, max);
    item->selected = selected;
    item->visible = item->visible && visible;
    item->enabled = item->enabled && !inactive;
}

// Adds count skipped rows of total height as one empty row, or two when count
// is even, so the alternating row colours stay with their rows.
void AddSkippedRows(int count, float height)
{
    // The table colours rows by counting them, so only the parity has to match. With rows 0 to 3
    // skipped, two empty rows are added and row 4 comes third, with the same shade as row 0. The
    // second half is computed by subtraction so that both add up to the full height.
    if (count <= 0) return;
    if (count % 2) {
        ImGui::TableNextRow(ImGuiTableRowFlags_None, height);
    } else {
        ImGui::TableNextRow(ImGuiTableRowFlags_None, height / 2);
        ImGui::TableNextRow(ImGuiTableRowFlags_None, height - height / 2);
    }
}
}  // namespace

// Loads the state kept under id, merges in the caller's selection, applies focus and arrow keys,
// draws the rows and stores the result. Since the keys are handled before the rows, a moved
// selection is highlighted in the same frame. selection may be null; the list then relies on its
// own remembered row.
void DrawListView(int32_t columns, const char* id, int32_t rows, ListViewCellFn cell, void* context,
                  const char* const* titles, const int32_t* widths, int32_t* selection, ImFont* headerFont, float width,
                  float height, int noSelect, int columnLines, int disabled, ImFont* rowFont)
{
    ImGuiContext& g = *GImGui;
    NamedWidgetState* state = FindNamedWidgetState(id);
    bool focused = state->focused;
    bool noSelection = state->noSelection;
    int32_t selected = state->selectedRow;
    if (rows < 0) rows = 0;
    // The caller's value wins only if it differs from the remembered row and is in range. With 5
    // rows, -1 to 4 are accepted; a 7 is ignored and overwritten at the end with the row in use.
    if (selection && *selection != selected && *selection >= -1 && *selection <= rows - 1) {
        selected = *selection;
        noSelection = selected == -1;
    }
    if (width <= 0) width = ImGui::GetContentRegionAvail().x;

    ImGuiStyle& style = ImGui::GetStyle();
    ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 4);
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(12, 8));
    // style is a reference, so from here on style.ItemSpacing.y reads 16 in the scroll
    // calculations below.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(style.ItemSpacing.x, 2 * 8));
    // This colour is overwritten in place, not pushed, so it has to be restored by hand at the
    // end. An early return in between would leave it changed for the whole interface.
    const ImVec4 headerHovered = style.Colors[ImGuiCol_HeaderHovered];
    style.Colors[ImGuiCol_HeaderHovered] = ImVec4(0.98f, 0.98f, 0.98f, 1);
    ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(1, 1, 1, 1));
    ImGui::PushStyleColor(ImGuiCol_TableHeaderBg, ImVec4(0.98f, 0.98f, 0.98f, 1));
    ImGui::PushStyleColor(ImGuiCol_TableBorderStrong, ImVec4(0.93f, 0.93f, 0.93f, 1));
    ImGui::PushStyleColor(ImGuiCol_TableBorderLight, ImVec4(0.93f, 0.93f, 0.93f, 1));
    ImGui::PushStyleColor(ImGuiCol_HeaderActive, ImVec4(0.98f, 0.98f, 0.98f, 1));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));

    ImGui::BeginChild(id, ImVec2(width, height), true, ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoBackground);
    ImGuiWindow* child = g.CurrentWindow;
    // A click outside the list is tested first: the library moves its focus
    // only at the end of the click's frame, so testing the focused window
    // first would keep the arrow keys with a list the user has just left.
    const bool clickedAway =
        (!ImGui::IsWindowHovered(ImGuiHoveredFlags_ChildWindows) || (g.ActiveId != 0 && g.ActiveId != child->MoveId)) &&
        ImGui::IsMouseClicked(ImGuiMouseButton_Left);
    // If neither branch applies, the remembered focus stays as it was.
    if (clickedAway)
        focused = false;
    else if (g.NavWindow && (g.NavWindow == child || ImGui::IsWindowChildOf(g.NavWindow, child, false)))
        focused = true;

    // Down goes from no selection to row 0 and stops at the last row. Up from row 0 clears the
    // selection, stored as -1 with noSelection set. Holding a key repeats the step.
    if (focused && rows > 0) {
        if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_DownArrow), true)) {
            if (noSelection) {
                noSelection = false;
                selected = 0;
            } else if (selected < rows - 1) {
                selected++;
            }
        }
        if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_UpArrow), true)) {
            if (selected == 0) {
                selected = -1;
                noSelection = true;
            } else if (selected > 0) {
                selected--;
            }
        }
    }

    ImGui::SetCursorPos(ImVec2(ImGui::GetCursorPosX() + 1, ImGui::GetCursorPosY() + 1));
    if (disabled) {
        ImGui::PushStyleVar(ImGuiStyleVar_Alpha, 0.8f);
        ImGui::BeginDisabled();
    }
    ImGuiTableFlags flags = ImGuiTableFlags_ScrollY | ImGuiTableFlags_PadOuterX | ImGuiTableFlags_SizingStretchProp |
                            ImGuiTableFlags_BordersOuterV | ImGuiTableFlags_BordersInnerV |
                            ImGuiTableFlags_BordersOuterH | ImGuiTableFlags_RowBg;
    // Without column lines the body shows horizontal lines between rows, and the vertical ones
    // remain in the header only.
    if (!columnLines) flags |= ImGuiTableFlags_BordersInnerH | ImGuiTableFlags_NoBordersInBody;
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    const std::string tableId = std::string("##listview_") + id;
    // The library asserts on a column count outside 1..64; such a list draws empty.
    const bool columnsValid = columns >= 1 && columns <= IMGUI_TABLE_MAX_COLUMNS;
    if (columnsValid && ImGui::BeginTable(tableId.c_str(), columns, flags, ImVec2(avail.x - 1, avail.y - 1))) {
        if (titles) {
            // Keeps the header row in place while the rows scroll; it has to be set before the
            // first row is submitted.
            ImGui::TableSetupScrollFreeze(0, 1);
            for (int32_t c = 0; c < columns; c++) {
                // The last column takes the remaining space and its width is not read, so widths
                // needs only columns - 1 entries. Without titles no column is set up and widths
                // has no effect.
                if (c < columns - 1)
                    ImGui::TableSetupColumn(titles[c], ImGuiTableColumnFlags_WidthFixed, widths ? (float)widths[c] : 0);
                else
                    ImGui::TableSetupColumn(titles[c], ImGuiTableColumnFlags_WidthStretch);
            }
            if (headerFont) ImGui::PushFont(headerFont);
            ImGui::TableHeadersRow();
            if (headerFont) ImGui::PopFont();
        }
        ImGuiTable* table = g.CurrentTable;
        // A table with vertical scrolling opens its own window, so this is the scrolling one,
        // while child is the window around it.
        ImGuiWindow* inner = g.CurrentWindow;
        UiProbe* probe = AttachedUiProbe();
        CellContext cc = {cell, context, columns, &child->StateStorage, {}, probe, id};
        // The ids are made from the outer window, whose storage holds the values, so keys and
        // storage belong together.
        cc.hoverKeys = {child->GetID("##hover.cell"), child->GetID("##hover.since"), child->GetID("##hover.frame")};
        const float clipTop = table->InnerClipRect.Min.y;
        const float clipBottom = table->InnerClipRect.Max.y;

        int skipped = 0;  // rows not drawn, waiting to be added as one
        float skippedHeight = 0;
        float nextY = 0;  // predicted top of the next row on screen
        // False until a row has been drawn, so row 0 is drawn wherever the list is scrolled; its
        // real position is the base for predicting the others.
        bool haveY = false;
        for (int32_t row = 0; row < rows; row++) {
            const RowStyle rs = ReadRowStyle(cell, row, context);
            const float fontSize = rowFont ? rowFont->FontSize : ImGui::GetFontSize();
            // Must match what the row really takes up: two lines of a 16-pixel font with padding 8
            // give 48.
            const float rowHeight = rs.lines * fontSize + 2 * table->CellPaddingY;
            // A row is skipped only when it lies wholly below or wholly above the clip area, so
            // partly visible rows are still drawn.
            const bool offScreen = haveY && (nextY > clipBottom || nextY + rowHeight < clipTop);
            const bool isSelected = row == selected;
            if (offScreen) {
                if (selection && isSelected) {
                    // Keep the selected row in view even while it is not drawn.
                    const float top = nextY - inner->Pos.y + inner->Scroll.y;
                    const float header =
                        titles ? 2 * table->CellPaddingY + ImGui::GetFontSize() + style.ItemSpacing.y : 0;
                    const float h = ImGui::GetFontSize() + style.ItemSpacing.y;
                    if (header + inner->Scroll.y > top)
                        ImGui::SetScrollY(top - header);
                    else if (top + h > inner->Size.y + inner->Scroll.y)
                        ImGui::SetScrollY(top + h - inner->Size.y);
                }
                // Skipped rows are still reported, at their predicted place and marked as not
                // visible.
                if (probe) {
                    const ImVec2 min(table->WorkRect.Min.x, nextY);
                    ReportRow(probe, id, row, min, ImVec2(table->WorkRect.Max.x, nextY + rowHeight), isSelected, false,
                              rs.inactive);
                }
                skipped++;
                skippedHeight += rowHeight;
                nextY += rowHeight;
                continue;
            }
            // The gap is filled before the row starts; otherwise this row would land where the
            // first skipped one belongs.
            AddSkippedRows(skipped, skippedHeight);
            skipped = 0;
            skippedHeight = 0;
            ImGui::TableNextRow(ImGuiTableRowFlags_None, rowHeight);
            if (rowFont) ImGui::PushFont(rowFont);
            const float fontNow = ImGui::GetFontSize();
            // The table's real position replaces the prediction at each drawn row, so rounding
            // differences do not build up.
            const float y0 = table->RowPosY1;
            nextY = y0 + rowHeight;
            haveY = true;
            // Repeated in every frame, so a list with a selection pointer keeps returning to its
            // selected row, while one without a pointer scrolls freely.
            if (selection && isSelected) {
                const float top = y0 - inner->Pos.y + inner->Scroll.y;
                const float header = titles ? 2 * table->CellPaddingY + fontNow + style.ItemSpacing.y : 0;
                const float h = fontNow + style.ItemSpacing.y;
                if (header + inner->Scroll.y > top)
                    ImGui::SetScrollY(top - header);
                else if (top + h > inner->Size.y + inner->Scroll.y)
                    ImGui::SetScrollY(top + h - inner->Size.y);
            }
            // Two style variables are pushed here and popped together after the last cell.
            if (rs.inactive) {
                ImGui::PushStyleVar(ImGuiStyleVar_Alpha, 0.4f);
                ImGui::PushStyleVar(ImGuiStyleVar_SelectableTextAlign, ImVec2(0, 0.5f));
            }
            bool rowSelected = isSelected;
            // False for a clipped or hidden column, whose text is then neither requested nor
            // drawn.
            if (ImGui::TableSetColumnIndex(0)) {
                // Makes the fixed "##selectable" label unique for each row.
                ImGui::PushID(row);
                const ImVec4 shade = isSelected ? ImVec4(0.98f, 0.98f, 0.98f, 1) : ImVec4(0.95f, 0.95f, 0.95f, 1);
                ImGui::PushStyleColor(ImGuiCol_Header, shade);
                ImGui::PushStyleColor(ImGuiCol_HeaderHovered, shade);
                // The selectable moves the cursor; restoring it later puts the cell text on top of
                // the selectable.
                const ImVec2 cursor = ImGui::GetCursorScreenPos();
                const float x0 = ImMax(table->Columns[0].MinX, table->WorkRect.Min.x);
                if (!noSelect) {
                    // Height 0 means one text line, so only taller rows pass an explicit height.
                    const ImVec2 size(0, rs.lines > 1 ? rs.lines * fontNow : 0);
                    if (ImGui::Selectable("##selectable", isSelected,
                                          ImGuiSelectableFlags_SpanAllColumns | ImGuiSelectableFlags_AllowItemOverlap,
                                          size)) {
                        // All copies of the selection change at once, so the clicked row gets its
                        // marker in this frame and the list takes the arrow keys from the next
                        // one.
                        selected = row;
                        if (selection) *selection = row;
                        focused = true;
                        noSelection = false;
                        rowSelected = true;
                    }
                    // A marker 3 pixels wide at the left edge. With font size 16 it runs from y0 +
                    // 3 to y0 + 29 in a 32-pixel row, and to y0 + 45 in a two-line row of 48.
                    if (rowSelected)
                        ImGui::GetWindowDrawList()->AddRectFilled(
                            ImVec2(x0 + 5, y0 + 3), ImVec2(x0 + 8, y0 + 2 * fontNow + (rs.lines - 1) * fontNow - 3),
                            ImGui::GetColorU32(ImVec4(0, 0.47f, 0.84f, 1)));
                }
                if (probe)
                    ReportRow(probe, id, row, ImVec2(x0, y0), ImVec2(table->WorkRect.Max.x, y0 + rowHeight),
                              rowSelected, true, rs.inactive);
                ImGui::SetCursorScreenPos(cursor);
                DrawCellText(cc, row, 0);
                ImGui::PopStyleColor(2);
                ImGui::PopID();
            }
            for (int32_t c = 1; c < columns; c++)
                if (ImGui::TableSetColumnIndex(c)) DrawCellText(cc, row, c);
            if (rs.inactive) ImGui::PopStyleVar(2);
            if (rowFont) ImGui::PopFont();
        }
        // Adds the rows skipped after the last drawn one, so the scroll range covers the whole
        // list.
        AddSkippedRows(skipped, skippedHeight);
        ImGui::EndTable();
    }
    if (disabled) {
        ImGui::EndDisabled();
        ImGui::PopStyleVar();
    }
    ImGui::EndChild();
    // The counts match the pushes before BeginChild: four variables, including the window padding,
    // and five colours. The alpha of a disabled list was popped separately above.
    ImGui::PopStyleVar(4);
    ImGui::PopStyleColor(5);
    style.Colors[ImGuiCol_HeaderHovered] = headerHovered;

    // Hands key and click changes back to the caller and replaces a value that was out of range.
    if (selection) *selection = selected;
    state->focused = focused;
    state->noSelection = noSelection;
    state->selectedRow = selected;
}
