// hv_ai_providers_page.cpp - the AI Assistant window's page: the AI
// connections of the editable copy, the knowledge sources folder with the
// register's status, and its windows "Knowledge files", "AI hook" (the
// connection editor with its test) and "Product brief" (edit, compile,
// review, use).
#include "guisource/panel/hv_ai_providers_page.h"

#include <imgui.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "core/hv_data_folder.h"
#include "guisource/hv_list_view.h"
#include "guisource/hv_panel_theme.h"
#include "guisource/hv_themed_modal.h"
#include "guisource/hv_themed_widgets.h"
#include "guisource/panel/hv_dialog_draw.h"
#include "guisource/panel/hv_integration_widgets.h"
#include "guisource/panel/hv_text_editor_box.h"
#include "guisource/panelcore/hv_ai_request.h"
#include "guisource/panelcore/hv_panel_model.h"

namespace {

// These titles are also popup ids, shared between OpenPopup and BeginWindow, so both sides must
// use the same constant.
const char* const kKnowledgeTitle = "Knowledge files";
const char* const kHookTitle = "AI hook";
const char* const kBriefTitle = "Product brief";
const ImVec4 kRed(190 / 255.f, 40 / 255.f, 40 / 255.f, 1);
const ImVec4 kAmber(176 / 255.f, 108 / 255.f, 0, 1);
const ImVec4 kGreen(16 / 255.f, 124 / 255.f, 16 / 255.f, 1);
const char* const kBriefUnavailable = "Not enough memory for the brief editor, so the stored brief is kept unchanged.";
const char* const kNoUndo = "Not enough memory for an undo copy, so the brief is read-only in this dialog.";
// The position is the stored provider number, so the order must stay in step with the numbers
// AiHookListCell turns into names.
const char* const kProviders[] = {"Raw passthrough", "Claude (Anthropic)", "ChatGPT (OpenAI)", "Grok (xAI)"};
// Indexed by deliveryIsCommand: 0 is the endpoint, 1 the command.
const char* const kDeliveries[] = {"HTTP endpoint", "Local command"};

int Button(const char* label, float width, bool primary)
{
    PanelTheme* theme = GetPanelTheme();
    const ImVec2 size(width, 0);
    return ThemedButton(label, &size, primary ? &theme->primaryButton : &theme->secondaryButton, theme);
}

// A button that may be disabled; its reason shows as a tooltip also while disabled.
int ButtonWithReason(const char* label, float width, bool primary, const char* reason)
{
    // A null reason means the button works. Any other value both disables it and supplies the
    // tooltip, so no button can be disabled without an explanation.
    if (reason) ImGui::BeginDisabled();
    int pressed = Button(label, width, primary);
    if (reason) {
        ImGui::EndDisabled();
        if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
            ImGui::BeginTooltip();
            DrawPanelText(reason);
            ImGui::EndTooltip();
        }
    }
    // Reports no press while disabled, which lets callers use the pointer whose absence was the
    // reason.
    return reason ? 0 : pressed;
}

// When this returns true the caller must finish with ImGui::EndPopup on every path; when false it
// must not call it.
bool BeginWindow(const char* title, float width, float height)
{
    const ImVec2 size(width, height);
    return BeginThemedModal(title, ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoSavedSettings, &size, 0,
                            GetPanelTheme()) != 0;
}

}  // namespace

// Text wrapped at width in colour, at most maxLines lines; the whole text as a
// tooltip when it is cut and the mouse rests on it.
void DrawClippedText(const char* text, ImVec4 colour, float width, int maxLines)
{
    // Nothing is drawn and the cursor does not move for empty text or a width too small to be of
    // use.
    if (!text || !*text || width < 8) return;
    const float alpha = ImGui::GetStyle().Alpha;
    if (alpha < 1) colour.w *= alpha;
    const float lineHeight = ImGui::GetTextLineHeight();
    const ImVec2 full = ImGui::CalcTextSize(text, nullptr, false, width);
    // The smaller of the wrapped height and the allowed lines. Five lines of 16 pixels with
    // maxLines 2 give 32 instead of 80.
    const float shown = full.y < lineHeight * (float)maxLines ? full.y : lineHeight * (float)maxLines;
    const ImVec2 start = ImGui::GetCursorScreenPos();
    // The clip rectangle takes screen coordinates, while the wrap position two lines on is
    // relative to the window. The two must not be swapped.
    ImGui::PushClipRect(start, ImVec2(start.x + width, start.y + shown), true);
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
    DrawPanelText(text);
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
    ImGui::PopClipRect();
    // Going back and placing a Dummy reserves just the visible height, so cut lines push nothing
    // down. The Dummy also becomes the item that the hover test below looks at.
    ImGui::SetCursorScreenPos(start);
    ImGui::Dummy(ImVec2(width, shown));
    if (full.y > shown && ImGui::IsItemHovered()) {
        ImGui::BeginTooltip();
        ImGui::PushTextWrapPos(34 * ImGui::GetFontSize());
        ImGui::TextUnformatted(text);
        ImGui::PopTextWrapPos();
        ImGui::EndTooltip();
    }
}

// Walks the linked list from its head for each cell, and returns an empty text when the row lies
// past the end. Column -1 is the row style, "1" for an inactive connection.
const char* AiHookListCell(int32_t row, int32_t column, char* out, void* context)
{
    PanelModel* model = static_cast<PanelModel*>(context);
    AIHookRowNode* node = model->copy.lists.aiHookList.first;
    for (int32_t i = 0; node && i < row; i++) node = node->next;
    if (!node) return "";
    switch (column) {
    case -1: snprintf(out, 391, "%d", node->isnotactive != 0 ? 1 : 0); return out;
    case 0: snprintf(out, 391, "%s", node->name.CStr()); return out;
    case 1: {
        // A number other than 1, 2 or 3 reads as "Raw".
        const char* name = node->providertype == 1   ? "Claude"
                           : node->providertype == 2 ? "ChatGPT"
                           : node->providertype == 3 ? "Grok"
                                                     : "Raw";
        snprintf(out, 391, "%.30s", name);
        return out;
    }
    default: snprintf(out, 391, "%s", node->model.CStr()); return out;
    }
}

const char* KnowledgeFileListCell(int32_t row, int32_t column, char* out, void* context)
{
    PanelModel* model = static_cast<PanelModel*>(context);
    // The list view can ask for a row outside the current index, and knowledgeIndex must not be
    // read there.
    if (row < 0 || row >= model->knowledge.knowledgeCount) return "";
    const AIKnowFileRow* r = model->knowledge.knowledgeIndex[row];
    switch (column) {
    case -1: return "0";
    case 0: snprintf(out, 391, "%s", r->name.CStr()); return out;
    case 1:
        // Kilobytes are rounded up, so 1 byte shows as 1 KB and 1025 bytes as 2 KB. From 1048576
        // bytes on it is megabytes with one decimal: 1572864 bytes show as 1.5 MB.
        if (r->filesize < 1048576)
            snprintf(out, 391, "%u KB", (unsigned)((r->filesize + 1023) / 1024));
        else
            snprintf(out, 391, "%.1f MB", (double)r->filesize / 1048576.0);
        return out;
    default: {
        // A status not listed here leaves state null and falls through to "Not indexed: " with the
        // note stored in the row.
        const char* state = r->status == 0   ? "Indexed"
                            : r->status == 1 ? "Pending"
                            : r->status == 2 ? "In use - retried later"
                            : r->status == 4 ? "Indexed (some bytes replaced)"
                                             : nullptr;
        if (state) return state;
        // The prefix takes 13 bytes, so 376 bytes of note and the terminator make 390 and fit the
        // 391. A cut inside a UTF-8 character moves back to its first byte: for a character at
        // bytes 375 to 377, n goes from 376 to 375 and the whole character is left out.
        int n = r->statusnote.Length() < 376 ? r->statusnote.Length() : 376;
        while (n > 0 && n < r->statusnote.Length() && ((unsigned char)r->statusnote.CStr()[n] & 0xC0) == 0x80) n--;
        snprintf(out, 391, "%s%.*s", "Not indexed: ", n, r->statusnote.CStr());
        return out;
    }
    }
}

namespace {

// The longest tail of text that fits room, as "...tail" (halving search).
std::string TailThatFits(const char* text, float room)
{
    if (ImGui::CalcTextSize(text).x <= room) return text;
    const int length = (int)strlen(text);
    int low = 1, high = length;
    // Looks for the smallest start whose tail still fits with the dots. With length 10 and start 4
    // as the answer, it tries 5 (fits), 3 (too wide), 4 (fits) and stops. If no tail fits, it ends
    // at the length and only the dots remain.
    while (low < high) {
        const int middle = (low + high) / 2;
        if (ImGui::CalcTextSize((std::string("...") + (text + middle)).c_str()).x <= room)
            high = middle;
        else
            low = middle + 1;
    }
    while (high < length && ((unsigned char)text[high] & 0xC0) == 0x80) high++;
    // The start was moved forward past UTF-8 continuation bytes so the tail begins with a whole
    // character; moving back instead could make it too wide again.
    return std::string("...") + (text + high);
}

// Returns null when a test or compile may start, otherwise the text for the disabled button. The
// first obstacle found is the one shown, so the user clears them one after another.
const char* RequestReason(const PanelModel* model, bool compile)
{
    const AiConnectionEditor& e = model->aiEditor;
    if (e.deliveryIsCommand) return compile ? "Compile needs an HTTP connection" : "Test needs an HTTP connection";
    if (!e.endpointText[0]) return "Enter the endpoint first";
    // Tests and compiles share one current request, so either kind blocks both.
    if (CurrentAiRequest()) return HV_AI_STILL_FINISHING;
    return nullptr;
}

// The connection test's row: progress with its cancel, or the last message with the test button.
// The connection editor's test row, left of its footer buttons (width
// units): the last test's result and "Test connection", or the running test's
// progress and "Cancel test".
void DrawAiTestRow(PanelModel* model, float width)
{
    AiTestRequest* r = CurrentAiRequest();
    // The row is split into a text part and a button column of 128 at its right end, used by both
    // the running and the idle look.
    const float right = width - 128;
    const float x = ImGui::GetCursorPosX();
    // Kind 2 is a connection test. One that is consumed or discarded no longer shows progress; the
    // idle row appears instead, with its button disabled for as long as CurrentAiRequest still
    // returns a request.
    if (r && r->kind == 2 && !r->consumed && !r->discard) {
        // Read once so that the text and the button agree within the frame, even if the state
        // changes while they are drawn.
        const int cancelling = AiRequestCancelled(r);
        char line[320];
        if (cancelling)
            snprintf(line, sizeof line, "Cancelling...");
        else
            snprintf(line, sizeof line, "Testing %s... %d s", r->connectionName,
                     (int)((AiTickMs() - r->startTick) / 1000));
        DrawPanelText(line);
        ImGui::SameLine(x + right);
        // The id after ### is the same as that of "Test connection", so the two captions act as
        // one button. It is disabled once cancelling has begun, which prevents a second cancel.
        if (ButtonWithReason("Cancel test###aitest", 128, false, cancelling ? "Cancelling..." : nullptr))
            CancelAiRequestTransfer(r);
        return;
    }
    const float y = ImGui::GetCursorPosY();
    DrawClippedText(model->aiMessage, model->aiMessageOk ? kGreen : kRed, right - 8, 2);
    // The message may take two lines or none. The button goes back up to the row's start, and the
    // cursor then ends below whichever of the two reaches lower.
    const float after = ImGui::GetCursorPosY();
    ImGui::SetCursorPos(ImVec2(x + right, y));
    if (ButtonWithReason("Test connection###aitest", 128, false, RequestReason(model, false))) model->StartHookTest();
    if (ImGui::GetCursorPosY() < after) ImGui::SetCursorPosY(after);
}

// Has three looks: the review of a compiled draft (compileState 2), the locked text while a
// compile runs, and the editor. The review returns early, so the code after it deals with the
// other two.
void DrawBriefWindow(PanelModel* model)
{
    AiConnectionEditor* e = &model->aiEditor;
    KnowledgeBriefGroup* k = &model->knowledge;
    if (!BeginWindow(kBriefTitle, 600, 500)) return;
    AiTestRequest* r = CurrentAiRequest();
    const bool compiling = r && r->kind == 1;
    // State 1 means compiling. If no compile request is left, the state goes back to 0, because
    // the status message further down is shown in state 0 only.
    if (k->compileState == 1 && !compiling) k->compileState = 0;
    const bool available = AiBriefAvailable(e);
    // The brief also needs its undo copy before it may be edited, since this dialog offers a
    // Cancel.
    const bool readOnly = !available || !e->briefUndoValid;
    DrawWrappedText("Sent with every AI draft as reference material. Keep it condensed: what you support, what you do "
                    "not, terms, where to point customers. Long material belongs in the knowledge sources folder - "
                    "Compile brief... condenses it into a draft for you to review here.",
                    GetPanelTheme(), 600 - 16);
    // Room for the rows below the text. The text areas subtract it from the space left and fall
    // back to a height of 100 when too little remains.
    const float buttonsHeight = ImGui::GetFrameHeightWithSpacing() * 2 + 8;
    if (k->compileState == 2) {
        float height = ImGui::GetContentRegionAvail().y - buttonsHeight - ImGui::GetTextLineHeight() * 2;
        ImGui::SetCursorPosX(16);
        ImGui::BeginChild("##aibriefreview", ImVec2(ImGui::GetWindowWidth() - 32, height < 100 ? 100 : height), true);
        // A wrap position of 0 wraps at the edge of the child window.
        ImGui::PushTextWrapPos(0);
        DrawPanelText(k->compiledBrief.CStr());
        ImGui::PopTextWrapPos();
        ImGui::EndChild();
        char line[320];
        snprintf(line, sizeof line,
                 "Compiled from %d files (%d of %d sections) and %d knowledge base articles - review it, then use it "
                 "or discard it.",
                 k->compiledFrom[0], k->compiledFrom[1], k->compiledFrom[2], k->compiledFrom[3]);
        DrawClippedText(line, GetPanelTheme()->textColor, ImGui::GetContentRegionAvail().x, 2);
        if (Button("Use this brief##aibriefuse", 110, true)) model->ApplyCompiledBrief();
        ImGui::SameLine();
        if (Button("Discard##aibriefdiscard", 110, false)) {
            // Frees the draft and clears the status before the state returns to 0, so the next
            // frame shows the editor without an old message.
            k->compiledBrief.Free();
            k->briefStatus[0] = 0;
            k->compileState = 0;
        }
        // This look leaves the function here and so needs its own EndPopup.
        ImGui::EndPopup();
        return;
    }
    float height = ImGui::GetContentRegionAvail().y - buttonsHeight - ImGui::GetTextLineHeight() * 3;
    // Stands in for the brief's buffer when that is unavailable; its size is passed as 1, just
    // enough for the terminator.
    static char empty[1] = {0};
    const bool locked = compiling || readOnly;
    // Locked text is dimmed by hand and made read-only rather than disabled, so a long brief can
    // still be scrolled and selected. Only an unavailable brief is disabled as well.
    if (locked) ImGui::PushStyleVar(ImGuiStyleVar_Alpha, ImGui::GetStyle().Alpha * 0.6f);
    if (!available) ImGui::BeginDisabled();
    if (DrawTextEditorBox(&e->briefEditorBox, "##aibrief_hs", "##aibrief", available ? e->brief.data : empty,
                          available ? HV_AI_BRIEF_BUFFER : 1, height < 100 ? 100 : height,
                          locked ? ImGuiInputTextFlags_ReadOnly : 0))
        model->RecountBrief();
    if (!available) ImGui::EndDisabled();
    if (locked) ImGui::PopStyleVar();
    if (k->compileState == 0 && k->briefStatus[0])
        DrawClippedText(k->briefStatus, k->briefStatusIsWarning ? kAmber : kRed, ImGui::GetContentRegionAvail().x, 2);
    char line[320];
    if (compiling) {
        if (AiRequestCancelled(r))
            snprintf(line, sizeof line, "Cancelling...");
        else
            snprintf(line, sizeof line, "Compiling with %s... %d s", r->connectionName,
                     (int)((AiTickMs() - r->startTick) / 1000));
        DrawPanelText(line);
    } else if (readOnly) {
        ImGui::PushStyleColor(ImGuiCol_Text, kAmber);
        DrawPanelText(available ? kNoUndo : kBriefUnavailable);
        ImGui::PopStyleColor();
    } else {
        // Counted on each frame of the editor look, so the figure follows the typing. Exceeding
        // the limit turns the line red but does not stop Done.
        const int32_t units = model->RecountBrief();
        if (units > HV_AI_BRIEF_LIMIT) {
            snprintf(line, sizeof line, "%d of %d characters - shorten it before Add or Update", units,
                     HV_AI_BRIEF_LIMIT);
            ImGui::PushStyleColor(ImGuiCol_Text, kRed);
            DrawPanelText(line);
            ImGui::PopStyleColor();
        } else {
            snprintf(line, sizeof line, "%d of %d characters", units, HV_AI_BRIEF_LIMIT);
            DrawHintText(line);
        }
    }
    // While a compile runs, Done and Cancel are not drawn; the button offered is the one that
    // cancels the compile.
    if (compiling) {
        if (ButtonWithReason("Cancel compile##aibriefcancelc", 124, false,
                             AiRequestCancelled(r) ? "Cancelling..." : nullptr))
            CancelAiRequestTransfer(r);
    } else {
        // Closing waits until the row is finished, so the compile button is still laid out in the
        // frame of the click.
        bool close = false;
        if (Button("Done##aibriefdone", 110, true)) {
            model->CloseBriefEditor(0);
            close = true;
        }
        ImGui::SameLine();
        if (Button("Cancel##aibriefcancel", 110, false)) {
            model->CloseBriefEditor(1);
            close = true;
        }
        ImGui::SameLine(ImGui::GetWindowWidth() - 124 - ImGui::GetStyle().WindowPadding.x);
        // A missing buffer or undo copy outranks the connection's own obstacles. A null result
        // from all three tests enables the button.
        const char* reason = !available ? kBriefUnavailable : !e->briefUndoValid ? kNoUndo : RequestReason(model, true);
        if (ButtonWithReason("Compile brief...##aibriefcompile", 124, false, reason)) model->StartBriefCompile();
        if (close) ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

// The fields write straight into model->aiEditor, and the footer's Add or Update takes over from
// there. The list row is not changed by typing.
void DrawHookWindow(PanelModel* model)
{
    AiConnectionEditor* e = &model->aiEditor;
    if (!BeginWindow(kHookTitle, 620, 610)) return;
    DrawWrappedText("The provider preset determines how draft requests are formatted and authenticated.\nThe "
                    "instructions text is sent with every request to guide the generated replies.",
                    GetPanelTheme(), 600);
    // Measured from the text of the longest label, so the inputs stay clear of it when the font
    // changes.
    const float column = ImGui::CalcTextSize("Endpoint / command: ").x + 30;
    // Ends by setting the width of the next item, so each call must be followed directly by its
    // input.
    auto label = [column](const char* text) {
        ImGui::AlignTextToFramePadding();
        DrawPanelText(text);
        ImGui::SameLine(column);
        ImGui::SetNextItemWidth(360);
    };
    label("Name:");
    ThemedTextInput("##ainame", e->nameText, sizeof e->nameText, 0, 0, 0, nullptr);
    label("Provider:");
    // A provider number outside 0 to 3 shows the first caption, without changing the number
    // itself.
    ThemedCombo("##aiprov", kProviders[e->providerType >= 0 && e->providerType <= 3 ? e->providerType : 0], kProviders,
                4, &e->providerType, 0, 0);
    label("Delivery:");
    ThemedCombo("##aitype", kDeliveries[e->deliveryIsCommand ? 1 : 0], kDeliveries, 2, &e->deliveryIsCommand, 0, 0);
    label("Endpoint / command:");
    // The last test result belonged to the old endpoint, so an edit clears it. The API key below
    // does the same.
    if (ThemedTextInput("##aiep", e->endpointText, sizeof e->endpointText, 0, 0, 0, nullptr)) model->aiMessage[0] = 0;
    label("Model:");
    ThemedTextInput("##aimodel", e->modelText, sizeof e->modelText, 0, 0, 0, nullptr);
    label("API key:");
    if (ThemedTextInput("##aikey", e->apiKeyText, sizeof e->apiKeyText, ImGuiInputTextFlags_Password, 0, 0, nullptr))
        model->aiMessage[0] = 0;
    ImGui::SetCursorPosX(column);
    DrawHintText("leave blank to keep the stored key");
    ImGui::AlignTextToFramePadding();
    DrawPanelText("Instructions:");
    ImGui::SameLine(column);
    const ImVec2 box(360, ImGui::GetFontSize() * 3.4f);
    ThemedMultilineInput("##aiinstr", e->instructionsText, sizeof e->instructionsText, &box, 0, nullptr, nullptr);
    ImGui::SetCursorPosX(column);
    ThemedCheckbox("Enabled##aien", &e->active);
    ImGui::SetCursorPosX(column);
    char line[64];
    if (e->briefLength == 0) {
        snprintf(line, sizeof line, "Product brief: Not set");
    } else {
        // Tenths of a KB, rounded up in whole numbers: a length of 1 gives 1033 / 1024 = 1, shown
        // as 0.1, and 1500 gives 16023 / 1024 = 15, shown as 1.5. A brief that is set therefore
        // never reads 0.0.
        const int t = (e->briefLength * 10 + 1023) / 1024;
        snprintf(line, sizeof line, "Product brief: %d.%d of %d KB", t / 10, t % 10, 4);
    }
    ImGui::AlignTextToFramePadding();
    if (e->briefLength > HV_AI_BRIEF_LIMIT) ImGui::PushStyleColor(ImGuiCol_Text, kRed);
    DrawPanelText(line);
    if (e->briefLength > HV_AI_BRIEF_LIMIT) ImGui::PopStyleColor();
    // Placed by the width of a fixed sample text, so the button does not shift as the length
    // changes.
    ImGui::SameLine(column + ImGui::CalcTextSize("Product brief: 16.0 of 4 KB").x + 10);
    if (ButtonWithReason("Edit brief...##aibriefedit", 96, false, AiBriefAvailable(e) ? nullptr : kBriefUnavailable)) {
        // The editor is prepared before its popup opens, and the popup is opened inside this
        // window, where DrawBriefWindow looks for it.
        model->OpenBriefEditor();
        ImGui::OpenPopup(kBriefTitle);
    }
    ImGui::SetCursorPosX(column);
    ThemedCheckbox("Ground drafts in KB articles and similar resolved tickets##aignd", &e->groundInKb);
    // The footer: the test row, then Add or Update and Cancel.
    DrawEditorFooter(model, kFooterAiConnection, e->isNew, DrawAiTestRow);
    // Must come before EndPopup: the brief window is a popup nested in this one and stacks on top
    // of it.
    DrawBriefWindow(model);
    ImGui::EndPopup();
}

void DrawKnowledgeWindow(PanelModel* model)
{
    KnowledgeBriefGroup* k = &model->knowledge;
    if (!BeginWindow(kKnowledgeTitle, 560, 420)) return;
    if (k->folderStatusIsError) ImGui::PushStyleColor(ImGuiCol_Text, kRed);
    DrawPanelText(k->folderStatus);
    if (k->folderStatusIsError) ImGui::PopStyleColor();
    static const char* const titles[] = {"Name", "Size", "State"};
    static const int32_t widths[] = {260, 70};
    // What is left above the button row, with 80 as the smallest height passed to the list.
    float height = ImGui::GetContentRegionAvail().y - ImGui::GetFrameHeightWithSpacing() - 16;
    DrawListView(3, "aiknowlist", k->knowledgeCount, KnowledgeFileListCell, model, titles, widths,
                 &k->knowledgeSelection, nullptr, 0, height < 80 ? 80 : height, 0, 1, 0, nullptr);
    PlaceDialogButtonRow(1, 110, GetPanelTheme());
    if (Button("Close##aiknow_close", 110, false)) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
}

}  // namespace

void OpenAiAssistantPage(PanelModel* model)
{
    char data[HV_DATA_FOLDER_SIZE];
    GetDataFolder(data);
    // The path is built by appending, so the old one has to be released first. Without a data
    // folder it stays empty, and the page shows a sentence in its place.
    model->knowledge.folderPath.Free();
    if (data[0]) {
        model->knowledge.folderPath.AppendCStr(data);
        model->knowledge.folderPath.AppendCStr("/aiknowledge");
    }
    // Called even with an empty path, because the page takes its status line from what this leaves
    // in folderStatus.
    model->DescribeKnowledgeFolder();
}

void DrawAiProvidersPage(PanelModel* model)
{
    // Comes before any drawing, so a result picked up here is seen by the page and its windows in
    // the same frame.
    model->PollAiRequest();
    KnowledgeBriefGroup* k = &model->knowledge;
    DrawWrappedText("AI providers are used by agents to draft replies from the ticket conversation, and by\nthe chat "
                    "bot to answer visitor questions. A provider hook can use Claude, ChatGPT,\nGrok, or a custom "
                    "endpoint.",
                    GetPanelTheme(), 600);
    SupportStore* lists = &model->copy.lists;
    const int32_t rows = RowListCount(&lists->aiHookList);
    // A selection past the end moves to the last row; with no rows it becomes 0 - 1 = -1, which
    // means none.
    if (model->aiHookSelectedRow >= rows) model->aiHookSelectedRow = rows - 1;
    static const char* const titles[] = {"Name", "Provider", "Model"};
    static const int32_t widths[] = {170, 90};
    const ImVec2 listStart = ImGui::GetCursorPos();
    DrawListView(3, "aihooklist", rows, AiHookListCell, model, titles, widths, &model->aiHookSelectedRow, nullptr, 520,
                 290, 0, 1, 0, nullptr);
    const ImVec2 below = ImGui::GetCursorPos();
    AIHookRowNode* selected = nullptr;
    if (model->aiHookSelectedRow >= 0) {
        selected = lists->aiHookList.first;
        for (int32_t i = 0; selected && i < model->aiHookSelectedRow; i++) selected = selected->next;
    }
    static const char* const column[] = {"New ...##ainew", "Edit ...##aiedit", "Enable##aitog", "Disable##aitog",
                                         "Delete##aidel"};
    const float bx = ButtonColumnX(listStart.x + 520 + 8, 63, column, 5);
    ImGui::SetCursorPos(ImVec2(bx, listStart.y));
    // The clicks only set flags. The popups are opened after the layout, next to the calls that
    // draw them.
    bool openHook = false;
    if (Button("New ...##ainew", 63, false)) {
        model->LoadAIHookIntoEditor(nullptr);
        openHook = true;
    }
    ImGui::SetCursorPosX(bx);
    // Both the reason shown and the guard: without a selection the three buttons using it report
    // no press, so the null pointer is not followed.
    const char* none = selected ? nullptr : "Select a connection first";
    if (ButtonWithReason("Edit ...##aiedit", 63, false, none)) {
        model->LoadAIHookIntoEditor(selected);
        openHook = true;
    }
    ImGui::SetCursorPosX(bx);
    if (ButtonWithReason(selected && selected->isnotactive ? "Enable##aitog" : "Disable##aitog", 63, false, none))
        selected->isnotactive = selected->isnotactive ? 0 : 1;
    ImGui::SetCursorPosX(bx);
    if (ButtonWithReason("Delete##aidel", 63, false, none)) {
        // Delete is the last use of selected in the frame; a use added after this would work on a
        // removed node.
        RemoveAIHookRowNode(&lists->aiHookList, selected);
        const int32_t left = RowListCount(&lists->aiHookList);
        // Deleting the last of three rows moves the selection from 2 to 1, and deleting the only
        // row gives -1. Elsewhere the number stays and now means the row that followed.
        if (model->aiHookSelectedRow >= left) model->aiHookSelectedRow = left - 1;
    }
    ImGui::SetCursorPos(below);
    // The knowledge sources row.
    ImGui::AlignTextToFramePadding();
    DrawPanelText("Knowledge sources");
    ImGui::SameLine();
    // The rest of the line less the two buttons, 98 and 78 wide, and the spacing before each.
    const float room = ImGui::GetContentRegionAvail().x - 98 - 78 - 2 * ImGui::GetStyle().ItemSpacing.x;
    const char* path = k->folderPath.Length() > 0 ? k->folderPath.CStr() : "The data folder could not be determined";
    const std::string shown = TailThatFits(path, room);
    const float pathX = ImGui::GetCursorPosX();
    DrawPanelText(shown.c_str());
    // Compares the text, not pointers, so the tooltip appears only when the path was cut.
    if (shown != path && ImGui::IsItemHovered()) {
        ImGui::BeginTooltip();
        DrawPanelText(path);
        ImGui::EndTooltip();
    }
    // Placed by the room and not by the text drawn, so the buttons keep their position whatever
    // the path's length.
    ImGui::SameLine(pathX + room + ImGui::GetStyle().ItemSpacing.x);
    if (Button("Open folder##aiknow_open", 98, false))
        OpenFolderInExplorer(k->folderPath.CStr(), k->openFolderError, sizeof k->openFolderError, &k->folderOpening);
    // Runs each frame, not just after a click, because it follows up an opening through the
    // folderOpening flag. An error text goes to the status line at the bottom.
    CheckFolderOpening(&k->folderOpening, k->openFolderError, sizeof k->openFolderError);
    ImGui::SameLine();
    bool openKnowledge = false;
    if (Button("Details...##aiknow_details", 78, false)) {
        // A selection from an earlier visit may point at a different file by now, so the window
        // starts without one.
        k->knowledgeSelection = -1;
        openKnowledge = true;
    }
    DrawWrappedText("Text, Markdown and HTML files (.txt .md .html .htm) the service indexes for AI draft passages and "
                    "Compile brief. Reference material only - never customer data. Up to 4 MB per file, 500 files, "
                    "one level of subfolders.",
                    GetPanelTheme(), 600);
    // Bottom row: the status line, Refresh and Close.
    const ImVec2 row = PlaceDialogButtonRow(1, 110, GetPanelTheme());
    // With the window at 100, padding 8 and Close at 600 this is 600 - 100 - 8 - 73 - 16 = 403.
    // The text then runs from 108 to 511 and Refresh starts at 519, leaving a gap of 8.
    const float statusWidth = row.x - ImGui::GetWindowPos().x - ImGui::GetStyle().WindowPadding.x - 73 - 16;
    ImGui::SetCursorScreenPos(ImVec2(ImGui::GetWindowPos().x + ImGui::GetStyle().WindowPadding.x, row.y));
    // A failure to open the folder takes the place of the folder's status, as the line has room
    // for one message.
    if (k->openFolderError[0])
        DrawClippedText(k->openFolderError, kRed, statusWidth, 1);
    else
        DrawClippedText(k->folderStatus, k->folderStatusIsError ? kRed : GetPanelTheme()->textColor, statusWidth, 1);
    ImGui::SetCursorScreenPos(ImVec2(row.x - 73 - 8, row.y));
    if (Button("Refresh##aiknow_refresh", 73, false)) model->DescribeKnowledgeFolder();
    // Drawing Refresh moved the cursor, so Close is put back at the position the button row gave.
    ImGui::SetCursorScreenPos(row);
    if (Button("Close##aiclose", 110, false)) ImGui::CloseCurrentPopup();
    if (openKnowledge) ImGui::OpenPopup(kKnowledgeTitle);
    if (openHook) ImGui::OpenPopup(kHookTitle);
    // Both windows are called on each frame and return at once while closed. They sit at the same
    // id level as the OpenPopup calls just above.
    DrawKnowledgeWindow(model);
    DrawHookWindow(model);
}
