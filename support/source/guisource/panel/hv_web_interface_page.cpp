// hv_web_interface_page.cpp - the General Settings dialog's Web interface tab:
// HTTP and HTTPS with their addresses and ports, the HTTPS certificate (files
// or the folder store) with its check through the service's own loader, and
// the address pickers. Nothing here is saved before the dialog's Save.
#include "guisource/panel/hv_web_interface_page.h"

#include <imgui.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "guisource/hv_list_view.h"
#include "guisource/hv_message_box.h"
#include "guisource/hv_themed_modal.h"
#include "guisource/hv_themed_widgets.h"
#include "guisource/panel/hv_dialog_draw.h"
#include "guisource/panel/hv_general_settings_pages.h"
#include "guisource/panel/hv_number_input.h"
#include "guisource/panelcore/hv_cell_text.h"
#include "guisource/panelcore/hv_cert_status.h"
#include "guisource/panelcore/hv_file_pickers.h"
#include "guisource/panelcore/hv_panel_model.h"

namespace {

// Red is for problems and missing choices, green for a certificate that loaded, amber for warnings
// and for the status line of a certificate that loaded with warnings.
const ImVec4 kRed(190 / 255.f, 40 / 255.f, 40 / 255.f, 1);
const ImVec4 kGreen(0, 120 / 255.f, 60 / 255.f, 1);
const ImVec4 kAmber(176 / 255.f, 108 / 255.f, 0, 1);

// BuildStatusText writes up to this many bytes whatever buffer it gets, so the caller's array has
// to be declared with this size.
#define HV_STATUS_TEXT_BYTES 240
// The "%.79s" copies into the pickers' work buffers go with this size: 79 characters and the
// ending zero. Change them together.
#define HV_PICKER_WORK_BYTES 80

// The store entries live in byte records of the dialog state; a copy gives
// the record its own alignment.
StoreCertificateEntry ReadEntry(const GeneralSettingsDialogState* s, int row)
{
    // The row is not checked here; callers keep it from 0 to listCount - 1.
    StoreCertificateEntry entry;
    memcpy(&entry, s->listEntries[row], sizeof entry);
    return entry;
}

// Cuts text that is too long and still ends it with a zero; a null text becomes an empty field. As
// snprintf does the copying, text must not overlap field.
void CopyBounded(char* field, size_t size, const char* text)
{
    snprintf(field, size, "%s", text ? text : "");
}

void ColouredWrappedText(const char* text, const ImVec4& colour, float width)
{
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    DrawWrappedText(text, GetPanelTheme(), width);
    ImGui::PopStyleColor();
}

void ColouredText(const char* text, const ImVec4& colour)
{
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    DrawPanelText(text);
    ImGui::PopStyleColor();
}

// Counts matches that do not overlap, stepping past each by the needle's length: "aa" occurs twice
// in "aaaa". The needle must not be empty, or the step would be zero and the loop would not end.
int CountOccurrences(const char* text, const char* needle)
{
    int count = 0;
    const size_t n = strlen(needle);
    for (const char* p = strstr(text, needle); p; p = strstr(p + n, needle)) count++;
    return count;
}

// Selects the first row whose setting equals the chosen one, ignoring case. Without a match
// listSelection stays as it was, so the caller sets it to -1 first.
void SelectChosenRow(GeneralSettingsDialogState* s)
{
    for (int i = 0; i < s->listCount; i++) {
        const StoreCertificateEntry entry = ReadEntry(s, i);
        if (strcasecmp(entry.storeSetting, s->storeCert) == 0) {
            s->listSelection = i;
            return;
        }
    }
}

// Looks the choice up in the list as last read, so the answer means something only once listLoaded
// is set.
bool ChosenIsListed(const GeneralSettingsDialogState* s)
{
    for (int i = 0; i < s->listCount; i++)
        if (strcasecmp(ReadEntry(s, i).storeSetting, s->storeCert) == 0) return true;
    return false;
}

// Only notes the request; RunWebInterfaceRequests does the check at the start of the page's next
// frame. This way "Checking ..." is drawn before the certificate is loaded. In checkState 1 means
// waiting, 2 loaded and 3 failed; other values are shown as not checked.
void RequestCheck(GeneralSettingsDialogState* s)
{
    s->checkRequested = 1;
    s->checkState = 1;
    s->warningCount = 0;
    CopyBounded(s->checkSummary, sizeof s->checkSummary, "Checking ...");
    // An empty report makes DrawReport show its placeholder and keeps the status line's tooltip
    // from appearing, so no old result is seen beside "Checking ...".
    s->checkReport[0] = 0;
}

// The status line under the certificate summary, cut to fit 240 bytes.
void BuildStatusText(const PanelModel* model, const GeneralSettingsDialogState* s, char* text, ImVec4* colour,
                     bool* coloured)
{
    // The extra 64 bytes leave room for the prefix before the summary. colour is written only in
    // the branches that set coloured, so the caller has to test coloured before using it.
    char full[HV_GS_CHECK_SUMMARY + 64];
    *coloured = false;
    // A missing store choice comes first, hiding even a pending or finished check, because with
    // HTTPS on there is nothing in the store setting to load.
    if (model->general.httpsOn && s->certSource == 1 && !s->storeCert[0]) {
        CopyBounded(full, sizeof full,
                    "No certificate is chosen from the Windows certificate store - press Change ... to choose one.");
        *colour = kRed;
        *coloured = true;
    } else if (s->checkState == 1) {
        CopyBounded(full, sizeof full, "Checking ...");
    } else if (s->checkState == 2) {
        // Warnings do not make the check fail: the text still says OK and only the colour changes
        // to amber.
        snprintf(full, sizeof full, "Certificate OK - %s", s->checkSummary);
        *colour = s->warningCount > 0 ? kAmber : kGreen;
        *coloured = true;
    } else if (s->checkState == 3) {
        snprintf(full, sizeof full, "Certificate problem - %s", s->checkSummary);
        *colour = kRed;
        *coloured = true;
    } else {
        CopyBounded(full, sizeof full,
                    "Check the certificate before you save - the service reads it the same way at its next start.");
    }
    // 236 bytes, three dots and the ending zero make exactly 240; a text of 239 bytes still fits
    // whole.
    if (strlen(full) >= HV_STATUS_TEXT_BYTES)
        snprintf(text, HV_STATUS_TEXT_BYTES, "%.236s...", full);
    else
        CopyBounded(text, HV_STATUS_TEXT_BYTES, full);
}

// One address picker's ids.
struct PickerIds {
    const char* button;
    // Given to both OpenPopup and BeginThemedModal, which must use the same id for the popup to
    // open.
    const char* dialog;
    const char* input;
    const char* combo;
    const char* save;
    const char* cancel;
};

// Edits a work copy and writes address only on Save, so Cancel leaves the setting alone. work has
// to outlive the frame because the dialog is drawn anew each time, and address must hold
// HV_GS_TEXT_SIZE bytes. detected may be null or empty; then no list is offered.
void DrawAddressPicker(const PickerIds& ids, char* work, char* address, const ComboItemList* detected)
{
    PanelTheme* theme = GetPanelTheme();
    const ImVec2 buttonSize(70, 0);
    if (ThemedButton(ids.button, &buttonSize, &theme->secondaryButton, theme)) {
        // Each opening fills the work copy again, so text from a cancelled visit does not come
        // back. The all-addresses value is shown as an empty box, matching the prompt, and Save
        // turns empty back into that value.
        if (strcasecmp(address, HV_ALL_IP_ADDRESSES) == 0)
            work[0] = 0;
        else
            snprintf(work, HV_PICKER_WORK_BYTES, "%.79s", address);
        ImGui::OpenPopup(ids.dialog);
    }
    // The return for a closed dialog also skips EndPopup, which ImGui allows only after a
    // successful begin.
    if (!BeginThemedModal(ids.dialog, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings, nullptr, 0,
                          theme))
        return;
    DrawWrappedText("The web server can be setup to listen on all IP addresses available on the machine or on a "
                    "specific IP address.",
                    theme, 520);
    ImGui::AlignTextToFramePadding();
    DrawPanelText("Specific IP address (leave empty for all IP addresses): ");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(200 * theme->scale);
    ThemedTextInput(ids.input, work, HV_PICKER_WORK_BYTES, 0, 0, 0, nullptr);
    if (detected && detected->count > 0) {
        // The index starts at 0 in every frame, so the combo keeps showing its first text. Only
        // picking entry 1 or later changes the index and copies that text into the input; entry 0
        // is never copied.
        int32_t index = 0;
        ImGui::SetNextItemWidth(300 * theme->scale);
        ThemedCombo(ids.combo, detected->texts[0], detected->texts, detected->count, &index, 0, 0);
        if (index > 0 && index < detected->count) snprintf(work, HV_PICKER_WORK_BYTES, "%.79s", detected->texts[index]);
    }
    PlaceDialogButtonRow(2, 100, theme);
    const ImVec2 size(100, 0);
    if (ThemedButton(ids.save, &size, &theme->primaryButton, theme)) {
        CopyBounded(address, HV_GS_TEXT_SIZE, work[0] ? work : HV_ALL_IP_ADDRESSES);
        ImGui::CloseCurrentPopup();
    }
    SameLineInButtonRow();
    if (ThemedButton(ids.cancel, &size, &theme->secondaryButton, theme)) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
}

// The read-only address, the picker, "and port " and the port box.
void DrawListenRow(const char* addressId, char* address, void (*picker)(char*, const ComboItemList*),
                   const ComboItemList* detected, const char* portId, int32_t* port)
{
    PanelTheme* theme = GetPanelTheme();
    char shown[HV_GS_TEXT_SIZE];
    // An empty address is shown as all addresses in a local copy, so drawing the row does not
    // alter the setting itself.
    CopyBounded(shown, sizeof shown, address[0] ? address : HV_ALL_IP_ADDRESSES);
    ImGui::SetNextItemWidth(130 * theme->scale);
    ThemedTextInput(addressId, shown, sizeof shown, ImGuiInputTextFlags_ReadOnly, 0, 0, nullptr);
    // Tight gaps: the row has to fit beside the wide checkbox labels.
    const float gap = 4 * theme->scale;
    ImGui::SameLine(0, gap);
    // A Save in the picker changes address after the read-only box was drawn, so the new address
    // appears in the next frame.
    picker(address, detected);
    ImGui::SameLine(0, gap);
    ImGui::AlignTextToFramePadding();
    DrawPanelText("and port ");
    ImGui::SameLine(0, gap);
    int value = *port;
    // The number input works on a plain int, so the port goes through a local value and is written
    // back every frame.
    ThemedNumberInput(&value, portId, 1, 65535, 60, 0);
    *port = value;
}

// Draws the list, the refresh button and one message. Choosing a row copies its setting into
// storeCert, which is the actual choice; listSelection is only the highlighted row and is lost
// whenever the list is read again.
void DrawStoreChoice(GeneralSettingsDialogState* s)
{
    PanelTheme* theme = GetPanelTheme();
    const float sc = theme->scale;
    static const char* const kTitles[6] = {"Subject", "Names", "Expires", "Thumbprint", "Store", "Key"};
    // Five widths serve six columns: the last one, Key, is given none.
    const int32_t widths[5] = {(int32_t)(130 * sc), (int32_t)(130 * sc), (int32_t)(78 * sc), (int32_t)(92 * sc),
                               (int32_t)(80 * sc)};
    int32_t selection = s->listSelection;
    DrawListView(6, "sslcertstorelist", s->listCount, CertificateListCell, s, kTitles, widths, &selection, nullptr,
                 736 * sc, 170 * sc, 0, 0, 0, nullptr);
    s->listSelection = selection;
    // With no row selected the choice is kept, so a stored certificate that is not in the list is
    // not wiped by drawing the list.
    if (selection >= 0 && selection < s->listCount) {
        const StoreCertificateEntry entry = ReadEntry(s, selection);
        // The selected row is seen again in every frame; without this comparison each frame would
        // clear the check result.
        if (strcasecmp(entry.storeSetting, s->storeCert) != 0) {
            CopyBounded(s->storeCert, HV_GS_STATE_TEXT, entry.storeSetting);
            ClearCertificateCheck(s);
        }
    }
    const ImVec2 refreshSize(90, 0);
    // The store is read at the start of the next frame, after the "Reading ..." message below has
    // been drawn.
    if (ThemedButton("Refresh##sslcertstore", &refreshSize, &theme->secondaryButton, theme)) s->listRequested = 1;
    ImGui::SameLine();
    // The first case that applies wins: a pending read, then a read error, then an empty list, and
    // only then the current choice.
    if (s->listRequested) {
        DrawWrappedText("Reading the certificate store ...", theme, 620);
    } else if (s->listError[0]) {
        ColouredWrappedText(s->listError, kRed, 620);
    } else if (s->listLoaded && s->listCount == 0) {
        DrawWrappedText("No certificate with a private key was found in LocalMachine\\My or "
                        "LocalMachine\\WebHosting.",
                        theme, 620);
    } else if (s->storeCert[0]) {
        char text[HV_GS_STATE_TEXT + 80];
        // Only a list that has been read can show that the choice is gone; before that nothing is
        // said about it.
        const bool missing = s->listLoaded && !ChosenIsListed(s);
        snprintf(text, sizeof text, "Chosen: %s%s", s->storeCert,
                 missing ? " (not in the list - removed, or without a private key?)" : "");
        DrawWrappedText(text, theme, 620);
    } else {
        DrawWrappedText("Chosen: none - select a certificate in the list.", theme, 620);
    }
    DrawHintText("The service reads the private key as its own account, not as you: a key you can read here may "
                 "still be refused to it.");
}

// Edits go straight into the model's buffers, except the intermediate file, which is held in the
// dialog state.
void DrawFileChoice(PanelModel* model, GeneralSettingsDialogState* s)
{
    GeneralSettingsBuffers& g = model->general;
    // -1 lets the first row start at the current cursor. Each row stores where it ended in y, and
    // the next one starts there.
    float y = -1;
    int edited = 0;
    // The results are joined with |= because every row has to be drawn; a short-circuiting ||
    // would skip the rows after an edited one.
    edited |= DrawCertificateFileRow(model, &y, "Certificate file", "##sslcertfile", "Browse ...##sslcertfile",
                                     "Select certificate file", "Certificate files (PEM, DER, PKCS#7, PKCS#12)",
                                     "*.pem;*.crt;*.cer;*.der;*.p7b;*.p7c;*.pfx;*.p12", g.certFile);
    edited |= DrawCertificateFileRow(model, &y, "Private key file (if separate)", "##sslkeyfile",
                                     "Browse ...##sslkeyfile", "Select private key file",
                                     "Private key files (PEM, DER, PVK)", "*.pem;*.key;*.der;*.pvk", g.keyFile);
    edited |= DrawCertificateFileRow(model, &y, "Intermediate certificates file (if separate)", "##sslchainfile",
                                     "Browse ...##sslchainfile", "Select intermediate certificates file",
                                     "Intermediate certificate files (PEM, DER, PKCS#7)",
                                     "*.pem;*.crt;*.cer;*.p7b;*.p7c", s->chainFile);
    DrawPanelText("Password or passphrase (if the key or PFX is protected)");
    ImGui::SetNextItemWidth(360 * GetPanelTheme()->scale);
    edited |=
        ThemedTextInput("##sslcertpkeypass", g.keyPass, sizeof g.keyPass, ImGuiInputTextFlags_Password, 0, 0, nullptr);
    // A result for the old files or password no longer applies after any edit, typed or browsed.
    if (edited) ClearCertificateCheck(s);
}

// Splits the report at its newlines and colours each line by how it begins, so the loader's
// wording and the two prefixes here have to stay in step.
void DrawReport(const GeneralSettingsDialogState* s)
{
    PanelTheme* theme = GetPanelTheme();
    const float lineHeight = ImGui::GetTextLineHeightWithSpacing();
    // Leaves two control rows free below the report for the button row, but never goes under three
    // text lines.
    float height = ImGui::GetContentRegionAvail().y - ImGui::GetFrameHeightWithSpacing() * 2;
    if (height < 3 * lineHeight) height = 3 * lineHeight;
    ImGui::BeginChild("##sslcertreport", ImVec2(736 * theme->scale, height), true);
    if (!s->checkReport[0]) {
        DrawWrappedText(s->checkRequested ? "Checking ..."
                                          : "Check certificate reads the values above the way the service will at its "
                                            "next start. Nothing is saved.",
                        theme, 700);
    } else {
        const char* p = s->checkReport;
        // "a\nb" gives two lines. For "a\n" the pointer ends on the closing zero, so no empty last
        // line is drawn.
        while (*p) {
            const char* end = strchr(p, '\n');
            std::string line = end ? std::string(p, end - p) : std::string(p);
            // rfind with position 0 can match only at the start of the line, which makes it a
            // prefix test.
            if (line.rfind("HTTPS certificate warning:", 0) == 0)
                ColouredWrappedText(line.c_str(), kAmber, 700);
            else if (line.rfind("HTTPS certificate could not be loaded:", 0) == 0)
                ColouredWrappedText(line.c_str(), kRed, 700);
            else
                DrawWrappedText(line.c_str(), theme, 700);
            if (!end) break;
            p = end + 1;
        }
    }
    ImGui::EndChild();
}

}  // namespace

// Carries out what the buttons asked for in the previous frame. The page calls it before drawing
// anything, so the results are shown in the same frame. Each flag is cleared before its work, so
// one press leads to one run even when the work fails.
void RunWebInterfaceRequests(PanelModel* model)
{
    GeneralSettingsDialogState* s = GetGeneralSettingsDialogState();
    if (s->listRequested) {
        s->listRequested = 0;
        // Static, so the whole table stays off the stack; the entries are copied into the dialog
        // state's byte records below.
        static StoreCertificateEntry entries[HV_STORE_LIST_MAX];
        int count = ListStoreCertificates(entries, s->listError);
        s->listLoaded = 1;
        s->listSelection = -1;
        // A negative count is kept as an empty list, so loops over the rows need no extra test.
        // listLoaded is set in this case too, which stops the dialog from reading again by itself;
        // Refresh still does.
        s->listCount = count < 0 ? 0 : count;
        for (int i = 0; i < s->listCount; i++) memcpy(s->listEntries[i], &entries[i], sizeof entries[i]);
        // Needs the new count and entries in place, and the -1 above for the case where the chosen
        // certificate is no longer there.
        SelectChosenRow(s);
    }
    if (s->checkRequested) {
        s->checkRequested = 0;
        const GeneralSettingsBuffers& g = model->general;
        // Uses the values as they stand in the dialog, saved or not. Any certSource other than 1
        // means files.
        int loaded = CheckHttpsCertificate(s->certSource == 1 ? 1 : 0, g.certFile, g.keyFile, s->chainFile, g.keyPass,
                                           s->storeCert, s->checkReport, s->checkSummary);
        s->checkState = loaded ? 2 : 3;
        // The newline at the start of the needle ties each match to the start of a line, so the
        // same words inside a line are not counted.
        s->warningCount = CountOccurrences(s->checkReport, "\nHTTPS certificate warning: ");
    }
}

// The list view's cell callback; context is the dialog state. A null context or a row outside the
// list gives an empty string, so a selection left from a longer list does no harm here.
const char* CertificateListCell(int32_t row, int32_t column, char* out, void* context)
{
    const GeneralSettingsDialogState* s = static_cast<const GeneralSettingsDialogState*>(context);
    if (!s || row < 0 || row >= s->listCount) return "";
    const StoreCertificateEntry entry = ReadEntry(s, row);
    // Either way of using the key is enough: exporting it or using it in place.
    const bool usable = entry.exportable || entry.inPlace;
    char text[600];
    switch (column) {
    // Column -1 is not one of the six titles; it answers with a flag, "0" for a usable certificate
    // and "1" for one that is not, instead of cell text.
    case -1: return usable ? "0" : "1";
    case 0: AppendCellText(out, entry.displayName); break;
    case 1: AppendCellText(out, entry.names); break;
    case 2:
        // Keeps only the first ten characters of the expiry text to suit the narrow column.
        snprintf(text, sizeof text, "%.10s", entry.expiryText);
        AppendCellText(out, text);
        break;
    case 3: {
        const size_t n = strlen(entry.thumbprint);
        // Shows the first six and the last four characters: "A1B2C3D4E5F6" becomes
        // "A1B2C3...E5F6". With four characters or fewer the second part is the whole text, so the
        // pointer never goes before its start.
        snprintf(text, sizeof text, "%.6s...%s", entry.thumbprint, n > 4 ? entry.thumbprint + n - 4 : entry.thumbprint);
        AppendCellText(out, text);
        break;
    }
    case 4: {
        // Keeps what follows the last backslash, so "LocalMachine\\My" shows as "My"; a label
        // without one is shown whole.
        const char* slash = strrchr(entry.storeLabel, '\\');
        AppendCellText(out, slash ? slash + 1 : entry.storeLabel);
        break;
    }
    // An exportable key is reported as such even when it could also be used in place.
    case 5: AppendCellText(out, entry.exportable ? "exportable" : entry.inPlace ? "in place" : "not usable"); break;
    default: break;
    }
    return out;
}

// Draws a label, a path box and a browse button, and returns 1 when the path was typed in or
// picked in this frame. path must hold HV_GS_TEXT_SIZE bytes. y may be null; a value of 0 or more
// places the row, and on return it holds the position below it.
int DrawCertificateFileRow(PanelModel* model, float* y, const char* label, const char* inputId, const char* browseLabel,
                           const char* title, const char* filterDescription, const char* filterPattern, char* path)
{
    PanelTheme* theme = GetPanelTheme();
    if (y && *y >= 0) ImGui::SetCursorPosY(*y);
    DrawPanelText(label);
    ImGui::SetNextItemWidth(620 * theme->scale);
    int changed = ThemedTextInput(inputId, path, HV_GS_TEXT_SIZE, 0, 0, 0, nullptr) ? 1 : 0;
    ImGui::SameLine();
    const ImVec2 size(90, 0);
    if (ThemedButton(browseLabel, &size, &theme->secondaryButton, theme)) {
        // An empty path starts browsing in the certificate file's folder, since the key and
        // intermediate files often lie beside it.
        const std::string start = ParentFolderOf(path[0] ? path : model->general.certFile);
        std::vector<FileFilterPair> filters;
        filters.push_back(MakeFileFilter(filterDescription, filterPattern));
        filters.push_back(MakeFileFilter("All Files", "*.*"));
        char chosen[HV_PICKED_PATH_SIZE + 1];
        // When nothing is chosen, the path stays and the row does not count as changed by the
        // button, so a check result survives.
        if (ChooseFile(nullptr, title, start.empty() ? nullptr : start.c_str(), filters, chosen)) {
            CopyBounded(path, HV_GS_TEXT_SIZE, chosen);
            changed = 1;
        }
    }
    if (y) *y = ImGui::GetCursorPosY();
    return changed;
}

void DrawHttpAddressPicker(char* address, const ComboItemList* detected)
{
    // Static because the typed text has to last between frames. Each picker has its own buffer, so
    // HTTP and HTTPS text do not mix.
    static char work[HV_PICKER_WORK_BYTES];
    static const PickerIds ids = {"Select ...##selhttp", "Select IP Address##http", "##ip_customsel", "##prisel",
                                  "Save##ipsel_http",    "Cancel##ipsel_http"};
    DrawAddressPicker(ids, work, address, detected);
}

void DrawHttpsAddressPicker(char* address, const ComboItemList* detected)
{
    static char work[HV_PICKER_WORK_BYTES];
    // The part after ## is not displayed but belongs to ImGui's id, so both pickers can show the
    // same labels and stay separate.
    static const PickerIds ids = {"Select ...##selhttps", "Select IP Address##https", "##ip_customsel_https",
                                  "##ipsel_https",        "Save##ipsel_https",        "Cancel##ipsel_https"};
    DrawAddressPicker(ids, work, address, detected);
}

// Draws the Change button in the page's row and, while it is open, the dialog. Choices are written
// at once into the model and the dialog state, so Close has nothing to apply or undo.
void DrawHttpsCertificateDialog(PanelModel* model)
{
    PanelTheme* theme = GetPanelTheme();
    GeneralSettingsDialogState* s = GetGeneralSettingsDialogState();
    const ImVec2 changeSize(80, 0);
    if (ThemedButton("Change ...##sslcertsource", &changeSize, &theme->secondaryButton, theme)) {
        // The store is read only when it is the source and has not been read yet; later openings
        // reuse the list until Refresh.
        if (s->certSource == 1 && !s->listLoaded) s->listRequested = 1;
        ImGui::OpenPopup("HTTPS Certificate");
    }
    const ImVec2 size(760, 600);
    if (!BeginThemedModal("HTTPS Certificate", ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoSavedSettings, &size, 0,
                          theme))
        return;
    DrawWrappedText("Choose where the web server's HTTPS certificate comes from. Files are read by their content - "
                    "PEM (ASCII, UTF-8 or UTF-16), DER, PKCS#7, PKCS#12/PFX or PVK - and may hold the certificate, "
                    "its key and the intermediate certificates in any arrangement.",
                    theme, 730);
    const int before = s->certSource;
    int32_t source = s->certSource;
    ThemedRadioButton("Certificate files##sslsrc", &source, 0);
    ImGui::SameLine();
    ThemedRadioButton("Windows certificate store##sslsrc", &source, 1);
    s->certSource = source;
    // The old result belonged to the other source. The file paths and the store choice are not
    // changed here, only which of them is used.
    if (s->certSource != before) {
        ClearCertificateCheck(s);
        if (s->certSource == 1 && !s->listLoaded) s->listRequested = 1;
    }
    if (s->certSource == 1)
        DrawStoreChoice(s);
    else
        DrawFileChoice(model, s);

    const ImVec2 checkSize(170, 0);
    if (ThemedButton("Check certificate##sslcertdlg", &checkSize, &theme->secondaryButton, theme)) RequestCheck(s);
    ImGui::SameLine();
    ImGui::AlignTextToFramePadding();
    if (s->checkState == 1) {
        DrawPanelText("Checking ...");
    } else if (s->checkState == 2) {
        ColouredText("Certificate OK", kGreen);
        if (s->warningCount > 0) {
            char text[64];
            snprintf(text, sizeof text, "(%d warning(s) below)", s->warningCount);
            ImGui::SameLine();
            ColouredText(text, kAmber);
        }
    } else if (s->checkState == 3) {
        ColouredText("Certificate problem", kRed);
    } else {
        // The SameLine above left the cursor beside the button; an empty text ends that row, so
        // the report starts below it.
        DrawPanelText("");
    }
    DrawReport(s);

    PlaceDialogButtonRow(1, 100, theme);
    // The place for Close is noted first, because the hint is drawn at the left of the same row
    // and moves the cursor; SetCursorPos then goes back to it.
    const float buttonX = ImGui::GetCursorPosX();
    const float buttonY = ImGui::GetCursorPosY();
    ImGui::SetCursorPosX(ImGui::GetStyle().WindowPadding.x);
    ImGui::AlignTextToFramePadding();
    DrawHintText("Saved with General Settings; the service uses it after its next restart.");
    ImGui::SetCursorPos(ImVec2(buttonX, buttonY));
    const ImVec2 closeSize(100, 0);
    if (ThemedButton("Close##sslcertdlg", &closeSize, &theme->primaryButton, theme)) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
}

// Runs waiting requests, then draws both listen rows, the certificate summary with its dialog, the
// status line, the two certificate creation dialogs and the port message. Edits go directly into
// model->general and the dialog state.
void DrawWebInterfacePage(PanelModel* model)
{
    PanelTheme* theme = GetPanelTheme();
    GeneralSettingsBuffers& g = model->general;
    GeneralSettingsDialogState* s = GetGeneralSettingsDialogState();
    RunWebInterfaceRequests(model);
    const float sc = theme->scale;

    DrawWrappedText("The web interface allows support requests to be submitted using an online form. It also lets "
                    "support agents to work on support requests remotely using a web browser.",
                    theme, 580);
    DrawWrappedText("HTTPS needs a trusted certificate issued by a certification authority. The self-signed "
                    "certificate created at installation is for a first test only: replace it before production "
                    "use.",
                    theme, 580);
    // The controls start after the label column, or after the checkboxes
    // when their labels are wider at this font.
    const ImGuiStyle& style = ImGui::GetStyle();
    const float left = ImGui::GetCursorPosX();
    float column = left + ImGui::CalcTextSize("SSL Certificate path: ").x + 30 * sc;
    // A checkbox is as wide as its square, the inner gap and its label. With left 10 and scale 1,
    // a 130 wide path label gives 170, while a 20 square, gaps of 4 and 8 and a 190 label give
    // 232, so the controls start at 232.
    const float boxEnd = left + ImGui::GetFrameHeight() + style.ItemInnerSpacing.x +
                         ImGui::CalcTextSize("Accept HTTPS connections on ").x + style.ItemSpacing.x;
    if (boxEnd > column) column = boxEnd;
    const ComboItemList* detected = &model->copy.detectedIps;

    ThemedCheckbox("Accept HTTP   connections on ", &g.httpOn);
    ImGui::SameLine(column);
    // The checkbox comes before this, so httpOn is the same at both tests and BeginDisabled and
    // EndDisabled stay paired.
    if (!g.httpOn) ImGui::BeginDisabled();
    DrawListenRow("##ipaddrhttp", g.httpAddr, DrawHttpAddressPicker, detected, "##httpport", &g.httpPort);
    if (!g.httpOn) ImGui::EndDisabled();

    ThemedCheckbox("Accept HTTPS connections on ", &g.httpsOn);
    ImGui::SameLine(column);
    // This block stays open down to the tooltip below. httpsOn must not change in between, or the
    // matching EndDisabled would be missing or one too many.
    if (!g.httpsOn) ImGui::BeginDisabled();
    DrawListenRow("##ipaddrhttps", g.httpsAddr, DrawHttpsAddressPicker, detected, "##httpsport", &g.httpsPort);

    ImGui::AlignTextToFramePadding();
    DrawPanelText("HTTPS certificate: ");
    ImGui::SameLine(column);
    char summary[HV_GS_STATE_TEXT + 40];
    if (s->certSource == 1)
        snprintf(summary, sizeof summary, "Windows certificate store: %s",
                 s->storeCert[0] ? s->storeCert : "none chosen");
    else
        CopyBounded(summary, sizeof summary, g.certFile[0] ? g.certFile : "no certificate file");
    // 316 units, or less when the Change button would not fit beside it.
    float summaryWidth = ImGui::GetContentRegionAvail().x -
                         ThemedButtonWidth("Change ...##sslcertsource", 80, GetPanelTheme()) - style.ItemSpacing.x;
    if (summaryWidth > 316 * sc) summaryWidth = 316 * sc;
    ImGui::SetNextItemWidth(summaryWidth);
    ThemedTextInput("##sslcertsummary", summary, sizeof summary, ImGuiInputTextFlags_ReadOnly, 0, 0, nullptr);
    ImGui::SameLine();
    // The dialog function's first item is its Change button, which the SameLine above puts beside
    // the summary.
    DrawHttpsCertificateDialog(model);
    ImGui::SetCursorPosX(column);
    const ImVec2 checkSize(150, 0);
    if (ThemedButton("Check certificate##sslcerttab", &checkSize, &theme->secondaryButton, theme)) RequestCheck(s);
    char status[HV_STATUS_TEXT_BYTES];
    ImVec4 colour;
    bool coloured = false;
    // Built after the button above, so a press already shows "Checking ..." in this frame.
    BuildStatusText(model, s, status, &colour, &coloured);
    if (coloured)
        ColouredWrappedText(status, colour, 580);
    else
        DrawWrappedText(status, theme, 580);
    // IsItemHovered asks about the item drawn last, the status text, so nothing may be drawn
    // between them. The flag lets the report be read while HTTPS is off and the row is disabled.
    if (s->checkReport[0] && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
        ImGui::BeginTooltip();
        ImGui::PushTextWrapPos(ImGui::GetFontSize() * 34);
        // Dividing by the scale turns the pixel width into the unscaled units used for the other
        // wrapped texts, so it agrees with the wrap position set above.
        DrawWrappedText(s->checkReport, theme, ImGui::GetFontSize() * 34 / sc);
        ImGui::PopTextWrapPos();
        ImGui::EndTooltip();
    }
    if (!g.httpsOn) ImGui::EndDisabled();

    // Drawn after EndDisabled, so a certificate request or a self-signed certificate can be
    // started while HTTPS is off.
    DrawCertificateRequestDialog(model);
    ImGui::SameLine();
    DrawSelfSignedCertificateDialog(model);

    int32_t badPort = 0;
    // Tested in every frame, so the message follows the typing. 0 means no objection, 2 a port
    // shared by HTTP and HTTPS, and any other value a port out of range; badPort names the port.
    // Here the result only leads to a message.
    const int verdict = model->ValidateWebPorts(&badPort);
    if (verdict != 0) {
        char text[128];
        if (verdict == 2)
            snprintf(text, sizeof text, "HTTPS and HTTP cannot share port %d - the web server would not start.",
                     badPort);
        else
            snprintf(text, sizeof text, "Port %d is not a valid TCP port (1 to 65535).", badPort);
        ColouredText(text, kRed);
    }
}
