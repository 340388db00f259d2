// hv_chat_turns.cpp - storing a chat turn, and the new-session insert and the
// guarded state moves of the visitor side (SupportStore members).
//
// The guarded moves exist because the assistant's answer takes seconds: the
// visitor may end the chat, or an agent may claim it after the 120-second
// expiry, while the answer is being made, and an unconditional state write
// would bring an ended chat back or take it from the agent.
#include "store/hv_chat_turns.h"

#include "db/hv_db_failure.h"
#include "db/hv_param_builders.h"
#include "db/hv_select_retry.h"
#include "db/hv_support_store.h"
#include "store/hv_chat_records.h"
#include "store/hv_indexer_wake.h"
#include "store/hv_store_statements.h"

uint64_t StoreChatTurn(SupportStore* store, uint64_t qid, int32_t msgtype, uint64_t authorid, const char* firstname,
                       const char* lastname, const char* email, const TextBuffer* text, uint32_t chid, int64_t time)
{
    if (!store || qid == 0 || !text) return 0;
    uint64_t mid = 0;
    {
        SequenceLockGuard sequence(store->connection);
        mid = store->InsertTicketMessage(qid, msgtype, authorid, firstname, lastname, email, text, chid, 0, time);
        if (mid != 0) store->StampChatTurn(qid, msgtype, authorid, time);
    }
    if (mid != 0) WakeSearchIndexer(store);
    return mid;
}

uint64_t SupportStore::InsertChatSession(const ChatSessionRow* row)
{
    if (!row || row->vistoken.Length() == 0) return 0;
    ScopedParamList recheck;
    if (!ParamListAppendCStr(recheck.get(), row->vistoken.CStr())) return 0;
    int32_t reason = 0;
    return InsertRowWithRecheck<ChatSessionRow>(connection, row, &BuildInsertParamsOf<ChatSessionRow>,
                                                " WHERE vistoken = ? ORDER BY sessid DESC;", recheck.get(),
                                                &RecheckChatSessionRow, &reason);
}

int32_t SupportStore::MoveChatSessionState(uint64_t sessid, int32_t fromA, int32_t fromB, int32_t to)
{
    if (sessid == 0) return 0;
    static const char kSql[] =
        "UPDATE helvn_s_chatsession SET state = ? WHERE sessid = ? AND (state = ? OR state = ?);";
    for (int attempt = 0; attempt < 2; ++attempt) {
        ScopedParamList params;
        ParamListAppendNumber(params.get(), ParamKindInt32, to);
        ParamListAppendNumber(params.get(), ParamKindUInt64, static_cast<int64_t>(sessid));
        ParamListAppendNumber(params.get(), ParamKindInt32, fromA);
        ParamListAppendNumber(params.get(), ParamKindInt32, fromB);
        int32_t failureClass = 0, retried = 0;
        int changed =
            UpdateWithRetryCString(connection, kSql, params.get(), HV_DB_RETRY_NEVER, &failureClass, &retried);
        if (changed >= 0) return changed > 0 ? 1 : 0;
        if (failureClass != DBFailureLost) return -1;
        // The answer was lost: the session's state says whether the move happened.
        ChatSessionRow now;
        ClearChatSessionRow(&now);
        int32_t read = ReadChatSessionById(sessid, &now);
        int32_t state = now.state;
        FreeChatSessionRowStrings(&now);
        if (read < 0) return -1;
        if (read == 0) return 0;
        if (state == to) return -2;
        if (state != fromA && state != fromB) return 0;
    }
    return -1;
}
