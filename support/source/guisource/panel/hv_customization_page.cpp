// hv_customization_page.cpp - the Customization tab of Support System
// Settings: the branding cards, the three small editor windows (texts, portal
// look and logo, agent colours), the HTML editor over the blocks and the full
// page template, the custom web files folder, and the two Save checks.
#include <imgui.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "guisource/hv_themed_modal.h"
#include "guisource/hv_themed_widgets.h"
#include "guisource/panel/hv_dialog_draw.h"
#include "guisource/panel/hv_integration_widgets.h"
#include "guisource/panel/hv_support_settings_tabs.h"
#include "guisource/panel/hv_text_editor_box.h"
#include "guisource/panelcore/hv_file_pickers.h"
#include "guisource/panelcore/hv_panel_model.h"

namespace {

// These titles are also popup identifiers: OpenPopup and BeginWindow must get the same constant,
// or the window never appears.
const char* const kTextTitle = "Organization and Text";
const char* const kLookTitle = "Portal Appearance";
const char* const kAgentTitle = "Agent Workspace Colors";
const char* const kHtmlTitle = "Custom Page HTML";
// Red marks errors that block Update, amber marks warnings and notices, green marks a check
// without findings.
const ImVec4 kRed(190 / 255.f, 40 / 255.f, 40 / 255.f, 1);
const ImVec4 kAmber(176 / 255.f, 108 / 255.f, 0, 1);
const ImVec4 kGreen(16 / 255.f, 124 / 255.f, 16 / 255.f, 1);
// NoInputs leaves the colour square and its label without number boxes, which keeps each colour on
// one short row.
const ImGuiColorEditFlags kColourFlags = ImGuiColorEditFlags_NoAlpha | ImGuiColorEditFlags_NoInputs;
// Shown in two tooltips, the HTML editor's help and the web files card, so one text serves both.
const char* const kWebFilesReference =
    "Reference a file as /custom/<name>. Allowed: css js png jpg jpeg gif webp svg ico woff2 woff ttf otf eot; up to "
    "16 MB; English letters A-Z and a-z, digits, dot, dash, underscore; no subfolders. Change ?v= when you replace a "
    "file.";

// The colour is popped right after the text, so nothing drawn later takes it on.
void ColouredText(const ImVec4& colour, const char* text, float width)
{
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    DrawWrappedText(text, GetPanelTheme(), width);
    ImGui::PopStyleColor();
}

// Takes the width unscaled, like the fixed widths used throughout this page, and returns nonzero
// when pressed.
int Button(const char* label, float width, bool primary)
{
    PanelTheme* theme = GetPanelTheme();
    const ImVec2 size(width, 0);
    return ThemedButton(label, &size, primary ? &theme->primaryButton : &theme->secondaryButton, theme);
}

int Checkbox(const char* label, bool* value)
{
    return ThemedCheckbox(label, value);
}

void Tooltip(const char* first, const char* second, const char* third)
{
    // The width follows the font in pixels, while DrawWrappedText is given unscaled widths
    // elsewhere, so it is divided by the scale below. A 20 pixel font at scale 1.25 gives 680 /
    // 1.25 = 544. Null and empty texts are left out.
    const float width = 34 * ImGui::GetFontSize();
    ImGui::BeginTooltip();
    const char* texts[3] = {first, second, third};
    for (const char* text : texts)
        if (text && *text) DrawWrappedText(text, GetPanelTheme(), width / GetPanelTheme()->scale);
    ImGui::EndTooltip();
}

// Shortest cut from the left ("..." and the tail) that fits room.
std::string ShortenFromLeft(const char* text, float room)
{
    // Text that fits comes back unchanged, which DrawWebFilesCard uses to tell whether the path
    // was shortened.
    if (ImGui::CalcTextSize(text).x <= room) return text;
    const int length = (int)strlen(text);
    int low = 1, high = length;  // the tail starting at high always fits
    // Halves the range to the smallest cut whose "..." plus tail fits. With equal letter widths
    // and room for 12 characters, "/srv/portal/custom" (18) tries cuts 9, 5, 7 and 8, and ends at
    // 9: "...al/custom".
    while (low < high) {
        const int middle = (low + high) / 2;
        std::string candidate = std::string("...") + (text + middle);
        if (ImGui::CalcTextSize(candidate.c_str()).x <= room)
            high = middle;
        else
            low = middle + 1;
    }
    while (high < length && ((unsigned char)text[high] & 0xC0) == 0x80) high++;
    // The loop before this has moved high past UTF-8 continuation bytes, so the tail starts on a
    // whole character. That only shortens the tail, so it still fits.
    return std::string("...") + (text + high);
}

// Shared by the text, look and agent windows. Their inputs edit the branding in place, so Update
// only drops the snapshot taken when the window was opened, while Cancel copies that snapshot
// back.
void DrawBrandEditorButtons(PanelModel* model)
{
    PlaceDialogButtonRow(2, 110, GetPanelTheme());
    if (Button("Update##brand_editor", 110, true)) {
        // Nothing is stored here. The edits stay in the editor's state until the support settings
        // are saved.
        DropBrandingSnapshot(&model->branding);
        ImGui::CloseCurrentPopup();
    }
    SameLineInButtonRow();
    if (Button("Cancel##brand_editor", 110, false)) {
        // Must come from a snapshot taken before the window opened; DrawCustomizationPage takes
        // one before each OpenPopup.
        RestoreBrandingSnapshot(&model->branding);
        ImGui::CloseCurrentPopup();
    }
}

// When this returns false the caller must return without EndPopup, as ImGui requires.
bool BeginWindow(const char* title, float width, float height)
{
    const ImVec2 size(width, height);
    return BeginThemedModal(title, ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoSavedSettings, &size, 0,
                            GetPanelTheme()) != 0;
}

void DrawTextWindow(PanelModel* model)
{
    if (!BeginWindow(kTextTitle, 620, 450)) return;
    // A reference, not a copy: each key press changes the live branding state, which is why Cancel
    // needs the snapshot.
    BrandingLook& look = model->branding.look;
    DrawWrappedText("Set the name and text your customers and agents see. Use Save in Support System Settings to apply "
                    "your updates.",
                    GetPanelTheme(), 580);
    // sizeof is the input's limit, so these members must stay arrays; a pointer there would give
    // the size of the pointer.
    DrawLabelledTextRow("Organization name", "##brand_orgname", look.orgName, sizeof look.orgName,
                        "Portal titles, workspace brand and email sender name.");
    DrawLabelledTextRow("Tagline", "##brand_tagline", look.tagline, sizeof look.tagline,
                        "Small line beneath the portal brand name.");
    DrawLabelledTextRow("Footer text", "##brand_footer", look.footerText, sizeof look.footerText,
                        "Leave blank to use (c) <organization name>.");
    DrawLabelledTextRow("Contact line", "##brand_contact", look.contactLine, sizeof look.contactLine,
                        "The need-to-talk-to-someone line in the portal footer.");
    DrawBrandEditorButtons(model);
    ImGui::EndPopup();
}

// Cancelling the picker keeps the current logo.
void ChooseLogo(PanelModel* model)
{
    // The type check ignores case; the picker's patterns do not, so both cases are listed.
    std::vector<FileFilterPair> filters = {
        MakeFileFilter("Image files (*.png;*.jpg;*.jpeg;*.gif)", "*.png;*.jpg;*.jpeg;*.gif;*.PNG;*.JPG;*.JPEG;*.GIF")};
    char path[HV_PICKED_PATH_SIZE];
    if (!ChooseFile(model->copy.mainWindow, "Choose logo image", "", filters, path)) return;
    LoadLogoFromFile(&model->branding, path);
}

void DrawLookWindow(PanelModel* model)
{
    if (!BeginWindow(kLookTitle, 620, 530)) return;
    BrandingEditor& b = model->branding;
    DrawWrappedText("Choose a portal theme and a logo for the portal and agent workspace. Save the support settings, "
                    "then open the portal to preview the result.",
                    GetPanelTheme(), 580);
    DrawPanelText("Portal color theme");
    ImGui::SameLine(170);
    ImGui::SetNextItemWidth(300);
    // Writes the new index straight into the look, so the test for Custom below already sees it in
    // this frame.
    ThemedCombo("##brand_theme", BrandThemeName(b.look.themeIndex), kBrandThemeNames, HV_BRAND_THEME_COUNT,
                &b.look.themeIndex, 0, 0);
    DrawHintText("Choose Custom to set these colors. Hovers, borders and tints are derived automatically.");
    // Position 7 has to stay the Custom entry of kBrandThemeNames; reordering that list means
    // changing this number.
    const bool custom = b.look.themeIndex == 7;
    // custom is computed once, so BeginDisabled and EndDisabled stay paired. The colours remain
    // visible but cannot be changed under another theme.
    if (!custom) ImGui::BeginDisabled();
    ImGui::ColorEdit3("Primary (buttons, links, header)##brand_tprimary", b.look.themePrimary, kColourFlags);
    ImGui::ColorEdit3("Accent (highlights)##brand_taccent", b.look.themeAccent, kColourFlags);
    ImGui::ColorEdit3("Page background##brand_tbg", b.look.themeBackground, kColourFlags);
    ImGui::ColorEdit3("Header band##brand_tband", b.look.themeBand, kColourFlags);
    if (!custom) ImGui::EndDisabled();
    ImGui::Spacing();
    DrawPanelText("Logo");
    DrawHintText("PNG, JPG or GIF, up to 512 KB. Shown in the portal header and agent workspace.");
    if (Button("Choose logo image ...", 180, false)) ChooseLogo(model);
    // The Remove button exists only while logo data is held, the same test that makes the card say
    // "Custom" or "Stock".
    if (b.logoData.Length() > 0) {
        ImGui::SameLine();
        if (Button("Remove logo", 120, false)) RemoveLogo(&b);
    }
    if (b.look.logoStatus[0]) DrawHintText(b.look.logoStatus);
    ImGui::Spacing();
    Checkbox("Show the breadcrumb trail (Home > Knowledge base > ...)", &b.look.showBreadcrumb);
    DrawHintText("When hidden, the request form and articles get a Back button instead.");
    DrawBrandEditorButtons(model);
    ImGui::EndPopup();
}

// One row with a switch and a colour. The colour value is kept while the switch is off, so turning
// it on again brings back the earlier choice.
void DrawOverrideRow(const char* label, bool* set, const char* colourId, float* colour, const char* hint)
{
    Checkbox(label, set);
    ImGui::SameLine(540);
    // Tested after the checkbox, so a click takes effect in this frame. Nothing between the two
    // tests changes *set, which keeps the disabled pair balanced.
    if (!*set) ImGui::BeginDisabled();
    ImGui::ColorEdit3(colourId, colour, kColourFlags);
    if (!*set) ImGui::EndDisabled();
    DrawHintText(hint);
}

void DrawAgentWindow(PanelModel* model)
{
    if (!BeginWindow(kAgentTitle, 620, 320)) return;
    // The agent colours share the look with the portal theme but have their own members, so
    // neither window overwrites the other's colours.
    BrandingLook& look = model->branding.look;
    DrawWrappedText("Override the agent workspace colors, or keep its defaults. These settings are separate from the "
                    "support portal theme.",
                    GetPanelTheme(), 580);
    DrawOverrideRow("Override the accent color", &look.agentPrimarySet, "##brand_primary", look.agentPrimary,
                    "Used for buttons, links and highlights in the agent workspace.");
    DrawOverrideRow("Override the navigation-bar color", &look.agentNavSet, "##brand_nav", look.agentNav,
                    "Used for the navigation bar behind the workspace menu.");
    DrawBrandEditorButtons(model);
    ImGui::EndPopup();
}

// Takes its own undo copies of the three blocks, the page and the mode instead of using the
// branding snapshot. CancelHtmlEditor puts them back, so this must run before any edit.
void OpenHtmlEditor(PanelModel* model)
{
    BrandingEditor& b = model->branding;
    b.undoHead.Assign(b.headHtml, (int32_t)strlen(b.headHtml));
    b.undoHeader.Assign(b.headerHtml, (int32_t)strlen(b.headerHtml));
    b.undoFooter.Assign(b.footerHtml, (int32_t)strlen(b.footerHtml));
    // Starts from an empty copy that counts as valid: when there is no page buffer there is
    // nothing to undo.
    b.undoPage.Free();
    b.undoPageValid = 1;
    if (b.PageReady()) {
        // strnlen stops at the page limit, so the scan stays inside the buffer even if no zero is
        // found before it.
        const int32_t length = (int32_t)strnlen(b.pageHtml.data, HV_BRAND_PAGE_LIMIT);
        b.undoPage.Assign(b.pageHtml.data, length);
        // A failed or shorter copy counts as no copy. DrawPageTab then makes the page read-only,
        // so Cancel never faces an edit it cannot undo.
        b.undoPageValid = !b.undoPage.Failed() && b.undoPage.Length() == length;
    }
    b.undoPageMode = b.pageMode;
    // A result from an earlier opening may describe other text, so the check starts over.
    b.templateChecked = 0;
    // Opens on the tab that belongs to the mode: 3 is the full page, 0 the extra head.
    // DrawHtmlWindow uses the request once and then sets it to -1.
    b.requestedTab = b.pageMode == 1 ? 3 : 0;
    ResetHtmlEditorBoxes(b.editorBoxes);
    ImGui::OpenPopup(kHtmlTitle);
}

// Draws one of the three block editors. index picks its editor box state and must differ between
// the tabs, since each box keeps its own.
void DrawBlockTab(PanelModel* model, int index, const char* blockLine, const char* pageLine, const char* boxId,
                  const char* inputId, char* buffer)
{
    const bool fullPage = model->branding.pageMode == 1;
    DrawPanelText(fullPage ? pageLine : blockLine);
    // Leaves 60 pixels for the button row. With 320 available the box gets 260; with 140 it would
    // get 80 and is raised to 100 below.
    const float height = ImGui::GetContentRegionAvail().y - 60;
    ImGuiInputTextFlags flags = ImGuiInputTextFlags_AllowTabInput;
    // In full page mode the block is kept but cannot be edited. The lower alpha shows this, and
    // the same constant decides the matching pop.
    if (fullPage) {
        flags |= ImGuiInputTextFlags_ReadOnly;
        ImGui::PushStyleVar(ImGuiStyleVar_Alpha, 0.6f);
    }
    DrawTextEditorBox(&model->branding.editorBoxes[index], boxId, inputId, buffer, HV_BRAND_BLOCK_SIZE,
                      height < 100 ? 100 : height, flags);
    if (fullPage) ImGui::PopStyleVar();
}

// Shows one of three states: not checked, no findings, or the counts. Red is used as soon as there
// is one error, amber for warnings alone.
void DrawCheckLine(const BrandingEditor& b)
{
    const CustomPageReport& r = b.templateReport;
    if (!b.templateChecked) {
        DrawHintText("Not checked");
        return;
    }
    if (r.problemcount == 0 && r.warningcount == 0) {
        ColouredText(kGreen, "No problems found", 400);
        return;
    }
    // Singular only for exactly one: one error and no warnings read "1 error, 0 warnings".
    char line[96];
    snprintf(line, sizeof line, "%d error%s, %d warning%s", r.problemcount, r.problemcount == 1 ? "" : "s",
             r.warningcount, r.warningcount == 1 ? "" : "s");
    ColouredText(r.problemcount ? kRed : kAmber, line, 400);
}

// Draws the page editor, the Check button with its summary, and the result list. An edit makes the
// last result invalid, so the list always belongs to the text on screen.
void DrawPageTab(PanelModel* model)
{
    BrandingEditor& b = model->branding;
    const bool fullPage = b.pageMode == 1;
    DrawPanelText(fullPage ? "Your whole page, with <!--hv:content--> where the requester interface goes."
                           : "Kept, but not used while Header and footer blocks is selected.");
    // Takes off the button row (60), the result list (84, the same as its BeginChild height) and
    // 40 for the check row. With 420 available the editor gets 236.
    const float height = ImGui::GetContentRegionAvail().y - 60 - 84 - 40;
    // Without the page buffer there is nothing to edit, so the notice takes the editor's place
    // while the rest of the tab is still drawn.
    if (!b.PageReady()) {
        ColouredText(kAmber,
                     "Not enough memory for the 128 KB full page template editor, so the stored template is kept "
                     "unchanged. Close and reopen Configure Support System to try again.",
                     570);
    } else {
        if (!b.undoPageValid)
            DrawWrappedText("Not enough memory for an undo copy, so the full page template is read-only in this "
                            "dialog.",
                            GetPanelTheme(), 570);
        // Needs both the full page mode and a complete undo copy; without either the text is shown
        // read-only.
        const bool editable = fullPage && b.undoPageValid;
        ImGuiInputTextFlags flags = ImGuiInputTextFlags_AllowTabInput;
        if (!editable) {
            flags |= ImGuiInputTextFlags_ReadOnly;
            ImGui::PushStyleVar(ImGuiStyleVar_Alpha, 0.6f);
        }
        // A true result drops the check, so the old findings are not shown next to changed text.
        if (DrawTextEditorBox(&b.editorBoxes[3], "##bhtml_hs_page", "##bhtml_page", b.pageHtml.data, HV_BRAND_PAGE_SIZE,
                              height < 100 ? 100 : height, flags))
            b.templateChecked = 0;
        if (!editable) ImGui::PopStyleVar();
    }
    if (Button("Check template##bhtml_check", 140, false)) {
        // Works in both modes and only fills the report. Here, unlike in Update, errors block
        // nothing.
        model->CheckPageTemplate(&b.templateReport);
        b.templateChecked = 1;
    }
    ImGui::SameLine();
    DrawCheckLine(b);
    // The child window takes its padding when it begins, so the style is pushed before BeginChild
    // and popped after EndChild.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(8, 6));
    ImGui::BeginChild("##bhtml_tplresults", ImVec2(0, 84), true, ImGuiWindowFlags_AlwaysUseWindowPadding);
    const float width = 540;
    if (b.templateChecked) {
        const CustomPageReport& r = b.templateReport;
        char line[320];
        // The second bound keeps the loop inside the report's array even if the count is higher
        // than the number of codes it can hold.
        for (int i = 0; i < r.problemcount && i < HV_TEMPLATE_MAX_CODES; i++) {
            snprintf(line, sizeof line, "Error: %s", DescribeTemplateProblem(r.problems[i]));
            ColouredText(kRed, line, width);
        }
        for (int i = 0; i < r.warningcount && i < HV_TEMPLATE_MAX_CODES; i++) {
            snprintf(line, sizeof line, "Warning: %s", DescribeTemplateProblem(r.warnings[i]));
            DrawWrappedText(line, GetPanelTheme(), width);
        }
        if (r.problemcount == 0 && r.warningcount == 0)
            DrawHintText("The page has the content marker in the right place and breaks none of the rules.");
    } else if (fullPage) {
        DrawHintText("Check template tests the page against the rules the portal applies. Errors (red) block Update "
                     "and Save; warnings never do.");
    } else {
        DrawHintText("Check template tests the page against the rules the portal applies. While Header and footer "
                     "blocks is selected, neither Update nor Save checks the template.");
    }
    ImGui::EndChild();
    ImGui::PopStyleVar();
}

// Puts back everything OpenHtmlEditor copied, then closes the window.
void CancelHtmlEditor(PanelModel* model)
{
    BrandingEditor& b = model->branding;
    CopyCutText(b.headHtml, HV_BRAND_BLOCK_SIZE, b.undoHead.CStr(), b.undoHead.Length());
    CopyCutText(b.headerHtml, HV_BRAND_BLOCK_SIZE, b.undoHeader.CStr(), b.undoHeader.Length());
    CopyCutText(b.footerHtml, HV_BRAND_BLOCK_SIZE, b.undoFooter.CStr(), b.undoFooter.Length());
    // Without a valid copy the page was read-only the whole time, so it needs no restoring.
    if (b.PageReady() && b.undoPageValid) {
        // Clears the whole buffer first, so no bytes of a longer edited page remain behind a
        // shorter restored one.
        memset(b.pageHtml.data, 0, HV_BRAND_PAGE_SIZE);
        CopyCutText(b.pageHtml.data, HV_BRAND_PAGE_SIZE, b.undoPage.CStr(), b.undoPage.Length());
    }
    b.pageMode = b.undoPageMode;
    model->ResetHtmlEditor();
    ImGui::CloseCurrentPopup();
}

// Draws the mode choice, help, notices, the four tabs and the button row. The tabs edit the
// buffers in place; Update checks the page in full page mode before closing, and Cancel restores
// the undo copies.
void DrawHtmlWindow(PanelModel* model)
{
    if (!BeginWindow(kHtmlTitle, 620, 600)) return;
    BrandingEditor& b = model->branding;
    // Remembered to notice a mode change below, which then brings up the tab that the new mode
    // uses.
    const int32_t before = b.pageMode;
    ThemedRadioButton("Header and footer blocks##bhtml_mode0", &b.pageMode, 0);
    ImGui::SameLine();
    ThemedRadioButton("Full page template##bhtml_mode1", &b.pageMode, 1);
    if (b.pageMode != before) b.requestedTab = b.pageMode == 1 ? 3 : 0;
    // Places the help mark 20 pixels from the right edge of the content. The hover test that
    // follows refers to this last item, so nothing may be drawn between them.
    ImGui::SameLine(ImGui::GetWindowContentRegionMax().x - 20);
    ImGui::TextDisabled("(?)");
    if (ImGui::IsItemHovered())
        Tooltip("The agent workspace, chat widget and outgoing email are unaffected. Embedded pages (embed=1) never "
                "use the template and hide the Page header and Page footer blocks; the Extra head block still loads "
                "there, in both modes. Check the portal after saving; broken markup can affect page layout.",
                "Full page template: <!--hv:content--> (required, once) places the requester interface; "
                "<!--hv:head--> (optional, once) places our head block, which otherwise goes before </head>; every "
                "<!--hv:title--> becomes the page title. Up to 128 KB.",
                kWebFilesReference);
    DrawWrappedText(b.pageMode == 1 ? "Your own HTML page wraps the customer portal pages, with the requester "
                                      "interface at its <!--hv:content--> marker. HTML is used exactly as typed."
                                    : "Header and footer HTML replace the standard bands on the customer portal "
                                      "pages; leave a block empty to keep the default. HTML is used exactly as typed.",
                    GetPanelTheme(), 580);
    // Both notices stay visible on all tabs, because they are drawn above the tab bar.
    if (b.truncationNotice[0]) ColouredText(kAmber, b.truncationNotice, 580);
    if (b.storedPageNotice[0]) ColouredText(kAmber, b.storedPageNotice, 580);

    // Remembers the visible tab for the byte count in the button row; it stays 0 if the tab bar is
    // not drawn.
    int shownTab = 0;
    if (ImGui::BeginTabBar("brand_html_editor_tabs")) {
        const char* const names[4] = {"Extra head", "Page header", "Page footer", "Full page"};
        const float tabWidth = ImGui::GetContentRegionAvail().x / 4 - ImGui::GetStyle().ItemInnerSpacing.x;
        for (int i = 0; i < 4; i++) {
            ImGui::SetNextItemWidth(tabWidth);
            // SetSelected is given only while a tab is requested. Sent every frame it would undo
            // the user's own clicks.
            const ImGuiTabItemFlags flags =
                ImGuiTabItemFlags_NoReorder | (b.requestedTab == i ? ImGuiTabItemFlags_SetSelected : 0);
            // True only for the visible tab. EndTabItem must be skipped for the others, which
            // continue does.
            if (!ImGui::BeginTabItem(names[i], nullptr, flags)) continue;
            shownTab = i;
            switch (i) {
            case 0:
                DrawBlockTab(model, 0, "Inserted inside the page head (web fonts, extra CSS, meta tags).",
                             "Kept, and used only on embedded pages (embed=1) in Full page template mode.",
                             "##bhtml_hs_head", "##bhtml_head", b.headHtml);
                break;
            case 1:
                DrawBlockTab(model, 1, "Replaces the standard portal header band.",
                             "Kept, but not used while Full page template is selected.", "##bhtml_hs_header",
                             "##bhtml_header", b.headerHtml);
                break;
            case 2:
                DrawBlockTab(model, 2, "Replaces the standard portal footer.",
                             "Kept, but not used while Full page template is selected.", "##bhtml_hs_footer",
                             "##bhtml_footer", b.footerHtml);
                break;
            default: DrawPageTab(model); break;
            }
            ImGui::EndTabItem();
        }
        ImGui::EndTabBar();
        // The request is used up once the bar was drawn. If the bar was not drawn, the request
        // waits for the next frame.
        b.requestedTab = -1;
    }

    // The returned position is kept because the byte count is drawn at the left of the same row
    // first; the cursor then goes back to it for the buttons.
    const ImVec2 row = PlaceDialogButtonRow(2, 120, GetPanelTheme());
    char used[64];
    // Same order as the first three tabs, since shownTab is the index.
    const char* const texts[3] = {b.headHtml, b.headerHtml, b.footerHtml};
    // A block is measured on each frame. For the page, the length already held by its editor box
    // is used, and the buffer is scanned only when that length is negative; without a buffer the
    // count is 0.
    if (shownTab < 3)
        snprintf(used, sizeof used, "%d of %d bytes used", (int)strlen(texts[shownTab]), HV_BRAND_BLOCK_LIMIT);
    else
        snprintf(used, sizeof used, "%d of %d bytes used",
                 !b.PageReady()                      ? 0
                 : b.editorBoxes[3].widthLength >= 0 ? (int)b.editorBoxes[3].widthLength
                                                     : (int)strnlen(b.pageHtml.data, HV_BRAND_PAGE_LIMIT),
                 HV_BRAND_PAGE_LIMIT);
    ImGui::SetCursorPosX(ImGui::GetStyle().WindowPadding.x);
    DrawHintText(used);
    ImGui::SameLine();
    ImGui::SetCursorScreenPos(row);
    if (Button("Update##bhtml", 120, true)) {
        bool close = true;
        // Blocks have no check, so Update always accepts them. A page with problems keeps the
        // window open.
        if (b.pageMode == 1) {
            b.templateChecked = 1;
            if (model->CheckPageTemplate(&b.templateReport)) {
                // The tab bar is already drawn in this frame, so the full page tab with its error
                // list comes up in the next one.
                b.requestedTab = 3;
                close = false;
            }
        }
        if (close) {
            // Accepting the text settles the notice about the stored page. Cancel does not clear
            // it.
            b.storedPageNotice[0] = 0;
            model->ResetHtmlEditor();
            ImGui::CloseCurrentPopup();
        }
    }
    ImGui::SameLine();
    if (Button("Cancel##bhtml", 120, false)) CancelHtmlEditor(model);
    ImGui::EndPopup();
}

// The first match wins: text that was cut when loaded, then page errors, then the page's size with
// its warnings, and last the number of blocks in use.
void DescribeHtmlCard(const BrandingEditor& b, char* out, size_t size)
{
    if (b.truncationNotice[0]) {
        snprintf(out, size, "Stored HTML needs review; open the editor.");
    } else if (b.pageMode == 1 && b.pageErrors > 0) {
        snprintf(out, size, "Full page template has an error; open the editor.");
    } else if (b.pageMode == 1) {
        // Rounds up to whole KB: 1024 bytes give 1, 1025 give 2, and an empty page gives 0.
        const int kb = (b.pageSize + 1023) / 1024;
        if (b.pageWarnings > 0)
            snprintf(out, size, "Full page template (%d KB): %d warning%s", kb, b.pageWarnings,
                     b.pageWarnings == 1 ? "" : "s");
        else
            snprintf(out, size, "Full page template (%d KB)", kb);
    } else {
        // Each comparison is 0 or 1, so the sum is the number of blocks that are not empty.
        const int count = (b.headHtml[0] != 0) + (b.headerHtml[0] != 0) + (b.footerHtml[0] != 0);
        if (count)
            snprintf(out, size, "%d of 3 HTML blocks customized", count);
        else
            snprintf(out, size, "Advanced page head, header and footer HTML.");
    }
}

// Draws the folder card; true when the mouse is over the card, also while it
// is disabled, but not under a window opened above the page. *whole is the
// folder when the card shows it shortened, else empty.
bool DrawWebFilesCard(PanelModel* model, std::string* whole)
{
    BrandingEditor& b = model->branding;
    const float s = GetPanelTheme()->scale;
    const char* folder =
        b.customWebFolder.Length() ? b.customWebFolder.CStr() : "The data folder could not be determined.";
    // Keeps 142 scaled pixels of the row free beside the path. The result is compared by content
    // with the folder text to see whether it was shortened.
    const std::string shown = ShortenFromLeft(folder, ImGui::GetContentRegionAvail().x - 142 * s);
    *whole = shown != folder ? folder : "";
    // Taken before the card is drawn, because the card moves the cursor and the hover test needs
    // its top left corner.
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;
    if (DrawSettingsCard("Custom web files", shown.c_str(), "Open folder##brand_www"))
        OpenFolderInExplorer(b.customWebFolder.CStr(), b.folderMessage, sizeof b.folderMessage, &b.folderOpening);
    // Runs every frame, not only after a click, so the outcome of an opening that is still under
    // way can reach the message.
    CheckFolderOpening(&b.folderOpening, b.folderMessage, sizeof b.folderMessage);
    // The card ends where the cursor item it leaves below it begins.
    const ImVec2 end(at.x + width, ImGui::GetItemRectMin().y);
    // IsMouseHoveringRect only compares positions, so it also works on a disabled card.
    // IsWindowHovered adds the test that no other window lies above.
    const bool hovered = ImGui::IsWindowHovered() && ImGui::IsMouseHoveringRect(at, end);
    if (b.folderMessage[0]) {
        // It names the folder, whose path may be longer than a line.
        ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyle().Colors[ImGuiCol_TextDisabled]);
        DrawWrappedText(b.folderMessage, GetPanelTheme(), 0);
        ImGui::PopStyleColor();
    }
    return hovered;
}

}  // namespace

// Draws the cards and then the four windows, all on the same editor state. The card buttons save
// an undo state and open a popup by title; the window functions return at once while theirs is
// closed.
void DrawCustomizationPage(PanelModel* model)
{
    // Loads only while the flag is not set; loading on each frame would overwrite the edits.
    if (!model->brandingEditorLoaded) model->LoadBrandingIntoEditor();
    BrandingEditor& b = model->branding;
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 6));
    DrawWrappedText("Customize your support portal, agent workspace and outgoing email. Changes apply immediately "
                    "when you save these settings.",
                    GetPanelTheme(), 570);
    Checkbox("Use custom branding", &b.brandEnabled);
    // Copied on every frame, so the model follows the checkbox without a separate step.
    model->useCustomBranding = b.brandEnabled ? 1 : 0;
    // Fixed after the checkbox and used for both BeginDisabled and EndDisabled, so the pair stays
    // balanced.
    const bool off = !b.brandEnabled;
    if (off) ImGui::BeginDisabled();
    if (DrawSettingsCard("Organization and text", "Name, tagline, footer and contact details.",
                         "Edit...##brand_text")) {
        // The snapshot has to come before the popup opens, as Cancel returns to this state.
        model->SnapshotBranding();
        ImGui::OpenPopup(kTextTitle);
    }
    // Reused by the three cards below, since each card is drawn before the next text is written.
    char description[160];
    const char* logo = b.logoData.Length() ? "Custom" : "Stock";
    if (b.look.showBreadcrumb)
        snprintf(description, sizeof description, "%s theme | %s logo", BrandThemeName(b.look.themeIndex), logo);
    else
        snprintf(description, sizeof description, "%s | %s logo | No breadcrumb", BrandThemeName(b.look.themeIndex),
                 logo);
    if (DrawSettingsCard("Portal appearance", description, "Edit...##brand_appearance")) {
        model->SnapshotBranding();
        ImGui::OpenPopup(kLookTitle);
    }
    snprintf(description, sizeof description, "Accent: %s | Navigation: %s",
             b.look.agentPrimarySet ? "custom" : "default", b.look.agentNavSet ? "custom" : "default");
    if (DrawSettingsCard("Agent workspace", description, "Edit...##brand_workspace")) {
        model->SnapshotBranding();
        ImGui::OpenPopup(kAgentTitle);
    }
    DescribeHtmlCard(b, description, sizeof description);
    if (DrawSettingsCard("Custom page HTML", description, "Edit...##brand_html")) OpenHtmlEditor(model);
    std::string wholeFolder;
    const bool folderHovered = DrawWebFilesCard(model, &wholeFolder);
    if (off) ImGui::EndDisabled();
    // After the disabled block, so that the tooltip reads at full strength.
    if (folderHovered) Tooltip(wholeFolder.c_str(), kWebFilesReference, nullptr);
    // Drawn after EndDisabled: the chat button can be switched with custom branding off.
    Checkbox("Show the live chat button on the requester pages", &b.showChat);
    DrawHintText("Visitors open live chat from this button on the help center and request pages.");
    ImGui::PopStyleVar();

    // Drawn outside the disabled block and after the spacing is popped, so the windows keep the
    // normal spacing. They are at the same level as the OpenPopup calls, which ImGui needs to
    // match the names.
    DrawTextWindow(model);
    DrawLookWindow(model);
    DrawAgentWindow(model);
    DrawHtmlWindow(model);
}

// Returns the number of page problems, 0 when the save may go on, and writes the first problem's
// text to first. A null first or a size of 0 just leaves the text out.
int CheckPageTemplateForSave(PanelModel* model, char* first, unsigned size)
{
    // Emptied before any early return, so the caller never reads old text when the result is 0.
    if (first && size) first[0] = 0;
    model->useCustomBranding = model->branding.brandEnabled ? 1 : 0;
    // Nothing to check before the page was opened, or in block mode.
    if (!model->brandingEditorLoaded || model->branding.pageMode != 1) return 0;
    CustomPageReport report;
    // The count is tested as well as the return value, so problems[0] is read only when there is
    // an entry.
    if (!model->CheckPageTemplate(&report) || report.problemcount == 0) return 0;
    if (first && size) snprintf(first, size, "%s", DescribeTemplateProblem(report.problems[0]));
    return report.problemcount;
}

// Makes no template check of its own; a caller that must hold back a faulty page has to ask
// CheckPageTemplateForSave first.
void StoreBrandingForSave(PanelModel* model)
{
    model->StoreBrandingFromEditor();
}
