// hv_ai_editor.h - the AI connection editor and the knowledge and brief group
// of the control panel's model: the connection's typed fields, its product
// brief with the undo copy of the brief dialog, the knowledge sources folder
// with the service's register, and the compilation of a brief for review.
#pragma once

#include <stdint.h>

#include "core/hv_text_buffer.h"
#include "db/hv_row_types.h"
#include "guisource/panelcore/hv_branding_editor.h"

#define HV_AI_KEY_LIMIT         752
#define HV_AI_BRIEF_LIMIT       4096
#define HV_AI_BRIEF_BUFFER      16385  // 16,384 bytes of text and a terminator
#define HV_AI_INSTRUCTIONS_SIZE 8193
#define HV_AI_MESSAGE_SIZE      192

struct AiConnectionEditor {
    AIHookRow editedRow;
    char nameText[256];
    int32_t deliveryIsCommand;  // 1 local command (hooktype 2), 0 HTTP endpoint (1)
    char endpointText[1024];
    char instructionsText[HV_AI_INSTRUCTIONS_SIZE];
    int32_t providerType;  // 0 raw, 1 Claude, 2 ChatGPT, 3 Grok
    char modelText[256];
    char apiKeyText[1024];  // typed only; never filled from storage
    bool active;
    bool groundInKb;
    // Zero-filled 16,385-byte block edited in place; available only while its
    // length is exactly 16,385.
    TextBuffer brief;
    TextBuffer briefUndo;
    bool briefUndoValid;
    int32_t briefLength;  // UTF-16 units
    TextEditorBoxState briefEditorBox;
    bool isNew;
};

struct KnowledgeBriefGroup {
    TextBuffer folderPath;      // <data>/aiknowledge; empty when unknown
    char openFolderError[512];  // room for the folder's path
    FolderOpening folderOpening;
    AIKnowFileRowList knowledgeRows;
    AIKnowFileRow** knowledgeIndex;  // newest row per file, by name
    int32_t knowledgeCount;
    int32_t knowledgeReadOk;
    char folderStatus[256];
    int32_t folderStatusIsError;
    int32_t knowledgeSelection;
    int32_t compileState;  // 0 idle, 1 compiling, 2 awaiting review
    TextBuffer compiledBrief;
    char briefStatus[256];
    int32_t briefStatusIsWarning;
    int32_t compiledFrom[4];  // files used, sections sent, sections found, articles
};

void InitAiConnectionEditor(AiConnectionEditor* e);
void ReleaseAiConnectionEditor(AiConnectionEditor* e);
void InitKnowledgeBriefGroup(KnowledgeBriefGroup* k);
void ReleaseKnowledgeBriefGroup(KnowledgeBriefGroup* k);
// The brief is available while its block has its full length.
bool AiBriefAvailable(const AiConnectionEditor* e);

// The fixed instruction text of a brief compilation.
extern const char kBriefPrompt[];
