// hv_certificate_dialogs.cpp - the Web interface tab's certificate request
// and self-signed certificate dialogs: the six subject fields (typed or
// imported from an existing request or certificate), the folder choice, and
// files written under free names so that no existing key is ever replaced.
#include <imgui.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <string>
#include <vector>

#include "core/hv_data_folder.h"
#include "guisource/hv_message_box.h"
#include "guisource/hv_themed_modal.h"
#include "guisource/hv_themed_widgets.h"
#include "guisource/hv_widget_state.h"
#include "guisource/panel/hv_dialog_draw.h"
#include "guisource/panel/hv_general_settings_pages.h"
#include "guisource/panel/hv_web_interface_page.h"
#include "guisource/panelcore/hv_cert_request.h"
#include "guisource/panelcore/hv_country_list.h"
#include "guisource/panelcore/hv_file_pickers.h"
#include "guisource/panelcore/hv_panel_model.h"
#include "platform/hv_clock.h"
#include "platform/hv_files.h"
#include "web/hv_self_signed_cert.h"

namespace {

// Size in bytes with the closing zero, so a field holds 199 bytes of text. CopyField cuts imported
// values to it and DrawSubjectRows gives it to the inputs as their limit.
#define HV_SUBJECT_FIELD 200
// Longest request or key path CreateRequest accepts from folder, date, domain and ending, before
// any number that makes the name free.
#define HV_LONGEST_PATH  390
// The self-signed file name after the folder: "/sslcert_selfsigned_yyyymmdd.pem".
#define HV_SELF_SIGNED_FOLDER_MAX 294

// What one dialog keeps between frames. The inputs write straight into these buffers, and the
// country lists survive ResetFields.
struct SubjectFields {
    char domain[HV_SUBJECT_FIELD];
    char department[HV_SUBJECT_FIELD];
    char organisation[HV_SUBJECT_FIELD];
    char city[HV_SUBJECT_FIELD];
    char state[HV_SUBJECT_FIELD];
    char countryText[HV_SUBJECT_TEXT_SIZE];
    int32_t countryIndex;
    // Set by Cancel or by a closed result box. The dialog acts on it at the end of its frame,
    // inside its own popup.
    bool closeRequested;
    std::vector<std::string> countryTexts;  // "name [code]", built on first opening
    // Pointers into the strings of countryTexts, in the same order as CountryList(). Changing
    // countryTexts would leave them dangling.
    std::vector<const char*> countryItems;
};

struct RequestDialog {
    SubjectFields fields;
    // Kept outside SubjectFields, so a failed import, which resets the fields, leaves the tick as
    // it was.
    bool useNewKey;
};

struct SelfSignedDialog {
    SubjectFields fields;
    // Carries the path of the new file from CreateSelfSigned to UseSelfSignedFile, because the Yes
    // or No answer comes in a later frame.
    char lastFile[HV_GS_TEXT_SIZE];
};

// Each dialog has its own state, so details typed in one do not appear in the other.
RequestDialog g_request;
SelfSignedDialog g_selfSigned;

// The message box names of one dialog.
struct BoxNames {
    // The name ties ShowMessageBox in ImportSubject to the DrawMessageBox call in the dialog. Both
    // must use the same name or the box is never drawn.
    const char* openError;
    const char* parseError;
};
const BoxNames kRequestBoxes = {"mb_csrcert_open_err", "mb_csrcert_parse_err"};
const BoxNames kSelfSignedBoxes = {"mb_cert_open_err", "mb_cert_parse_err"};

// Empties the texts by their first byte and selects the default country. The country lists are
// left alone because they do not depend on the input.
void ResetFields(SubjectFields* f)
{
    f->domain[0] = f->department[0] = f->organisation[0] = f->city[0] = f->state[0] = f->countryText[0] = 0;
    f->countryIndex = HV_COUNTRY_DEFAULT_INDEX;
    f->closeRequested = false;
}

// The title is also the popup's identifier, so it must match the one the dialog passes to
// BeginThemedModal.
void OpenSubjectDialog(SubjectFields* f, const char* title)
{
    ResetFields(f);
    // Built once and kept for the life of the program. The pointers are collected in a second
    // loop, since push_back may move the strings while the vector grows.
    if (f->countryTexts.empty()) {
        const CountryEntry* list = CountryList();
        for (int i = 0; i < HV_COUNTRY_COUNT; i++)
            f->countryTexts.push_back(std::string(list[i].name) + " [" + list[i].code + "]");
        for (const std::string& text : f->countryTexts) f->countryItems.push_back(text.c_str());
    }
    ImGui::OpenPopup(title);
}

// Gives an empty code for an index outside the list, which AllFieldsFilled then counts as a
// missing country.
const char* SelectedCountryCode(const SubjectFields* f)
{
    if (f->countryIndex < 0 || f->countryIndex >= HV_COUNTRY_COUNT) return "";
    return CountryList()[f->countryIndex].code;
}

// A field counts as filled when its first byte is not zero. Both create functions call this before
// they write a file.
bool AllFieldsFilled(const SubjectFields* f)
{
    return SelectedCountryCode(f)[0] && f->state[0] && f->city[0] && f->organisation[0] && f->department[0] &&
           f->domain[0];
}

// "yyyymmdd" of the local day.
void LocalDateText(char* out, size_t size)
{
    const time_t now = (time_t)WallClockNow();
    struct tm day;
    // tm_year counts from 1900 and tm_mon from 0, so 125, 2 and 7 become "20250307".
    localtime_r(&now, &day);
    snprintf(out, size, "%d%02d%02d", day.tm_year + 1900, day.tm_mon + 1, day.tm_mday);
}

// The folder of the certificate file setting, else <data>/certs (created
// 0750 with the data folder when missing).
std::string DefaultFolder(const PanelModel* model)
{
    // Only the starting point for the folder picker: the user may still go elsewhere. It is empty
    // when neither the setting nor the data folder gives a folder.
    const std::string parent = ParentFolderOf(model->general.certFile);
    if (!parent.empty()) return parent;
    char data[HV_DATA_FOLDER_SIZE];
    GetDataFolder(data);
    if (!data[0]) return std::string();
    const std::string certs = std::string(data) + "/certs";
    CreateFolderPath(certs.c_str(), 0750);
    return certs;
}

// Each character that cannot stand in a file name becomes "_", so the name
// stays inside the chosen folder.
std::string FileNamePart(const char* text)
{
    // A wildcard domain such as "*.example.com" becomes "_.example.com", and "a/b" becomes "a_b"
    // instead of naming a subfolder.
    std::string out(text);
    for (char& c : out)
        if (strchr(" \"*/:<>?\\|", c)) c = '_';
    return out;
}

// An imported value cut to the field (199 bytes) on a character boundary.
void CopyField(char* field, const char* text)
{
    size_t n = strlen(text);
    if (n > HV_SUBJECT_FIELD - 1) {
        // text[n] is the first byte left out. While it is a UTF-8 continuation byte (10xxxxxx) the
        // cut would split a character, so n moves back. With a two-byte character at 198 and 199,
        // n goes from 199 to 198 and the whole character is dropped.
        n = HV_SUBJECT_FIELD - 1;
        while (n > 0 && ((unsigned char)text[n] & 0xC0) == 0x80) n--;
    }
    memcpy(field, text, n);
    field[n] = 0;
}

// Reads the chosen file first as a request and, if that fails, as a certificate. Success fills all
// six fields; failure shows one of the dialog's two error boxes and empties the fields, typed
// values included.
void ImportSubject(PanelModel* model, SubjectFields* f, const BoxNames& boxes)
{
    const GeneralSettingsBuffers& g = model->general;
    // Starts beside the private key file when one is set, else beside the certificate file. A
    // setting without a folder part is passed on as it stands.
    std::string start = g.keyFile[0] ? ParentFolderOf(g.keyFile) : ParentFolderOf(g.certFile);
    if (start.empty()) start = g.keyFile[0] ? g.keyFile : g.certFile;
    std::vector<FileFilterPair> filters;
    filters.push_back(MakeFileFilter("CSR Files", "*.csr;*.req;*.pem;*.p10;*.txt"));
    filters.push_back(MakeFileFilter("All Files", "*.*"));
    char path[HV_PICKED_PATH_SIZE + 1];
    // Cancelling the picker leaves the typed details untouched.
    if (!ChooseFile(nullptr, "Select CSR or Certificate file", start.empty() ? nullptr : start.c_str(), filters, path))
        return;
    // Read into buffers of the reader's size first, because CopyField has to cut the values to the
    // smaller or different size of the input fields.
    char cn[HV_SUBJECT_TEXT_SIZE], ou[HV_SUBJECT_TEXT_SIZE], o[HV_SUBJECT_TEXT_SIZE], l[HV_SUBJECT_TEXT_SIZE],
        st[HV_SUBJECT_TEXT_SIZE];
    int result = ReadRequestSubject(path, cn, ou, o, l, st, f->countryText);
    // This result replaces the first one, so the message below tells how reading the file as a
    // certificate failed.
    if (result != 0) result = ReadCertificateSubject(path, cn, ou, o, l, st, f->countryText);
    if (result == 0) {
        CopyField(f->domain, cn);
        CopyField(f->department, ou);
        CopyField(f->organisation, o);
        CopyField(f->city, l);
        CopyField(f->state, st);
        // The combo works by index, so the imported country code is turned into a position in the
        // list.
        f->countryIndex = FindCountryByCode(f->countryText);
        return;
    }
    if (result == 1)
        ShowMessageBox(boxes.openError, "Could not open file", "Could not open CSR or Certificate file!", 4);
    else
        ShowMessageBox(boxes.parseError, "Could not parse file", "Could not parse CSR or Certificate file!", 4);
    // ResetFields also clears closeRequested, so its value is carried across the reset.
    const bool keep = f->closeRequested;
    ResetFields(f);
    f->closeRequested = keep;
}

// Draws a label of one or two lines and leaves the cursor at column for the input that follows.
// Call it directly before that input.
void Label(const char* text, float column)
{
    const char* newline = strchr(text, '\n');
    if (newline) {
        DrawPanelText(std::string(text, newline - text).c_str());
        DrawPanelText(newline + 1);
        ImGui::SameLine(column);
        // SameLine puts the cursor level with the second label line. Moving up half a line pitch
        // centres the input between the two lines: 10 pixels for a pitch of 20.
        ImGui::SetCursorPosY(ImGui::GetCursorPosY() - ImGui::GetTextLineHeightWithSpacing() / 2);
    } else {
        ImGui::AlignTextToFramePadding();
        DrawPanelText(text);
        ImGui::SameLine(column);
    }
}

void DrawSubjectRows(SubjectFields* f)
{
    PanelTheme* theme = GetPanelTheme();
    const float width = 300 * theme->scale;
    struct Row {
        const char* label;
        const char* id;
        char* field;
        const char* hint;
    };
    // Rebuilt every frame with pointers into the dialog's fields, so each input edits the stored
    // text directly.
    const Row rows[5] = {
        {"Domain name\n(e.g. support.example.com)", "##csr_domain", f->domain, "support.example.com"},
        {"Department\n(organizational unit)", "##csr_dept", f->department, "My Department"},
        {"Organization\n(spell out symbols)", "##csr_org", f->organisation, "My Company, LLC"},
        {"City\n(full name)", "##csr_city", f->city, "Springfield"},
        {"State / province\n(full name)", "##csr_state", f->state, "Illinois"},
    };
    // The label column fits the widest label line.
    float widest = 0;
    for (const Row& row : rows) {
        const char* newline = strchr(row.label, '\n');
        // Measures up to the line break. Without one, newline is null and CalcTextSize measures
        // the whole label.
        const float a = ImGui::CalcTextSize(row.label, newline).x;
        const float b = newline ? ImGui::CalcTextSize(newline + 1).x : 0;
        widest = a > widest ? a : widest;
        widest = b > widest ? b : widest;
    }
    // Counted from the window's left edge, as SameLine expects, with a scaled gap of 20 after the
    // widest label.
    const float column = ImGui::GetCursorPosX() + widest + 20 * theme->scale;
    for (const Row& row : rows) {
        Label(row.label, column);
        ImGui::SetNextItemWidth(width);
        ThemedTextInput(row.id, row.field, HV_SUBJECT_FIELD, 0, 0, 0, row.hint);
    }
    Label("Country", column);
    ImGui::SetNextItemWidth(width);
    // The index is tested before it is used, so a country that is not in the list shows as an
    // empty choice.
    const char* preview =
        f->countryIndex >= 0 && f->countryIndex < (int)f->countryItems.size() ? f->countryItems[f->countryIndex] : "";
    ThemedCombo("##csr_country", preview, f->countryItems.data(), (int32_t)f->countryItems.size(), &f->countryIndex, 0,
                0);
}

// The Create and Cancel pair at the right; 1 for Create.
int DrawCreateCancel(const char* create, const char* cancel, SubjectFields* f)
{
    PanelTheme* theme = GetPanelTheme();
    ImGui::Separator();
    const float width = 100 * theme->scale;
    // Room for two scaled buttons and the gap between them. At scale 1.5 with a spacing of 8 the
    // pair starts 2 * 150 + 8 = 308 pixels from the right edge.
    ImGui::SetCursorPosX(ImGui::GetWindowContentRegionMax().x - 2 * width - ImGui::GetStyle().ItemSpacing.x);
    const ImVec2 size(100, 0);
    const int pressed = ThemedButton(create, &size, &theme->primaryButton, theme);
    ImGui::SameLine();
    // Only notes the wish to close, so the rest of the frame is still drawn before the popup goes.
    if (ThemedButton(cancel, &size, &theme->secondaryButton, theme)) f->closeRequested = true;
    return pressed;
}

// Goes through folder choice, length check, field check, free names and writing. Each failure
// returns before the settings change, and cancelling the folder picker ends it without a message.
void CreateRequest(PanelModel* model)
{
    SubjectFields* f = &g_request.fields;
    const std::string start = DefaultFolder(model);
    char folder[HV_PICKED_PATH_SIZE + 1];
    if (!ChooseFolder(nullptr, "Select folder to save CSR file and private key file", start.c_str(), folder)) return;
    char date[16];
    LocalDateText(date, sizeof date);
    const std::string stem = std::string(date) + "_" + FileNamePart(f->domain);
    // The 5 stands for the slash and the four characters of ".csr" or ".key". For
    // "support.example.com" the stem has 8 + 1 + 19 = 28 characters, so the folder may have up to
    // 390 - 28 - 5 = 357 bytes.
    if (strlen(folder) + stem.size() + 5 > HV_LONGEST_PATH) {
        ShowMessageBox("mb_csr_pathlong_err", "Folder path too long",
                       "The selected folder's path plus the domain-based file name is too long. Pick a folder with a "
                       "shorter path.",
                       4);
        return;
    }
    if (!AllFieldsFilled(f)) {
        ShowMessageBox("mb_csr_field_err", "Some CSR fields are empty",
                       "Could not create CSR because some CSR fields are empty", 4);
        return;
    }
    // A numbered name that would not fit a setting counts as a failed write.
    char requestPath[HV_GS_TEXT_SIZE], keyPath[HV_GS_TEXT_SIZE];
    // The order must match out: the first name goes to requestPath, the second to keyPath. Both
    // are asked for in one call, so they succeed or fail as a pair.
    static const char* const kEndings[2] = {".csr", ".key"};
    char* const out[2] = {requestPath, keyPath};
    // The names must be chosen before the request is created, since that call reads both paths.
    // The || keeps this order and skips the writing when no name was found.
    if (ChooseFreeFileNames(folder, stem.c_str(), kEndings, 2, out, sizeof requestPath) != 0 ||
        CreateCertificateRequest(SelectedCountryCode(f), f->state, f->city, f->organisation, f->department, f->domain,
                                 requestPath, keyPath) != 0) {
        ShowMessageBox("mb_csr_write_err", "Could not create CSR",
                       "Could not create CSR and corresponding private key file", 4);
        return;
    }
    // Reached only once both files are written, so the setting never points to a key that failed
    // to be created. An earlier certificate check no longer fits the changed key, so it is
    // cleared.
    if (g_request.useNewKey) {
        snprintf(model->general.keyFile, sizeof model->general.keyFile, "%s", keyPath);
        GeneralSettingsDialogState* s = GetGeneralSettingsDialogState();
        s->certSource = 0;
        ClearCertificateCheck(s);
    }
    char text[1000];
    snprintf(text, sizeof text, "CSR file written to %s\n\nPrivate key file written to %s", requestPath, keyPath);
    ShowMessageBox("mb_csr_write_ok", "Successfully created CSR", text, 3);
}

// Checks the fields before it asks for a folder, then writes one file and shows a question.
// UseSelfSignedFile acts on the answer later.
void CreateSelfSigned(PanelModel* model)
{
    SubjectFields* f = &g_selfSigned.fields;
    if (!AllFieldsFilled(f)) {
        ShowMessageBox("mb_cert_field_err", "Some Certificate fields are empty",
                       "Could not create Certificate because some fields are empty", 4);
        return;
    }
    const std::string start = DefaultFolder(model);
    char folder[HV_PICKED_PATH_SIZE + 1];
    if (!ChooseFolder(nullptr, "Select folder for the new certificate and private key", start.c_str(), folder)) return;
    // The file name does not contain the domain, so the folder's length alone decides. The slash,
    // name, date and ending take 1 + 19 + 8 + 4 = 32 bytes, so a folder of 294 gives a path of 326
    // before any added number.
    if (strlen(folder) > HV_SELF_SIGNED_FOLDER_MAX) {
        ShowMessageBox("mb_cert_pathlong_err", "Folder path too long",
                       "The selected folder's path is too long for the certificate file. Pick a folder with a shorter "
                       "path.",
                       4);
        return;
    }
    char date[16];
    LocalDateText(date, sizeof date);
    const std::string stem = std::string("sslcert_selfsigned_") + date;
    char path[HV_GS_TEXT_SIZE];
    static const char* const kEnding[1] = {".pem"};
    char* const out[1] = {path};
    if (ChooseFreeFileNames(folder, stem.c_str(), kEnding, 1, out, sizeof path) != 0 ||
        CreateSelfSignedCertificate(SelectedCountryCode(f), f->state, f->city, f->organisation, f->department,
                                    f->domain, nullptr, path) != 0) {
        ShowMessageBox("mb_cert_write_err", "Could not create Certificate", "Could not create Certificate file", 4);
        return;
    }
    // Stored before the question is shown, because path is gone by the time it is answered.
    snprintf(g_selfSigned.lastFile, sizeof g_selfSigned.lastFile, "%s", path);
    char text[1000];
    snprintf(text, sizeof text,
             "Certificate and private key written to %s\n\nDo you want to set this as the new SSL certificate?", path);
    ShowMessageBox("mb_cert_write_ok", "Successfully created Certificate", text, 3);
    // A question: Yes and No instead of Ok.
    FindNamedWidgetState("mb_cert_write_ok")->buttonSet = 2;
}

// Points the settings buffers at the new file. It holds both certificate and key, so the separate
// key and chain entries are emptied; a leftover key would belong to another certificate.
void UseSelfSignedFile(PanelModel* model)
{
    GeneralSettingsBuffers& g = model->general;
    GeneralSettingsDialogState* s = GetGeneralSettingsDialogState();
    snprintf(g.certFile, sizeof g.certFile, "%s", g_selfSigned.lastFile);
    g.keyFile[0] = 0;
    s->chainFile[0] = 0;
    s->certSource = 0;
    ClearCertificateCheck(s);
}

}  // namespace

// Runs every frame: it draws the opening button and, while the popup is open, the whole dialog.
// Create and import only show message boxes by name; those are drawn further down, and their
// answers decide whether the dialog closes.
void DrawCertificateRequestDialog(PanelModel* model)
{
    PanelTheme* theme = GetPanelTheme();
    const ImVec2 openSize(271, 0);
    if (ThemedButton("Create certificate request (CSR)...", &openSize, &theme->primaryButton, theme)) {
        g_request.useNewKey = false;
        OpenSubjectDialog(&g_request.fields, "Create Certificate Signing Request");
    }
    // EndPopup may only be called when this returned true, so the early return skips it.
    if (!BeginThemedModal("Create Certificate Signing Request",
                          ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings, nullptr, 0, theme))
        return;
    SubjectFields* f = &g_request.fields;
    DrawWrappedText("Create a certificate request and its private key, or import existing subject details. Send only "
                    "the CSR to your certificate authority. Keep the private key confidential.",
                    theme, 520);
    const ImVec2 importSize(300, 0);
    // Handled before the rows are drawn, so imported values show in the same frame.
    if (ThemedButton("Import subject details...", &importSize, &theme->secondaryButton, theme))
        ImportSubject(model, f, kRequestBoxes);
    DrawSubjectRows(f);
    ThemedCheckbox("Use the new private key for HTTPS (fills Private key file)", &g_request.useNewKey);
    ImGui::PushStyleColor(ImGuiCol_Text, theme->disabledTextColor);
    DrawWrappedText("Tick this only if you will also select the certificate issued for this request as the "
                    "Certificate file - HTTPS needs the two together.",
                    theme, 470);
    ImGui::PopStyleColor();
    if (DrawCreateCancel("Create##csr", "Cancel##csr", f)) CreateRequest(model);

    int32_t closed = 0;
    // These boxes get no closed flag: after an import, path or field error the dialog stays open
    // for another try.
    DrawMessageBox(nullptr, kRequestBoxes.openError, nullptr);
    DrawMessageBox(nullptr, kRequestBoxes.parseError, nullptr);
    DrawMessageBox(nullptr, "mb_csr_pathlong_err", nullptr);
    DrawMessageBox(nullptr, "mb_csr_field_err", nullptr);
    DrawMessageBox(&closed, "mb_csr_write_ok", nullptr);
    if (closed) f->closeRequested = true;
    // Cleared between the boxes so that each answer is read on its own.
    closed = 0;
    DrawMessageBox(&closed, "mb_csr_write_err", nullptr);
    if (closed) f->closeRequested = true;
    // CloseCurrentPopup closes the popup being drawn, so it must run before EndPopup and after the
    // message boxes are finished.
    if (f->closeRequested) {
        f->closeRequested = false;
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

// Same frame order as the request dialog, except that the success box asks a question whose answer
// may change the certificate settings.
void DrawSelfSignedCertificateDialog(PanelModel* model)
{
    PanelTheme* theme = GetPanelTheme();
    const ImVec2 openSize(271, 0);
    if (ThemedButton("Create self-signed certificate...", &openSize, &theme->primaryButton, theme))
        OpenSubjectDialog(&g_selfSigned.fields, "Create Self Signed Certificate");
    if (!BeginThemedModal("Create Self Signed Certificate",
                          ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings, nullptr, 0, theme))
        return;
    SubjectFields* f = &g_selfSigned.fields;
    DrawWrappedText("Create a self-signed certificate and private key, valid for one year. Enter the subject details "
                    "below, or import them from an existing CSR or certificate.",
                    theme, 520);
    const ImVec2 importSize(300, 0);
    if (ThemedButton("Import subject details...##cert", &importSize, &theme->secondaryButton, theme))
        ImportSubject(model, f, kSelfSignedBoxes);
    DrawSubjectRows(f);
    if (DrawCreateCancel("Create##cert", "Cancel##cert", f)) CreateSelfSigned(model);

    int32_t closed = 0, yes = 0;
    DrawMessageBox(nullptr, kSelfSignedBoxes.openError, nullptr);
    DrawMessageBox(nullptr, kSelfSignedBoxes.parseError, nullptr);
    DrawMessageBox(nullptr, "mb_cert_pathlong_err", nullptr);
    DrawMessageBox(nullptr, "mb_cert_field_err", nullptr);
    DrawMessageBox(&closed, "mb_cert_write_ok", &yes);
    // Either answer closes the dialog; only Yes puts the new file into the settings.
    if (closed) {
        if (yes) UseSelfSignedFile(model);
        f->closeRequested = true;
    }
    closed = 0;
    DrawMessageBox(&closed, "mb_cert_write_err", nullptr);
    // A failed write closes the dialog as well, once its message is dismissed.
    if (closed) f->closeRequested = true;
    if (f->closeRequested) {
        f->closeRequested = false;
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}
