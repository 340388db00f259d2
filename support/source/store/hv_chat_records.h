// hv_chat_records.h - the chat-session states and the process-wide lock that
// makes one ticket per chat (the operations are SupportStore members).
#pragma once

#include <cstdint>
#include <mutex>

// ChatSessionState: the state column of helvn_s_chatsession.
enum ChatSessionState : int32_t {
    ChatStateWaiting = 0,       // waiting for an agent, unclaimed
    ChatStateWithAgent = 1,     // claimed by an agent
    ChatStateWithBot = 2,       // with the chat assistant, waiting for the visitor
    ChatStateEnded = 3,         // ended
    ChatStateBotAnswering = 4,  // the assistant is answering since botturnat
};

// Taken only by SupportStore::EnsureChatTicket, outside RequesterLock, so two
// first visitor messages at once cannot make two tickets for one session.
std::mutex& ChatTicketLock();
