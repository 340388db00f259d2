// hv_chat_assistant.h - the chat assistant: answers a visitor's first
// questions from the public knowledge base through the organisation's AI hook,
// and hands the chat to the agents when it cannot (or should not) answer.
//
// It runs inside the visitor's send request, after the chat moved to state 4;
// the number of calls running at once in the process is bounded by one atomic
// counter, so a slow provider cannot hold every request thread.
#pragma once

#include <stdint.h>

#include "db/hv_row_types.h"

struct TextBuffer;
class SupportStore;

// The turn's author name, the hand-over line and the escalation word.
extern const char kAssistantName[];
extern const char kAssistantHandoverLine[];

// The first active hook (display order, then id) of type 1 with a provider,
// copied into out when given (the caller frees its strings). 1 found, else 0.
int ChatAssistantHookAvailable(SupportStore* store, AIHookRow* out);

// Answers the stored visitor message or hands over: leaves the chat in state 2
// after an answer and 0 after a hand-over, each only while it is still in
// state 4 (an ended or expired chat keeps its state).
void RunChatAssistant(const TextBuffer* message, SupportStore* store, uint64_t sessid, uint64_t qid);

// 1 when an answer was stored, 0 otherwise (no excerpt, failed or empty call,
// the escalation word, a store failure).
int AnswerWithAssistant(SupportStore* store, const TextBuffer* message, uint64_t sessid, uint64_t qid,
                        const AIHookRow* hook);

// Stores the hand-over line as an assistant turn: its mid, or 0.
uint64_t PostHandoverMessage(SupportStore* store, uint64_t qid);

// The calls running now (for tests and the benchmark).
int RunningAssistantCalls();
