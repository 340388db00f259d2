// hv_visitor_chat.h - the visitor's chat endpoint (portal page 45): start a
// chat, send turns and files, poll for new rows, fetch a file, end the chat.
// Every answer is a 200 text/html body "CHAT-OK" with data or "CHAT-ERR", a
// line feed and one sentence for the visitor; only a refused file download
// answers 404.
#pragma once

#include <stdint.h>

#include "db/hv_row_types.h"

struct WebRequest;
class SupportStore;
class CWGUIModelViewControllerHV_Index;

// Largest request body the endpoint reads (26 MiB); larger ones are refused
// from their Content-Length alone.
constexpr int64_t kChatMaxRequestBody = 27262976;
// Largest file one upload may carry (25 MiB).
constexpr uint64_t kChatMaxFileBytes = 26214400;

// The page handler of page 45.
void HandleVisitorChat(CWGUIModelViewControllerHV_Index* controller, WebRequest* request);

// 1 when the text is exactly 40 characters of 0-9 and a-f.
int IsChatToken(const char* text);
// A fresh visitor token (41 bytes with the terminator): 1, or 0 when the
// random source failed (token empty).
int MintChatToken(char token[41]);

// Follows the merges of the session's ticket (at most 8 steps) and links the
// session to the surviving ticket: 1 usable (also without a ticket), 0 the
// ticket is missing or the chain too long, -1 a read failed.
int FollowChatTicketMerges(SupportStore* store, ChatSessionRow* session);
// 1 when ticket a is b or was merged (within 8 steps) into b.
int TicketMergedInto(SupportStore* store, uint64_t a, uint64_t b);

// act=filedl: the file, or 404 with the 42-byte refusal.
void HandleChatFileDownload(SupportStore* store, WebRequest* request);
