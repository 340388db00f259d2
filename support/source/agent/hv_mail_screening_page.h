// hv_mail_screening_page.h - the mail screening page (53): the queue of held
// mail, where an entitled agent approves held mail into tickets or deletes it.
#pragma once

#include <stdint.h>

#include "db/hv_row_types.h"

class SupportStore;
struct TextBuffer;
struct WebRequest;

void InstallMailScreeningPage(void);
void HandleMailScreening(uint32_t pageId, WebRequest* request);

// Page parts, exposed for tests and the benchmark.
void RenderMailScreeningPage(TextBuffer* out, SupportStore* store, int entitled, const char* resultLine,
                             int openTickets, int64_t now);
void RenderHeldMailRow(TextBuffer* out, const HeldMailRow* held, int entitled, int listView, int64_t now);
void RenderHeldMailActionForm(TextBuffer* out, const char* action, const char* idField, uint64_t id,
                              const char* classes, const char* label, int32_t confirmCount, const char* confirmName);
void AppendMailSnippet(TextBuffer* out, const char* text);
// 1 when the agent has an active permission row with dodelete on any department.
int MayScreenHeldMail(SupportStore* store, uint64_t agentId);
// The ids of a bulk field: comma-separated decimals, empty pieces and zeros
// skipped, at most max.  The number written.
int32_t ParseHeldIdList(const char* text, uint64_t* ids, int32_t max);

// Tests: called inside the held-mail lock before the held row is taken out.
void SetHeldApprovalHookForTest(void (*hook)(uint64_t heldid));
