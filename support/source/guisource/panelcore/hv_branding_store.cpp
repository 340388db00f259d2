// hv_branding_store.cpp - loading the first branding row of the editable copy
// into the branding editor and storing it back, the small windows' snapshot,
// and the check of the full page template. Nothing here touches the database.
#include <stdio.h>
#include <string.h>

#include "core/hv_data_folder.h"
#include "guisource/panelcore/hv_branding_editor.h"
#include "guisource/panelcore/hv_panel_model.h"
#include "platform/hv_clock.h"

namespace {

// Moves the branding between the first row of the panel's editable copy and the editor's
// fixed-size buffers. Loading first resets the editor to defaults and then lays the row over them,
// so with no row the defaults remain; storing goes the other way and creates the row when the list
// is empty. A store does nothing until a load has set brandingEditorLoaded. The full page template
// sits in a separately reserved block that can be absent, so PageReady is asked before its text is
// used.
const float kDefaultPrimary[3] = {0x2a / 255.f, 0x5d / 255.f, 0x8f / 255.f};
const float kDefaultAccent[3] = {0x15 / 255.f, 0x7a / 255.f, 0x73 / 255.f};
const float kDefaultBackground[3] = {0xf2 / 255.f, 0xf5 / 255.f, 0xf8 / 255.f};
const float kDefaultBand[3] = {0xee / 255.f, 0xf3 / 255.f, 0xf7 / 255.f};
const float kDefaultAgentPrimary[3] = {0x00 / 255.f, 0x5e / 255.f, 0xa2 / 255.f};
const float kDefaultAgentNav[3] = {0x16 / 255.f, 0x2e / 255.f, 0x51 / 255.f};

void SetColour(float* colour, const float* value)
{
    memcpy(colour, value, 3 * sizeof(float));
}

// The load reads a nonzero result as "the text was cut" and turns it into the truncation notice.
int CutFrom(char* field, int32_t size, const TextBuffer& text)
{
    return CopyCutText(field, size, text.CStr(), text.Length());
}

void AssignText(TextBuffer* column, const char* text)
{
    column->Assign(text, (int32_t)strlen(text));
}

void AssignColour(TextBuffer* column, const float* colour)
{
    char hex[8];
    FormatHexColour(colour, hex);
    AssignText(column, hex);
}

// The page block's text, to its first zero byte.
int32_t PageTextLength(const BrandingEditor& b)
{
    // The bound keeps the scan inside the block when no zero byte comes earlier. page->length is
    // no help here: MakePageReady sets it to the full limit whatever the text.
    return (int32_t)strnlen(b.pageHtml.data, HV_BRAND_PAGE_LIMIT);
}

void DefaultLook(BrandingLook* look)
{
    // Clearing also leaves agentPrimarySet and agentNavSet false. The two agent colours filled in
    // below are therefore only starting values, which a store does not write to the row.
    memset(look, 0, sizeof *look);
    look->themeIndex = HV_BRAND_DEFAULT_THEME;
    SetColour(look->themePrimary, kDefaultPrimary);
    SetColour(look->themeAccent, kDefaultAccent);
    SetColour(look->themeBackground, kDefaultBackground);
    SetColour(look->themeBand, kDefaultBand);
    SetColour(look->agentPrimary, kDefaultAgentPrimary);
    SetColour(look->agentNav, kDefaultAgentNav);
    look->showBreadcrumb = true;
}

// The fixed page block, zeroed; kept between loads when it already exists.
void MakePageReady(TextBuffer* page)
{
    // A block is reused only if it is large enough and flagged to keep its storage; its address
    // then stays the same from one load to the next.
    if (page->data && page->capacity >= HV_BRAND_PAGE_LIMIT && (page->flags & TextBuffer::kKeepStorage)) {
        memset(page->data, 0, HV_BRAND_PAGE_SIZE);
        page->length = HV_BRAND_PAGE_LIMIT;
        return;
    }
    page->Release();
    page->Init();
    page->Reserve(HV_BRAND_PAGE_LIMIT);  // sets the keep-storage flag
    // When the reservation fails, the buffer goes back to its initial empty state. Loading carries
    // on without a page block.
    if (!page->data || page->capacity < HV_BRAND_PAGE_LIMIT) {
        page->Release();
        page->Init();
        return;
    }
    memset(page->data, 0, HV_BRAND_PAGE_SIZE);
    page->length = HV_BRAND_PAGE_LIMIT;
}

}  // namespace

// The memset overwrites buffer pointers without freeing them, so this is for an editor that owns
// nothing yet. Later resets belong to LoadBrandingIntoEditor, which frees the logo and keeps the
// page block.
void InitBrandingEditor(BrandingEditor* b)
{
    memset(b, 0, sizeof *b);
    DefaultLook(&b->look);
    b->showChat = true;
    b->requestedTab = -1;
    ResetHtmlEditorBoxes(b->editorBoxes);
}

void PanelModel::LoadBrandingIntoEditor()
{
    BrandingEditor& b = branding;
    DropBrandingSnapshot(&b);
    b.brandEnabled = false;
    b.showChat = true;
    DefaultLook(&b.look);
    b.logoData.Free();
    b.headHtml[0] = b.headerHtml[0] = b.footerHtml[0] = 0;
    b.pageMode = 0;
    b.truncationNotice[0] = b.storedPageNotice[0] = 0;
    b.templateChecked = 0;
    ResetHtmlEditorBoxes(b.editorBoxes);  // their cached lengths belonged to the old texts
    MakePageReady(&b.pageHtml);

    char data[HV_DATA_FOLDER_SIZE];
    GetDataFolder(data);
    b.customWebFolder.Free();
    // With no data folder the path stays empty; appending regardless would give "/www", a folder
    // at the root of the file system.
    if (data[0]) {
        b.customWebFolder.AppendCStr(data);
        b.customWebFolder.AppendCStr("/www");
    }

    const BrandingRowNode* row = copy.lists.brandingList.first;
    if (row) {
        b.brandEnabled = row->isenabled != 0;
        CutFrom(b.look.orgName, HV_BRAND_NAME_SIZE, row->orgname);
        CutFrom(b.look.tagline, HV_BRAND_LINE_SIZE, row->tagline);
        CutFrom(b.look.footerText, HV_BRAND_LINE_SIZE, row->footertext);
        CutFrom(b.look.contactLine, HV_BRAND_NAME_SIZE, row->contactline);
        // A stored theme that equals none of the known values keeps the index from DefaultLook,
        // and the next store writes that default theme into the row.
        for (int i = 0; i < HV_BRAND_THEME_COUNT; i++)
            if (strcmp(row->svtheme.CStr(), kBrandThemeValues[i]) == 0) b.look.themeIndex = i;
        ParseHexColour(row->themeprimary.CStr(), b.look.themePrimary);
        ParseHexColour(row->themeaccent.CStr(), b.look.themeAccent);
        ParseHexColour(row->themebg.CStr(), b.look.themeBackground);
        ParseHexColour(row->themeband.CStr(), b.look.themeBand);
        // The parse result doubles as the "set" flag: a colour that does not parse counts as not
        // set, and the next store empties its column.
        b.look.agentPrimarySet = ParseHexColour(row->agentprimary.CStr(), b.look.agentPrimary) != 0;
        b.look.agentNavSet = ParseHexColour(row->agentnav.CStr(), b.look.agentNav) != 0;
        // A logo needs both its data and its type. If either is missing, both stay empty in the
        // editor and the next store writes both columns empty.
        if (row->logodata.Length() > 0 && row->logofiletype.Length() > 0) {
            b.logoData.Assign(row->logodata.CStr(), row->logodata.Length());
            CutFrom(b.look.logoType, HV_BRAND_TYPE_SIZE, row->logofiletype);
            // The stored logo is Base64: three bytes to four characters, less its padding.
            int64_t encoded = row->logodata.Length(), bytes = encoded / 4 * 3;
            const char* text = row->logodata.CStr();
            // Only the last two characters can be padding. Eight characters ending in "==" give 8
            // / 4 * 3 = 6, less two, so 4 bytes.
            for (int64_t i = encoded - 1; i >= 0 && i >= encoded - 2 && text[i] == '='; --i) --bytes;
            FormatLogoStatus(b.look.logoStatus, sizeof b.look.logoStatus, bytes, b.look.logoType);
        }
        // The results are joined with |=, which still runs each copy; || would skip the later
        // blocks once one had been cut.
        int blockCut = CutFrom(b.headHtml, HV_BRAND_BLOCK_SIZE, row->customheadhtml);
        blockCut |= CutFrom(b.headerHtml, HV_BRAND_BLOCK_SIZE, row->customheaderhtml);
        blockCut |= CutFrom(b.footerHtml, HV_BRAND_BLOCK_SIZE, row->customfooterhtml);
        // A stored mode other than 1 becomes 0 here, and a store writes it back as 0.
        b.pageMode = row->custompagemode == 1 ? 1 : 0;
        b.look.showBreadcrumb = row->showbreadcrumb != 0;
        b.showChat = row->showchat != 0;
        int pageCut = 0;
        if (b.PageReady()) pageCut = CutFrom(b.pageHtml.data, HV_BRAND_PAGE_SIZE, row->custompagehtml);
        const char* notice = nullptr;
        if (blockCut && pageCut)
            notice =
                "Stored HTML was longer than its limit (32 KB per block, 128 KB for the full page template) and is "
                "shown truncated - saving replaces the stored text with what you see here.";
        else if (blockCut)
            notice = "A stored HTML block was longer than the 32 KB limit and is shown truncated - saving replaces the "
                     "stored text with what you see here.";
        else if (pageCut)
            notice = "The stored full page template was longer than the 128 KB limit and is shown truncated - saving "
                     "replaces the stored text with what you see here.";
        if (notice) snprintf(b.truncationNotice, sizeof b.truncationNotice, "%s", notice);
        // The analysis takes the row's full text and not the editor's possibly cut copy, because
        // the notice speaks of what is stored. Only the first problem is quoted.
        if (row->custompagemode == 1) {
            CustomPageReport stored;
            if (AnalyseCustomPageTemplate(row->custompagehtml.CStr(), row->custompagehtml.Length(), &stored) &&
                stored.problemcount > 0)
                snprintf(b.storedPageNotice, sizeof b.storedPageNotice,
                         "The stored full page template has an error, so the portal uses the blocks: %s",
                         DescribeTemplateProblem(stored.problems[0]));
        }
    }
    CustomPageReport scratch;
    // Has to follow the copying of the page text, since the three figures describe what the editor
    // now holds. With no row the text checked is empty.
    CheckPageTemplate(&scratch);
    b.pageSize = scratch.length;
    b.pageErrors = scratch.problemcount;
    b.pageWarnings = scratch.warningcount;
    // This flag opens StoreBrandingFromEditor. The two fields after it repeat the editor's
    // switches in the model itself.
    brandingEditorLoaded = 1;
    useCustomBranding = b.brandEnabled ? 1 : 0;
    fullPageMode = b.pageMode;
}

void PanelModel::StoreBrandingFromEditor()
{
    // Without this test, a store before the first load would replace the row's values with the
    // editor's initial ones.
    if (!brandingEditorLoaded) return;
    const BrandingEditor& b = branding;
    BrandingRowNode* row = copy.lists.brandingList.first;
    // An existing row is updated in place and keeps its brandingid and adddate; both are set only
    // for a row created here.
    if (!row) {
        row = AppendBrandingRow(&copy.lists.brandingList);
        // Temporary ids count down from the top of the signed 32-bit range.
        row->brandingid = (uint64_t)(int64_t)(int32_t)TakeTempId();
        row->adddate = WallClockNow();
    }
    row->isenabled = b.brandEnabled ? 1 : 0;
    AssignText(&row->orgname, b.look.orgName);
    AssignText(&row->tagline, b.look.tagline);
    AssignText(&row->footertext, b.look.footerText);
    AssignText(&row->contactline, b.look.contactLine);
    // The index is checked before it selects from kBrandThemeValues: -1 or HV_BRAND_THEME_COUNT
    // would read outside the table, so either falls back to the default theme.
    const int32_t theme =
        b.look.themeIndex >= 0 && b.look.themeIndex < HV_BRAND_THEME_COUNT ? b.look.themeIndex : HV_BRAND_DEFAULT_THEME;
    AssignText(&row->svtheme, kBrandThemeValues[theme]);
    AssignColour(&row->themeprimary, b.look.themePrimary);
    AssignColour(&row->themeaccent, b.look.themeAccent);
    AssignColour(&row->themebg, b.look.themeBackground);
    AssignColour(&row->themeband, b.look.themeBand);
    // An unset agent colour empties the column instead of storing the default held in the editor,
    // so "not set" stays distinct from a chosen colour that happens to be the same.
    if (b.look.agentPrimarySet)
        AssignColour(&row->agentprimary, b.look.agentPrimary);
    else
        row->agentprimary.Free();
    if (b.look.agentNavSet)
        AssignColour(&row->agentnav, b.look.agentNav);
    else
        row->agentnav.Free();
    AssignText(&row->logofiletype, b.look.logoType);
    row->logodata.Assign(b.logoData.CStr(), b.logoData.Length());
    // The blocks are at most 32,768 bytes by their buffers.
    AssignText(&row->customheadhtml, b.headHtml);
    AssignText(&row->customheaderhtml, b.headerHtml);
    AssignText(&row->customfooterhtml, b.footerHtml);
    row->custompagemode = b.pageMode == 1 ? 1 : 0;
    row->showbreadcrumb = b.look.showBreadcrumb ? 1 : 0;
    row->showchat = b.showChat ? 1 : 0;
    // Without a page block the editor never held the template, so the column keeps its stored
    // text; assigning an empty one would erase it. The measured length leaves out the zero filling
    // behind the text.
    if (b.PageReady()) row->custompagehtml.Assign(b.pageHtml.data, PageTextLength(b));
}

void PanelModel::SnapshotBranding()
{
    // The look is copied by plain assignment, while the logo has storage of its own and goes
    // through Assign. The HTML blocks, the page mode and showChat are not part of the snapshot.
    branding.snapshot = branding.look;
    branding.snapshotLogo.Assign(branding.logoData.CStr(), branding.logoData.Length());
    branding.snapshotValid = true;
}

// The editor's text comes first, then the row's, then an empty text, so the analysis runs in each
// case and unsaved edits are what gets checked.
int PanelModel::CheckPageTemplate(CustomPageReport* report)
{
    if (branding.PageReady())
        return AnalyseCustomPageTemplate(branding.pageHtml.data, PageTextLength(branding), report);
    const BrandingRowNode* row = copy.lists.brandingList.first;
    if (row) return AnalyseCustomPageTemplate(row->custompagehtml.CStr(), row->custompagehtml.Length(), report);
    return AnalyseCustomPageTemplate("", 0, report);
}

// Drops the undo texts and counts the page again, but leaves the HTML texts themselves as they
// are.
void PanelModel::ResetHtmlEditor()
{
    branding.undoHead.Free();
    branding.undoHeader.Free();
    branding.undoFooter.Free();
    branding.undoPage.Free();
    branding.requestedTab = -1;
    CustomPageReport scratch;
    CheckPageTemplate(&scratch);
    branding.pageSize = scratch.length;
    branding.pageErrors = scratch.problemcount;
    branding.pageWarnings = scratch.warningcount;
    fullPageMode = branding.pageMode;
}
