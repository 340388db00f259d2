// hv_branding_editor.h - the branding row while the Customization page edits
// it: the organisation's texts, theme and colours, logo, HTML blocks and full
// page template, the undo copies of the HTML editor and the snapshot of the
// three small editor windows; the theme table, the colour texts, the logo
// reader and the folder opener. The fields are plain data so that the model
// code runs (and is tested) without a window.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/hv_text_buffer.h"
#include "dev/source/hv_custom_page_template.h"
#include "guisource/panelcore/hv_open_link.h"

#define HV_BRAND_NAME_SIZE      161  // orgName, contactLine
#define HV_BRAND_LINE_SIZE      625  // tagline, footerText
#define HV_BRAND_TYPE_SIZE      41
#define HV_BRAND_STATUS_SIZE    128
#define HV_BRAND_BLOCK_LIMIT    32768
#define HV_BRAND_BLOCK_SIZE     (HV_BRAND_BLOCK_LIMIT + 1)
#define HV_BRAND_PAGE_LIMIT     131072
#define HV_BRAND_PAGE_SIZE      (HV_BRAND_PAGE_LIMIT + 1)
#define HV_BRAND_NOTICE_SIZE    192
#define HV_BRAND_PAGE_NOTE_SIZE 256
#define HV_BRAND_FOLDER_MSG     512  // room for the folder's path
#define HV_BRAND_LOGO_LIMIT     524288
#define HV_BRAND_THEME_COUNT    8
#define HV_BRAND_DEFAULT_THEME  5

// A folder handed to xdg-open whose outcome is still to be shown.
struct FolderOpening {
    OpenLinkWatch watch;
    char path[393];
};

// The portal's report on a full page template.
using CustomPageReport = CustomPageAnalysis;

// One non-wrapping editor box: the cached text width and the caret it follows.
struct TextEditorBoxState {
    float textWidth;      // widest line of the whole text
    int32_t widthLength;  // text length the width belongs to (-1 none)
    int32_t caretPos;     // caret at the last caret update (-1 none)
    int32_t caretLength;  // text length at the last caret update (-1 none)
    float caretScroll;    // caret x offset still to be scrolled into view (-1 none)
};

// What the three small windows edit, copied whole for their Cancel.
struct BrandingLook {
    char orgName[HV_BRAND_NAME_SIZE];
    char tagline[HV_BRAND_LINE_SIZE];
    char footerText[HV_BRAND_LINE_SIZE];
    char contactLine[HV_BRAND_NAME_SIZE];
    int32_t themeIndex;  // 0..7 by the theme table
    float themePrimary[3], themeAccent[3], themeBackground[3], themeBand[3];
    bool agentPrimarySet, agentNavSet;
    float agentPrimary[3], agentNav[3];
    bool showBreadcrumb;
    char logoType[HV_BRAND_TYPE_SIZE];
    char logoStatus[HV_BRAND_STATUS_SIZE];  // one line about the logo
};

struct BrandingEditor {
    bool brandEnabled;
    bool showChat;
    BrandingLook look;
    TextBuffer logoData;  // the image in Base64
    char headHtml[HV_BRAND_BLOCK_SIZE];
    char headerHtml[HV_BRAND_BLOCK_SIZE];
    char footerHtml[HV_BRAND_BLOCK_SIZE];
    int32_t pageMode;  // 0 header and footer blocks, 1 full page template
    // A fixed zeroed block of HV_BRAND_PAGE_SIZE bytes, kept between loads;
    // ready when its length is HV_BRAND_PAGE_LIMIT.
    TextBuffer pageHtml;
    char truncationNotice[HV_BRAND_NOTICE_SIZE];
    char storedPageNotice[HV_BRAND_PAGE_NOTE_SIZE];
    TextBuffer customWebFolder;  // the data folder's "www", or empty
    char folderMessage[HV_BRAND_FOLDER_MSG];
    FolderOpening folderOpening;

    // The HTML editor's undo copies, taken when it opens.
    TextBuffer undoHead, undoHeader, undoFooter, undoPage;
    int32_t undoPageMode;
    int32_t undoPageValid;  // the page copy was made in full
    int32_t requestedTab;   // -1 none, 0 extra head, 1 header, 2 footer, 3 full page
    int32_t templateChecked;
    CustomPageReport templateReport;
    int32_t pageSize, pageErrors, pageWarnings;  // the last check on load or leaving the editor
    TextEditorBoxState editorBoxes[4];

    // The small windows' snapshot.
    bool snapshotValid;
    BrandingLook snapshot;
    TextBuffer snapshotLogo;

    // 1 when the page block can be edited.
    bool PageReady() const { return pageHtml.data && pageHtml.length == HV_BRAND_PAGE_LIMIT; }
    // Frees every buffer (the model's Release).
    void Release();
};

extern const char* const kBrandThemeValues[HV_BRAND_THEME_COUNT];  // stored svtheme texts
extern const char* const kBrandThemeNames[HV_BRAND_THEME_COUNT];   // names shown
// The shown name; an index outside the table shows the default theme's.
const char* BrandThemeName(int32_t index);

// Zeroed, with the defaults of an empty row and reset boxes.
struct BrandingEditor;
void InitBrandingEditor(BrandingEditor* editor);

void ResetHtmlEditorBoxes(TextEditorBoxState boxes[4]);
// The text of a template problem or warning code (the portal's own table).
const char* DescribeTemplateProblem(int32_t code);

// "#" and six hex digits into three channels 0-1; 0 and colour unchanged otherwise.
int ParseHexColour(const char* text, float colour[3]);
// "#rrggbb" (lower case, channels rounded and clamped) into out of 8 bytes.
void FormatHexColour(const float colour[3], char out[8]);

// Copies text into a field of size bytes, cut at a UTF-8 character boundary;
// returns 1 when it was cut.
int CopyCutText(char* field, int32_t size, const char* text, int32_t length);

// The logo's status line: "logo: N KB (type)", or the bytes for a logo under
// 1 KB, which would otherwise read as an empty "0 KB".
void FormatLogoStatus(char* out, size_t size, int64_t bytes, const char* type);

// The logo of the Portal Appearance window from a picked file: checks the type
// by the name, refuses by size before reading, then reads and encodes it. The
// status line tells the outcome; a refused file changes nothing else.
void LoadLogoFromFile(BrandingEditor* editor, const char* path);
void RemoveLogo(BrandingEditor* editor);
// Cancel of a small window: the snapshot back, when there is one; then dropped.
void RestoreBrandingSnapshot(BrandingEditor* editor);
void DropBrandingSnapshot(BrandingEditor* editor);

// Creates the folder (and its parent) and opens it with xdg-open; on failure
// writes why, with the folder's path, into message. An empty path writes that
// there is no folder. xdg-open's own failure comes later: the page calls
// CheckFolderOpening every frame.
void OpenFolderInExplorer(const char* path, char* message, int32_t messageSize, FolderOpening* opening);
// Writes the failure message once the watched xdg-open has failed; never waits.
void CheckFolderOpening(FolderOpening* opening, char* message, int32_t messageSize);
