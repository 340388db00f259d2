// hv_ai_hook_run.h - runs any AI hook row by its type, for the pages that
// turn a ticket into text (reply draft, summary, article draft).
#pragma once

#include <stdint.h>

struct AIHookRow;
struct TextBuffer;

// True for a provider hook (HTTP with a provider type): its instructions
// travel as the provider's system text, not at the head of the prompt.
bool HookSendsSystemText(const AIHookRow* hook);

// Type 1 through CallHookEndpoint, type 2 through RunHookCommand, both with
// their default time limits; any other type fails with "The hook has an
// unknown type.". 1 with the text in answer, 0 with *message (possibly empty).
int RunAIHook(const AIHookRow* hook, const TextBuffer* prompt, TextBuffer* answer, TextBuffer* message);

extern const char kHookUnknownType[];
