// hv_kb_pages.h - the knowledge-base pages of the agent workspace: the editor
// panel (35) and the article draft from a resolved ticket through an AI hook (44).
#pragma once

#include <cstdint>

struct WebRequest;
struct TextBuffer;

void InstallKnowledgeBasePages(void);

void HandleKbEditor(uint32_t pageId, WebRequest* request);
void HandleKbDraftFromTicket(uint32_t pageId, WebRequest* request);

// Splits a hook's answer into title and body, after repairing it (invalid
// UTF-8 becomes U+FFFD, NUL bytes are dropped). The title is cut to 200 bytes
// at a character boundary. 0 both found; 1 no title; 2 no body; -1 no memory.
int SplitKbDraftAnswer(const TextBuffer* answer, TextBuffer* title, TextBuffer* body);

// The task the article draft hands the prompt builder.
extern const char kKbDraftTask[];
