// hv_chat_turns.h - the one way a live-chat turn (visitor, agent or assistant)
// becomes a message of the chat ticket, shared by the visitor endpoint and the
// agent console so that both sides see one ordering of message ids.
#pragma once

#include <cstdint>

struct TextBuffer;
class SupportStore;

// Under the connection's sequence lock: the message row (channel chat) and,
// when it was stored, the ticket's stamp and event; then the search indexer is
// woken.  The new mid, or 0 when nothing was stored.
uint64_t StoreChatTurn(SupportStore* store, uint64_t qid, int32_t msgtype, uint64_t authorid, const char* firstname,
                       const char* lastname, const char* email, const TextBuffer* text, uint32_t chid, int64_t time);
