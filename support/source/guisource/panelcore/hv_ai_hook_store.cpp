// hv_ai_hook_store.cpp - the AI connection editor over the editable copy: a
// row into typed fields and back, the product brief's fixed block with the
// brief dialog's undo copy, and the typed API key, which is only ever sealed
// (a key that cannot be sealed is refused, never stored or sent plain).
#include <ctype.h>
#include <openssl/crypto.h>
#include <stdio.h>
#include <string.h>

#include "core/hv_sealing.h"
#include "guisource/panelcore/hv_ai_request.h"
#include "guisource/panelcore/hv_panel_model.h"
#include "outbound/hv_ai_hook_call.h"
#include "platform/hv_clock.h"
#include "web/hv_web_request.h"

namespace {

// Carries one AI connection between its row in the editable copy and the editor's typed fields,
// and tests it against the provider. Loading fills the fields and lays the brief into a zeroed
// block of fixed length; storing checks the limits, seals a typed key and only then writes the
// row. A request is built from the typed fields, run by a worker and collected by PollAiRequest,
// which has to be called repeatedly. The connection test (kind 2) and the brief compilation (kind
// 1) share one request slot, so a new request is refused until the earlier one has been freed.
void CutInto(char* field, size_t size, const TextBuffer& value)
{
    size_t n = (size_t)value.Length();
    if (n > size - 1) {
        n = size - 1;
        while (n > 0 && ((unsigned char)value.CStr()[n] & 0xC0) == 0x80) n--;
    }
    memcpy(field, value.CStr(), n);
    field[n] = 0;
}

void SetMessage(char* message, size_t size, const char* text)
{
    snprintf(message, size, "%s", text);
}

// No text has a length or caret position of -1, so these values cannot match a real one.
void ResetEditorBox(TextEditorBoxState* box)
{
    box->textWidth = 0;
    box->widthLength = -1;
    box->caretPos = -1;
    box->caretLength = -1;
    box->caretScroll = -1.0f;
}

}  // namespace

// Overwrites without freeing, so buffers the editor still owns must be released first, as
// ReleaseAiConnectionEditor does.
void InitAiConnectionEditor(AiConnectionEditor* e)
{
    memset(e, 0, sizeof *e);
    e->briefUndoValid = true;
    ResetEditorBox(&e->briefEditorBox);
}

void ReleaseAiConnectionEditor(AiConnectionEditor* e)
{
    OPENSSL_cleanse(e->apiKeyText, sizeof e->apiKeyText);
    // The key is wiped before its string is freed, so it does not linger in released memory.
    WipeSecretText(&e->editedRow.apikey);
    FreeAIHookRowStrings(&e->editedRow);
    e->brief.Release();
    e->briefUndo.Release();
    InitAiConnectionEditor(e);
}

bool AiBriefAvailable(const AiConnectionEditor* e)
{
    // Length here is that of the whole block, not of the text in it; the text ends at the first
    // zero byte. Direct access to the block depends on this check.
    return e->brief.data && e->brief.Length() == HV_AI_BRIEF_BUFFER;
}

// Seals a typed key into sealed (lower case): 0 done, 1 it could not be
// sealed (sealed is then empty). The working copy is wiped either way.
int SealTypedKey(const char* typed, TextBuffer* sealed)
{
    WipeSecretText(sealed);
    sealed->Assign(typed, (int32_t)strlen(typed));
    if (sealed->Failed() || SealSecret(sealed) != 0) {
        // A failed seal leaves the plain text in the buffer.
        WipeSecretText(sealed);
        return 1;
    }
    char* bytes = sealed->data;
    // The cast matters because tolower is undefined for negative char values.
    for (int32_t i = 0; i < sealed->Length(); i++) bytes[i] = (char)tolower((unsigned char)bytes[i]);
    return 0;
}

// A null row starts a new connection. The given row must not be the editor's own, which is cleared
// before the copy.
void PanelModel::LoadAIHookIntoEditor(const AIHookRow* row)
{
    AiConnectionEditor* e = &aiEditor;
    e->isNew = row == nullptr;
    aiMessage[0] = 0;
    aiMessageOk = 0;
    WipeSecretText(&e->editedRow.apikey);
    FreeAIHookRowStrings(&e->editedRow);
    ClearAIHookRow(&e->editedRow);
    if (row) {
        CopyAIHookRow(&e->editedRow, row);
    } else {
        e->editedRow.hookid = TakeTempId();
        e->editedRow.adddate = WallClockNow();
        e->editedRow.isnotactive = 0;
        // The count of existing connections places the new one last: with three present it gets 3.
        e->editedRow.displayorder = RowListCount(&copy.lists.aiHookList);
        e->editedRow.hooktype = 1;
        e->editedRow.providertype = 1;
    }
    const AIHookRow& r = e->editedRow;
    CutInto(e->nameText, sizeof e->nameText, r.name);
    e->deliveryIsCommand = r.hooktype == 2;
    CutInto(e->endpointText, sizeof e->endpointText, r.endpoint);
    CutInto(e->instructionsText, sizeof e->instructionsText, r.instructions);
    e->providerType = r.providertype >= 0 && r.providertype <= 3 ? r.providertype : 0;
    CutInto(e->modelText, sizeof e->modelText, r.model);
    // The field is emptied instead of showing a stored key; leaving it empty keeps that key when
    // storing.
    OPENSSL_cleanse(e->apiKeyText, sizeof e->apiKeyText);
    e->active = r.isnotactive == 0;
    e->groundInKb = r.groundctx != 0;
    if (e->brief.data && e->brief.capacity >= HV_AI_BRIEF_BUFFER) {
        // An existing block is reused if large enough. Clearing all of it, with the byte after its
        // capacity, removes the previous connection's brief.
        memset(e->brief.data, 0, (size_t)e->brief.capacity + 1);
        e->brief.length = HV_AI_BRIEF_BUFFER;
    } else {
        e->brief.Release();
        e->brief.Init();
        e->brief.ResizeZeroed(HV_AI_BRIEF_BUFFER);
        // A block of any other length is given up, so AiBriefAvailable reports false and the
        // stored brief is left alone.
        if (e->brief.Failed() || e->brief.Length() != HV_AI_BRIEF_BUFFER) e->brief.FailAndFree();
    }
    if (AiBriefAvailable(e)) {
        size_t n = (size_t)r.productbrief.Length();
        // At least one zero byte stays behind the text, which the strlen calls on the block rely
        // on.
        if (n > HV_AI_BRIEF_BUFFER - 1) n = HV_AI_BRIEF_BUFFER - 1;
        memcpy(e->brief.data, r.productbrief.CStr(), n);
    }
    e->briefUndo.Free();
    e->briefUndoValid = true;
    ResetEditorBox(&e->briefEditorBox);
    RecountBrief();
}

// Counts UTF-16 units, the measure of the brief's limit: an emoji outside the basic plane takes
// four bytes but counts as 2. Without the block it counts the stored brief instead.
int32_t PanelModel::RecountBrief()
{
    AiConnectionEditor* e = &aiEditor;
    if (AiBriefAvailable(e))
        e->briefLength = Utf16Length(e->brief.CStr(), (int32_t)strlen(e->brief.CStr()));
    else
        e->briefLength = Utf16Length(e->editedRow.productbrief.CStr(), e->editedRow.productbrief.Length());
    return e->briefLength;
}

// Returns 1 when stored and 0 when refused, with the reason in aiMessage. Each refusal comes
// before the first write to the row.
int PanelModel::StoreAIHookFromEditor()
{
    AiConnectionEditor* e = &aiEditor;
    aiMessage[0] = 0;
    aiMessageOk = 0;
    if (strlen(e->apiKeyText) > HV_AI_KEY_LIMIT) {
        snprintf(aiMessage, sizeof aiMessage, "The API key is too long to store - the limit is %d characters.",
                 HV_AI_KEY_LIMIT);
        return 0;
    }
    // A UTF-16 unit needs at most three bytes in UTF-8, so 4,096 units take at most 12,288 bytes
    // and a brief within the limit fits the block.
    if (AiBriefAvailable(e) && Utf16Length(e->brief.CStr(), (int32_t)strlen(e->brief.CStr())) > HV_AI_BRIEF_LIMIT) {
        snprintf(aiMessage, sizeof aiMessage, "The product brief is longer than %d characters - shorten it.",
                 HV_AI_BRIEF_LIMIT);
        return 0;
    }
    TextBuffer sealed{};
    if (e->apiKeyText[0] && SealTypedKey(e->apiKeyText, &sealed) != 0) {
        // A key that could not be sealed has to be typed again, while the two length refusals
        // above leave it in the field to be shortened.
        OPENSSL_cleanse(e->apiKeyText, sizeof e->apiKeyText);
        SetMessage(aiMessage, sizeof aiMessage, "The API key could not be sealed - nothing was stored.");
        return 0;
    }
    AIHookRow& r = e->editedRow;
    r.name.Assign(e->nameText, (int32_t)strlen(e->nameText));
    r.hooktype = e->deliveryIsCommand ? 2 : 1;
    r.endpoint.Assign(e->endpointText, (int32_t)strlen(e->endpointText));
    r.instructions.Assign(e->instructionsText, (int32_t)strlen(e->instructionsText));
    r.providertype = e->providerType >= 0 && e->providerType <= 3 ? e->providerType : 0;
    r.model.Assign(e->modelText, (int32_t)strlen(e->modelText));
    r.isnotactive = e->active ? 0 : 1;
    r.groundctx = e->groundInKb ? 1 : 0;
    // Without the block the row keeps the brief it was loaded with.
    if (AiBriefAvailable(e)) r.productbrief.Assign(e->brief.CStr(), (int32_t)strlen(e->brief.CStr()));
    // Nothing sealed means no key was typed, and the stored key stays.
    if (sealed.Length() > 0) r.apikey.Assign(sealed.CStr(), sealed.Length());
    WipeSecretText(&sealed);
    OPENSSL_cleanse(e->apiKeyText, sizeof e->apiKeyText);
    AIHookRowNode* node = copy.lists.aiHookList.first;
    while (node && node->hookid != r.hookid) node = node->next;
    if (!node) node = AppendAIHookRow(&copy.lists.aiHookList);
    CopyAIHookRow(node, &r);
    // The block is given up after storing, so the brief is unavailable until the next load.
    e->brief.Release();
    e->brief.Init();
    e->briefUndo.Free();
    e->briefUndoValid = true;
    CancelAiRequest();
    return 1;
}

// Takes the copy that CloseBriefEditor can restore, so it must run before the text is edited.
void PanelModel::OpenBriefEditor()
{
    AiConnectionEditor* e = &aiEditor;
    e->briefUndo.Free();
    bool available = AiBriefAvailable(e);
    const char* text = available ? e->brief.CStr() : "";
    int32_t n = (int32_t)strlen(text);
    e->briefUndo.Assign(text, n);
    // The undo copy counts only if it is complete; otherwise restoring could replace the brief
    // with a shortened one.
    e->briefUndoValid = available && !e->briefUndo.Failed() && e->briefUndo.Length() == n;
    ResetEditorBox(&e->briefEditorBox);
    CancelAiRequest();
}

void PanelModel::CloseBriefEditor(int restore)
{
    AiConnectionEditor* e = &aiEditor;
    if (restore == 1 && AiBriefAvailable(e) && e->briefUndoValid) {
        // The block is cleared first because the copy below brings no terminator. Restoring "abc"
        // over "abcdef" would otherwise leave "abcdef".
        memset(e->brief.data, 0, HV_AI_BRIEF_BUFFER);
        int32_t n = e->briefUndo.Length() < HV_AI_BRIEF_BUFFER - 1 ? e->briefUndo.Length() : HV_AI_BRIEF_BUFFER - 1;
        memcpy(e->brief.data, e->briefUndo.CStr(), (size_t)n);
    }
    e->briefUndo.Free();
    RecountBrief();
    CancelAiRequest();
}

void PanelModel::ResetBriefEditor()
{
    AiConnectionEditor* e = &aiEditor;
    e->brief.Release();
    e->brief.Init();
    e->briefUndo.Free();
    e->briefUndoValid = true;
    CancelAiRequest();
}

// Drops the typed key and brief without touching the copy. CancelHookTest deals with the test and
// ResetBriefEditor with a compilation, so either kind of request is stopped.
void PanelModel::CancelAiConnectionEditor()
{
    CancelHookTest();
    aiMessage[0] = 0;
    OPENSSL_cleanse(aiEditor.apiKeyText, sizeof aiEditor.apiKeyText);
    ResetBriefEditor();
}

// Returns a request the caller owns, neither current nor started, or null with the reason in
// message.
AiTestRequest* PanelModel::PrepareAiRequest(int32_t kind, const char* instructions, const TextBuffer* material,
                                            int32_t maxTokens, char* message, size_t messageSize)
{
    if (CurrentAiRequest()) {
        SetMessage(message, messageSize, HV_AI_STILL_FINISHING);
        return nullptr;
    }
    AiTestRequest* request = NewAiRequest(kind);
    if (!request) {
        SetMessage(message, messageSize, HV_AI_NO_MEMORY);
        return nullptr;
    }
    AiConnectionEditor* e = &aiEditor;
    // A temporary row built from the typed fields lets a connection be tried before it is stored.
    AIHookRow row;
    ClearAIHookRow(&row);
    row.name.Assign(e->nameText, (int32_t)strlen(e->nameText));
    row.hooktype = 1;
    row.providertype = e->providerType >= 0 && e->providerType <= 3 ? e->providerType : 0;
    row.endpoint.Assign(e->endpointText, (int32_t)strlen(e->endpointText));
    row.model.Assign(e->modelText, (int32_t)strlen(e->modelText));
    // The editor has no typed field for this header, so it comes from the loaded row.
    row.authheader.Assign(e->editedRow.authheader.CStr(), e->editedRow.authheader.Length());
    const char* refusal = nullptr;
    // A typed key takes precedence over the stored one. It is sealed here too, so the row carries
    // a sealed key in both cases.
    if (e->apiKeyText[0]) {
        if (SealTypedKey(e->apiKeyText, &row.apikey) != 0)
            refusal = "The API key could not be sealed - nothing was sent.";
    } else {
        row.apikey.Assign(e->editedRow.apikey.CStr(), e->editedRow.apikey.Length());
    }
    TextBuffer prompt{};
    // Provider 0 gets its instructions in front of the material, parted by a blank line; for the
    // others they travel in the row's own instructions field.
    if (row.providertype == 0 && instructions && *instructions) {
        prompt.AppendCStr(instructions);
        prompt.AppendCStr("\n\n");
        prompt.Append(material->CStr(), material->Length());
    } else {
        prompt.Assign(material->CStr(), material->Length());
        if (instructions) row.instructions.AppendCStr(instructions);
    }
    const char* contentType = "text/plain; charset=utf-8";
    TextBuffer reason{};
    if (!refusal && !prompt.Failed() &&
        BuildProviderRequest(&row, &prompt, &request->body, &contentType, &request->headerLines, maxTokens, &reason) !=
            0)
        refusal = reason.CStr();
    // Both secrets are wiped here because the row is freed below whether or not the request was
    // built.
    WipeSecretText(&row.apikey);
    WipeSecretText(&row.authheader);
    request->contentType.AppendCStr(contentType);
    request->endpoint.AppendCStr(e->endpointText);
    request->providerType = row.providertype;
    snprintf(request->connectionName, sizeof request->connectionName, "%s",
             e->nameText[0] ? e->nameText : "this connection");
    // Buffer failures are gathered in one check here instead of after each append.
    bool failed = prompt.Failed() || request->body.Failed() || request->headerLines.Failed() ||
                  request->contentType.Failed() || request->endpoint.Failed();
    // The refusal may point into reason, so the message is copied before reason is released.
    if (refusal || failed) SetMessage(message, messageSize, refusal ? refusal : HV_AI_NO_MEMORY);
    prompt.Release();
    reason.Release();
    FreeAIHookRowStrings(&row);
    if (refusal || failed) {
        FreeAiRequest(request);
        return nullptr;
    }
    return request;
}

void PanelModel::StartHookTest()
{
    aiMessage[0] = 0;
    aiMessageOk = 0;
    TextBuffer material{};
    material.AppendCStr("Reply with the single word OK.");
    AiTestRequest* request = PrepareAiRequest(2, "", &material, 16, aiMessage, sizeof aiMessage);
    material.Release();
    if (!request) return;
    if (aiTestReceiveLimitMs > 0) request->receiveTimeoutMs = aiTestReceiveLimitMs;
    // The request becomes current before the worker starts, so polling and cancelling can find it
    // from the outset.
    SetCurrentAiRequest(request);
    StartAiRequestWorker(request);
}

// Only marks the request and asks its transfer to stop. The worker may still be using it, so
// PollAiRequest frees it later.
void PanelModel::CancelHookTest()
{
    AiTestRequest* r = CurrentAiRequest();
    if (r && r->kind == 2 && !r->consumed) {
        r->discard = 1;
        CancelAiRequestTransfer(r);
    }
}

// Stops an unfinished compilation and also returns the review to idle, dropping a compiled brief
// that was waiting. The reset happens even when no request is running.
void PanelModel::CancelAiRequest()
{
    AiTestRequest* r = CurrentAiRequest();
    if (r && r->kind == 1 && !r->consumed) {
        r->discard = 1;
        CancelAiRequestTransfer(r);
    }
    knowledge.compileState = 0;
    knowledge.briefStatus[0] = 0;
    knowledge.briefStatusIsWarning = 0;
    knowledge.compiledBrief.Free();
}

void PanelModel::PollAiRequest()
{
    AiTestRequest* r = CurrentAiRequest();
    if (!r) return;
    if (r->consumed) {
        // The result was taken earlier but the thread had not ended; this looks again without
        // waiting.
        if (WaitAiRequestThread(r, 0)) {
            FreeAiRequest(r);
            SetCurrentAiRequest(nullptr);
        }
        return;
    }
    // The result is read only in state 2; until then the poll leaves the request alone.
    if (r->state.load() != 2) return;
    // Set before the result is handled, so a later poll cannot take it twice.
    r->consumed = 1;
    if (!r->discard) {
        if (r->kind == 1) {
            TakeCompiledBrief(r);
        } else {
            TextBuffer reason{};
            if (ReadAiRequestResult(r, &reason) == 1) {
                snprintf(aiMessage, sizeof aiMessage, "Connection OK - the provider answered in %llu ms.",
                         (unsigned long long)(r->endTick - r->startTick));
                aiMessageOk = 1;
            } else {
                aiMessageOk = 0;
                if (r->transferComplete && r->httpStatus > 0) {
                    char suffix[32];
                    int s = snprintf(suffix, sizeof suffix, " (HTTP %d)", r->httpStatus);
                    // Room for the status is set aside first so that a long reason cannot push it
                    // out. For status 401 the suffix " (HTTP 401)" takes 11 bytes.
                    int room = (int)sizeof aiMessage - 1 - s;
                    // If the reason is cut, the loop below moves the end back to a character
                    // boundary; a reason that fits is left whole.
                    int n = reason.Length() < room ? reason.Length() : room;
                    while (n > 0 && n < reason.Length() && ((unsigned char)reason.CStr()[n] & 0xC0) == 0x80) n--;
                    snprintf(aiMessage, sizeof aiMessage, "%.*s%s", n, reason.CStr(), suffix);
                } else {
                    int n = reason.Length() < (int)sizeof aiMessage - 1 ? reason.Length() : (int)sizeof aiMessage - 1;
                    while (n > 0 && n < reason.Length() && ((unsigned char)reason.CStr()[n] & 0xC0) == 0x80) n--;
                    snprintf(aiMessage, sizeof aiMessage, "%.*s", n, reason.CStr());
                }
            }
            reason.Release();
        }
    }
    // If the thread does not end within this wait, the request stays current and consumed, and
    // later polls free it.
    if (WaitAiRequestThread(r, 5000)) {
        FreeAiRequest(r);
        SetCurrentAiRequest(nullptr);
    }
}

// Stops a request of either kind. It is freed only once its thread has ended, because the worker
// could otherwise use released memory; after a wait that runs out it stays current.
void PanelModel::ReleaseAiRequest()
{
    AiTestRequest* r = CurrentAiRequest();
    if (!r) return;
    CancelAiRequestTransfer(r);
    if (WaitAiRequestThread(r, 5000)) {
        FreeAiRequest(r);
        SetCurrentAiRequest(nullptr);
    }
}
