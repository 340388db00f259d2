// hv_branding_editor.cpp - the branding editor's pieces that need no model:
// the theme table, colour texts, cut copies, the logo reader and the folder
// opener.
#include "guisource/panelcore/hv_branding_editor.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/hv_text_convert.h"
#include "guisource/panelcore/hv_open_link.h"

// Handles the parts of branding editing that work on plain data: theme lookup, colour conversion,
// bounded text copies, the logo and its snapshot, and opening a folder. Outcomes are told as short
// texts in the editor or in the caller's buffer. A picked logo goes from file to Base64 in the
// editor, while the snapshot functions put look and logo back together. Opening a folder takes two
// steps: OpenFolderInExplorer starts it and CheckFolderOpening later reports a failure, so the
// same FolderOpening must live across both.
const char* const kBrandThemeValues[HV_BRAND_THEME_COUNT] = {"theme-classic", "theme-forest", "theme-indigo",
                                                             "theme-cream",   "theme-paper",  "theme-mist",
                                                             "theme-sage",    "theme-custom"};
// Must keep the order of kBrandThemeValues, since one theme index selects from both tables.
const char* const kBrandThemeNames[HV_BRAND_THEME_COUNT] = {
    "Classic (blue)", "Forest (green)", "Indigo", "Cream", "Paper", "Mist (default)", "Sage", "Custom (your colors)"};

// A buffer added to the struct must be added to this list too. Init after Release leaves each one
// ready to be filled again.
void BrandingEditor::Release()
{
    TextBuffer* buffers[] = {&logoData,   &pageHtml,   &customWebFolder, &undoHead,
                             &undoHeader, &undoFooter, &undoPage,        &snapshotLogo};
    for (TextBuffer* b : buffers) {
        b->Release();
        b->Init();
    }
}

const char* BrandThemeName(int32_t index)
{
    if (index < 0 || index >= HV_BRAND_THEME_COUNT) index = HV_BRAND_DEFAULT_THEME;
    return kBrandThemeNames[index];
}

void ResetHtmlEditorBoxes(TextEditorBoxState boxes[4])
{
    // The -1 entries cannot match a real text length or caret position, so no cached measure
    // passes as current.
    for (int i = 0; i < 4; i++) boxes[i] = TextEditorBoxState{0, -1, -1, -1, -1};
}

const char* DescribeTemplateProblem(int32_t code)
{
    return CustomPageCodeText(code);
}

namespace {

int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Compares up to the terminator, so length must be the full length of path.
bool EndsWithNoCase(const char* path, size_t length, const char* end)
{
    const size_t n = strlen(end);
    // The name needs at least one character before the ending.
    return length > n && strcasecmp(path + length - n, end) == 0;
}

void SetStatus(BrandingEditor* editor, const char* text)
{
    snprintf(editor->look.logoStatus, sizeof editor->look.logoStatus, "%s", text);
}

}  // namespace

// "#336699" gives 51, 102 and 153, hence 0.2, 0.4 and 0.6. All digits are checked before the first
// channel is written, which is what keeps colour unchanged on bad input.
int ParseHexColour(const char* text, float colour[3])
{
    if (!text || strlen(text) != 7 || text[0] != '#') return 0;
    int value[3];
    for (int i = 0; i < 3; i++) {
        const int high = HexDigit(text[1 + 2 * i]), low = HexDigit(text[2 + 2 * i]);
        if (high < 0 || low < 0) return 0;
        value[i] = high * 16 + low;
    }
    for (int i = 0; i < 3; i++) colour[i] = (float)value[i] / 255.0f;
    return 1;
}

void FormatHexColour(const float colour[3], char out[8])
{
    int channel[3];
    for (int i = 0; i < 3; i++) {
        // Adding 0.5 makes the cast round to the nearest step: 0.5 becomes 128.0 and prints as 80.
        const float scaled = colour[i] * 255.0f + 0.5f;
        // Compared as floats first: a NaN or a huge value never reaches the cast.
        channel[i] = scaled >= 255.0f ? 255 : scaled > 0.0f ? (int)scaled : 0;
    }
    snprintf(out, 8, "#%02x%02x%02x", channel[0], channel[1], channel[2]);
}

// Needs size of at least 1 for the terminator. Null text or a negative length stores an empty
// string and returns 0.
int CopyCutText(char* field, int32_t size, const char* text, int32_t length)
{
    if (!text || length < 0) length = 0;
    int cut = 0;
    // If the first byte left out is a UTF-8 continuation byte, the cut would split a character, so
    // it moves back to that character's lead byte. With size 5 and the bytes 61 62 63 C3 A9 64,
    // the length goes from 4 to 3 and "abc" remains.
    if (length > size - 1) {
        length = size - 1;
        while (length > 0 && ((unsigned char)text[length] & 0xC0) == 0x80) length--;
        cut = 1;
    }
    if (length) memcpy(field, text, (size_t)length);
    field[length] = 0;
    return cut;
}

void FormatLogoStatus(char* out, size_t size, int64_t bytes, const char* type)
{
    // Whole kilobytes are rounded down: 1536 bytes show as 1 KB.
    if (bytes < 1024)
        snprintf(out, size, "logo: %d bytes (%s)", (int)bytes, type);
    else
        snprintf(out, size, "logo: %d KB (%s)", (int)(bytes / 1024), type);
}

void LoadLogoFromFile(BrandingEditor* editor, const char* path)
{
    const size_t length = strlen(path);
    const char* type = nullptr;
    if (length >= 5 && EndsWithNoCase(path, length, ".png"))
        type = "image/png";
    else if ((length >= 5 && EndsWithNoCase(path, length, ".jpg")) ||
             (length >= 6 && EndsWithNoCase(path, length, ".jpeg")))
        type = "image/jpeg";
    else if (length >= 5 && EndsWithNoCase(path, length, ".gif"))
        type = "image/gif";
    if (!type) {
        SetStatus(editor, "not a supported image type (png, jpg or gif)");
        return;
    }
    // The size is checked before anything is read, so a huge file costs nothing.
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    struct stat info;
    // The open descriptor is examined rather than the path, so the size belongs to the very file
    // that is read. Folders, devices and empty files are refused.
    if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0) {
        if (fd >= 0) close(fd);
        SetStatus(editor, "could not read the selected file");
        return;
    }
    if (info.st_size > HV_BRAND_LOGO_LIMIT) {
        close(fd);
        snprintf(editor->look.logoStatus, sizeof editor->look.logoStatus, "image is %lld KB - the limit is 512 KB",
                 (long long)(info.st_size / 1024));
        return;
    }
    const int32_t size = (int32_t)info.st_size;
    TextBuffer bytes;
    bytes.Init();
    bytes.ResizeZeroed(size);
    int32_t got = 0;
    // read may deliver less than asked, so it repeats until size bytes are in, and again after a
    // signal. A file that shrank meanwhile ends the loop early, and got != size then refuses it.
    while (!bytes.Failed() && got < size) {
        const ssize_t n = read(fd, bytes.data + got, (size_t)(size - got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += (int32_t)n;
    }
    close(fd);
    TextBuffer encoded;
    encoded.Init();
    // Base64 turns each started group of 3 bytes into 4 characters: 5 bytes need (5 + 2) / 3 * 4 =
    // 8. At the size limit that is 699052, well within int32_t.
    if (got == size) encoded.ResizeZeroed((size + 2) / 3 * 4);
    if (got != size || encoded.Failed() || !encoded.data) {
        bytes.Release();
        encoded.Release();
        SetStatus(editor, "could not read the selected file");
        return;
    }
    int32_t encodedLength = 0;
    Base64Encode(bytes.data, size, encoded.data, &encodedLength);
    encoded.length = encodedLength;
    bytes.Release();
    // Reached only after every failure exit. The old image goes first, then encoded is handed to
    // the editor and is not released here.
    editor->logoData.Release();
    editor->logoData = encoded;
    snprintf(editor->look.logoType, sizeof editor->look.logoType, "%s", type);
    FormatLogoStatus(editor->look.logoStatus, sizeof editor->look.logoStatus, size, type);
}

void RemoveLogo(BrandingEditor* editor)
{
    editor->logoData.Free();
    editor->look.logoType[0] = 0;
    SetStatus(editor, "logo removed (the stock brandmark will show)");
}

void DropBrandingSnapshot(BrandingEditor* editor)
{
    editor->snapshotLogo.Free();
    editor->snapshotValid = false;
}

// The image lies outside BrandingLook, so it is put back separately. Dropping the snapshot
// afterwards makes a second call change nothing.
void RestoreBrandingSnapshot(BrandingEditor* editor)
{
    if (editor->snapshotValid) {
        editor->look = editor->snapshot;
        editor->logoData.Assign(editor->snapshotLogo.CStr(), editor->snapshotLogo.Length());
    }
    DropBrandingSnapshot(editor);
}

void OpenFolderInExplorer(const char* path, char* message, int32_t messageSize, FolderOpening* opening)
{
    message[0] = 0;
    if (!path || !*path) {
        snprintf(message, (size_t)messageSize, "%s",
                 "The data folder could not be determined, so there is no folder to open.");
        return;
    }
    // A relative path could begin with "-" and be read as an option.
    char* folder = opening->path;  // "./", at most 390 bytes of the path, the terminator
    // Kept in opening, not in a local, because CheckFolderOpening names this path in a later
    // message.
    snprintf(folder, sizeof opening->path, "%s%.390s", path[0] == '/' ? "" : "./", path);
    char parent[sizeof opening->path];
    memcpy(parent, folder, sizeof parent);
    char* slash = strrchr(parent, '/');
    // "/srv/data/www" gives the parent "/srv/data"; for "/www" the only slash is the first
    // character, so there is no parent to create. The mkdir results are ignored because an
    // existing folder is the normal case.
    if (slash && slash != parent) {
        *slash = 0;
        (void)mkdir(parent, 0750);
    }
    (void)mkdir(folder, 0750);
    const int error = StartWatchedOpen(folder, &opening->watch);
    if (error)
        snprintf(message, (size_t)messageSize,
                 "The system could not open the folder (error %d: %s). Open it by hand: %s", error, strerror(error),
                 folder);
}

void CheckFolderOpening(FolderOpening* opening, char* message, int32_t messageSize)
{
    const int status = CheckWatchedOpen(&opening->watch);
    // Only a positive status is a failure; otherwise message keeps its text, so calling this every
    // frame does not erase it.
    if (status > 0)
        snprintf(message, (size_t)messageSize,
                 "The system could not open the folder (xdg-open result %d). Open it by hand: %s", status,
                 opening->path);
}
