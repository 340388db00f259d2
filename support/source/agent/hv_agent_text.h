// hv_agent_text.h - small helpers every agent page shares: audit lines, agent
// display names, the status and priority class words, the agent date form and
// the two fixed answers (endpoint refusal, page build failure).
#pragma once

#include <stdint.h>

struct TextBuffer;
struct WebRequest;
class SupportStore;

// Writes "AUDIT <action> by <actor>[: <detail>]" through the LogSink.
void WriteAuditLine(const char* action, const char* actor, const char* detail);
// "Unassigned", "(former agent)", "(unnamed agent)" or first and last name; not escaped.
void AgentDisplayName(TextBuffer* out, SupportStore* store, uint64_t agentId);
// The buffer's text, or a shared empty text for none or a bad length.
const char* TextOrEmpty(const TextBuffer* text);
// AppendHtmlEscaped of the text with ASCII capitals made small.
void AppendHtmlEscapedLower(TextBuffer* out, const char* text);
// 1 when the buffer holds "[CHECK:" anywhere.
int HoldsAICheckNote(const TextBuffer* text);

const char* StatusGroupName(int32_t statusCode);
const char* StatusBadgeClass(int32_t statusCode);
const char* PriorityPillClass(int32_t weight);
// "%b %d, %Y %H:%M" in local time; empty when the time cannot be converted.
void FormatShortDateTime(TextBuffer* out, int64_t seconds);

// A query value as an unsigned decimal number; 0 when missing or not all digits.
uint64_t QueryNumber(const WebRequest* request, const char* name);
// A form field read as an unsigned decimal (its leading digits); 0 when missing
// or not starting with a digit.
uint64_t ReadFormDecimal(const WebRequest* request, const char* name);

// 200 text/html "<code>\n<message>" for an agent endpoint's refusal.
void AnswerStatusCode(WebRequest* request, const char* code, const char* message);
// Logs the failure and answers the fixed 500 text instead of a truncated page.
void SendPageBuildFailure(WebRequest* request, const char* what);
