// hv_ticket_detail.h - page 38: the whole ticket view an agent opens in a tab
// (header, conversation, reply composer, side panel). The reply, assignment and
// action pages answer with the same fragment after a change, with a notice.
#pragma once

#include <stdint.h>

#include <vector>

#include "db/hv_row_types.h"

struct IdList;
struct PredefinedFolderNode;
struct TextBuffer;
struct WebRequest;
struct AgentSession;
class SupportStore;

// What one rendering of the fragment works from; filled by RenderTicketDetail
// and handed to the composer and the side panel.
struct TicketView {
    SupportStore* store;
    TextBuffer* out;
    const QueryRow* ticket;
    uint64_t agentId;
    bool readOnly;
    const StatusRow* status;
    const PriorityRow* priority;
    const DeptRow* dept;
    const MessageRow* opening;  // the first requester message, or none
    const char* openedText;
    const char* updatedText;
    const char* qidText;
    const AIHookRowList* hooks;  // active hooks: hookid, name and order only
    bool hooksUnavailable;
    const char* notice;
    const char* noticeClass;
};

void HandleTicketDetail(uint32_t pageId, WebRequest* request);
// Appends the fragment; the caller checks out's failure flag.
void RenderTicketDetail(SupportStore* store, TextBuffer* out, const QueryRow* ticket, const AgentSession* session,
                        const char* notice, const char* noticeClass);
// First and last name (escaped, one blank between), "(unknown)" when both are empty.
void AppendMessageAuthorName(TextBuffer* out, const char* first, const char* last);
// The sandboxed e-mail frame of a format-5 message; false when the caller must
// show the message another way (shown is then emptied). pictureSession: the
// session id the pictures' links carry as "ses" (header session mode), or none.
bool RenderEmailMessageFrame(SupportStore* store, TextBuffer* out, const QueryRow* ticket, const MessageRow* message,
                             AttachmentRowList* attachments, int32_t* readCount, bool* readDone, IdList* shown,
                             const char* pictureSession = nullptr);
// The active AI hooks, in order, with only hookid, name and order kept: 0 read,
// -1 the read failed (list empty).
int ReadActiveAIHooks(SupportStore* store, AIHookRowList* out);

// The side panel (hv_ticket_side_panel.cpp): writes the aside and closes the fragment.
void RenderTicketSidePanel(const TicketView* view);
void AppendSlaTargetLine(TextBuffer* out, const char* label, int64_t met, int64_t target, int resolved, int64_t now);
void AppendRelatedTicketButton(TextBuffer* out, const QueryRow* ticket);

// The reply composer (hv_reply_composer.cpp).
void RenderReplyComposer(const TicketView* view);
void RenderAIDraftControl(TextBuffer* out, const AIHookRowList* hooks, const char* qidText, bool unavailable);
void AppendAIHookLabel(TextBuffer* out, const AIHookRow* hook);
// The predefined-reply picker (nothing for no replies): top-level replies, then
// one option group per folder holding replies, labelled with its folder path.
void AppendPredefinedReplySelect(TextBuffer* out, SupportStore* store, const CannedReplyRowList* replies,
                                 const char* qidText);
void AppendPredefinedReplyOption(TextBuffer* out, const CannedReplyRow* reply);
// The option groups of one level of the folder tree and, after each, its subfolders'.
void AppendPredefinedFolderGroups(const std::vector<PredefinedFolderNode*>& level, TextBuffer* out,
                                  const char* levelLabel, const CannedReplyRowList* replies);
