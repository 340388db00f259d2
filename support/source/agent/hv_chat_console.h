// hv_chat_console.h - agent page 46, the one endpoint of the workspace's live
// chat console (presence, waiting list, pick-up, replies, the conversation and
// its end), and the markup its answers carry.
//
// Every answer is 200 text/html in the chat line protocol: "CHAT-OK" with data,
// or "CHAT-ERR", a line feed and one sentence the console shows unchanged.
#pragma once

#include <stdint.h>

#include "db/hv_row_types.h"

struct TextBuffer;
struct WebRequest;
class SupportStore;

// Seconds a waiting chat stays listed (and, unclaimed and idle, is ended after).
constexpr int64_t kChatWaitingSeconds = 300;
// Longest agent reply, in bytes.
constexpr int32_t kChatReplyLimit = 4000;

void HandleAgentChat(uint32_t pageId, WebRequest* request);

// The heartbeat's work: the agent's presence, the expiry of abandoned chats,
// and the number of waiting chats the agent may see.
int32_t RecordAgentHeartbeat(SupportStore* store, uint64_t agentId, int32_t status, int64_t now);
// The poll's whole answer ("CHAT-OK\n", "cursor|state\n", the rows after
// since) into out; 0 (out untouched) when the chat is missing, unreadable or
// not this agent's.
int32_t RenderAgentChatPoll(SupportStore* store, uint64_t agentId, uint64_t sessid, uint64_t since, TextBuffer* out);

// 1 when the agent may see (count, list, pick up) a chat of the department: a
// chat without one is everyone's; otherwise the agent's view permission decides.
int ChatVisibleToAgent(SupportStore* store, uint32_t deptid, uint64_t agentId);

// The "Waiting" and "Your chats" sections of the console's list.
void RenderAgentChatLists(SupportStore* store, TextBuffer* out, uint64_t agentId, int64_t now);
// One message of the open conversation (notes included). ticketFiles: the
// attachments of the polled messages read at once, or none to read the
// message's own.
void AppendAgentChatRow(TextBuffer* out, SupportStore* store, uint64_t qid, const MessageRow* message,
                        const AttachmentRowList* ticketFiles);
// The file chips of a message with files: links to the agent download page.
void AppendAgentFileChips(TextBuffer* out, SupportStore* store, uint64_t qid, const MessageRow* message);
