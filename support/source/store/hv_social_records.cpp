// hv_social_records.cpp - the social worker's record keeping: channels,
// departments and keyword routes it reads, each channel's poll cursor, the
// platform conversations mapped to tickets, the message keys that keep a
// platform message from being stored twice, and an incoming message stored
// into its ticket with its event.
//
// A message key is SHA-256 of "<channel id>:<platform message id>", so equal
// ids on two channels never collide.  The unique msgkey column settles two
// claimers of one new message: the loser's insert is refused and it reads the
// winner's row.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "db/hv_config_cache.h"
#include "db/hv_db_failure.h"
#include "db/hv_param_builders.h"
#include "db/hv_schema_sql.h"
#include "db/hv_select_retry.h"
#include "db/hv_support_store.h"
#include "store/hv_indexer_wake.h"
#include "store/hv_message_insert.h"
#include "store/hv_store_statements.h"
#include "store/hv_store_types.h"

namespace {

// Small templates build a table's select, run it with retry and hand back rows, and RunRepeatable
// does the same for updates; most methods below only add their suffix and parameters. For an
// incoming message the order is claim, store, mark: ClaimSocialMessageKey hands out a smid,
// AddSocialMessage stores the text, and SetSocialMessageTicket writes qid and mid into the key's
// row. Until that last step the row's mid is 0 and the key can be claimed again; a non-zero mid
// marks the message as stored.
constexpr int32_t kCursorLimit = 1248;
constexpr int32_t kPlatformIdLimit = 624;
constexpr size_t kKeyTextLimit = 2147483392u;

// Frees the rows on each way out, so ReadFirst and FindSocialThread can return early. What a
// caller needs must be copied before the scope ends.
template <class Row> struct ScopedRows {
    RowList<typename RowTraits<Row>::Node> list;
    ~ScopedRows() { FreeRowList<Row>(&list); }
};

// The table's select + suffix, bound by params; count or -1.
template <class Row>
int32_t SelectSocial(CDBU* db, const char* suffix, ParamList* params, RowList<typename RowTraits<Row>::Node>* out)
{
    ScopedTextBuffer sql;
    BuildRowSelectSql(TableDescOf<Row>(), sql.get());
    // The suffix carries the WHERE, the ORDER BY and the closing semicolon. It has to start with a
    // space, because it is joined directly to the select text.
    sql.text.AppendCStr(suffix);
    ScopedParamList none;
    return SelectRowsWithRetry<Row>(db, sql.get(), params ? params : none.get(), out);
}

// Empties out and reads every row the suffix selects; count or -1 (out empty).
template <class Row> int32_t ListInto(CDBU* db, const char* suffix, RowList<typename RowTraits<Row>::Node>* out)
{
    if (!out) return -1;
    // out must already be an initialised list: its old rows are freed before the select, so
    // filling the same list again leaks nothing.
    FreeRowList<Row>(out);
    int32_t n = SelectSocial<Row>(db, suffix, nullptr, out);
    if (n < 0) FreeRowList<Row>(out);
    return n < 0 ? -1 : out->count;
}

// The first row of a select copied into out (may be null): 1, 0, -1.
template <class Row> int32_t ReadFirst(CDBU* db, const char* suffix, ParamList* params, Row* out)
{
    ScopedRows<Row> rows;
    if (SelectSocial<Row>(db, suffix, params, &rows.list) < 0) return -1;
    // The select sets no row limit, so with several matches the suffix's ORDER BY decides which
    // row counts as the first.
    if (!rows.list.first) return 0;
    if (out) CopyRowFields(TableDescOf<Row>(), out, static_cast<const Row*>(rows.list.first));
    return 1;
}

// Runs an update that may be sent again after a lost connection. That suits only statements that
// set fixed values, as the ones here do: running one twice leaves the same row. Three changed rows
// answer 1, none 0, and a negative result -1.
int32_t RunRepeatable(CDBU* db, const char* sql, ParamList* params)
{
    int32_t cls = 0, retried = 0;
    int32_t n = UpdateWithRetryCString(db, sql, params, HV_DB_RETRY_AFTER_LOST, &cls, &retried);
    return n > 0 ? 1 : n == 0 ? 0 : -1;
}

// Tells a refused duplicate from other insert failures by the driver's own code. SQLite may report
// plain 19 or an extended code with 19 in its low byte: 2067 & 0xff is 19. There 19 covers other
// constraints too, so the claim still has to find the row.
bool IsUniqueViolation(int32_t backEnd, int32_t code)
{
    switch (backEnd) {
    case DBBackEndSQLite: return code == 19 || (code & 0xff) == 19;
    case DBBackEndMySQL: return code == 1062;
    case DBBackEndMSSQL: return code == 2627 || code == 2601;
    default: return false;
    }
}

// The message key as 64 lower-case hex digits into key (65 bytes); false on
// an overlong text or an allocation or digest failure.  The hashed text is
// wiped before it is freed.
bool MakeMessageKey(uint32_t chanid, const char* platformmsgid, char key[65])
{
    char prefix[16];
    // The longest prefix, "4294967295:", takes 11 characters and a terminator, so 16 bytes hold
    // it. The colon keeps the parts apart: channel 1 with id "23" gives "1:23", channel 12 with id
    // "3" gives "12:3".
    int prefixLength = snprintf(prefix, sizeof prefix, "%" PRIu32 ":", chanid);
    size_t idLength = strlen(platformmsgid);
    // Subtracting the prefix from the limit, rather than adding it to idLength, cannot wrap. The
    // limit also keeps the id's length within int32_t, which CopyCStringCut needs when the claim
    // calls it next.
    if (idLength > kKeyTextLimit - static_cast<size_t>(prefixLength)) return false;
    size_t length = static_cast<size_t>(prefixLength) + idLength;
    char* text = static_cast<char*>(malloc(length));
    if (!text) return false;
    // The joined text has no terminator, so the digest and the wipe both work from length.
    memcpy(text, prefix, static_cast<size_t>(prefixLength));
    memcpy(text + prefixLength, platformmsgid, idLength);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    bool ok = EVP_Digest(text, length, digest, &digestLength, EVP_sha256(), nullptr) == 1 && digestLength == 32;
    OPENSSL_cleanse(text, length);
    free(text);
    if (!ok) return false;
    static const char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 32; i++) {
        // High half first: byte 0xa5 becomes "a5". The 32 bytes fill key[0] to key[63] and leave
        // key[64] for the terminator.
        key[2 * i] = kHex[digest[i] >> 4];
        key[2 * i + 1] = kHex[digest[i] & 15];
    }
    key[64] = '\0';
    return true;
}

// Decides a claim by the key's row: 0 stored (qid, mid out), 1 claimed
// (smid out), -2 no row, -1 failed.
int32_t JudgeKeyRow(SupportStore* store, const char* key, uint64_t* smid, uint64_t* qid, uint64_t* mid)
{
    SocialMsgIdRow row;
    ClearSocialMsgIdRow(&row);
    int32_t found = store->FindSocialMessageKey(store->connection, key, &row);
    // Only the strings are released; smid, qid and mid are plain numbers and are still read below.
    FreeSocialMsgIdRowStrings(&row);
    if (found < 0) return -1;
    if (found == 0) return -2;
    // mid separates the two states of a key. A row with smid 5 and mid 0 was claimed but not
    // marked as stored, so it answers 1 and hands out 5 for another try. The same row with mid 90
    // answers 0 and hands out its qid and 90.
    if (row.mid != 0) {
        if (qid) *qid = row.qid;
        if (mid) *mid = row.mid;
        return 0;
    }
    if (smid) *smid = row.smid;
    return 1;
}

}  // namespace

// Channels with equal displayorder are sorted by chanid, which keeps their order the same from
// read to read.
int32_t SupportStore::ListActiveSocialChannels(SocialChannelRowList* out)
{
    int32_t n =
        ListInto<SocialChannelRow>(connection, " WHERE isnotactive = 0 ORDER BY displayorder ASC, chanid ASC;", out);
    return n < 0 ? 0 : n;
}

int32_t SupportStore::ReadSocialChannelById(uint32_t chanid, SocialChannelRow* out)
{
    ScopedParamList params;
    ParamListAppendNumber(params.get(), ParamKindUInt32, chanid);
    return ReadFirst<SocialChannelRow>(connection, " WHERE chanid = ?;", params.get(), out);
}

int32_t SupportStore::ListDepartments(DeptRowList* out)
{
    return ListInto<DeptRow>(connection, " ORDER BY displayorder ASC;", out);
}

int32_t SupportStore::ListActiveSocialRoutes(SocialRouteRowList* out)
{
    return ListInto<SocialRouteRow>(connection, " WHERE isnotactive = 0 ORDER BY displayorder ASC, srid ASC;", out);
}

// Updates the channel's row and inserts one only when none matched, so the first save creates it.
// A null cursor is saved as empty; one longer than kCursorLimit bytes is refused with -1, not cut.
int32_t SupportStore::SaveSocialPollState(uint32_t chanid, const char* cursor, int64_t polltime)
{
    if (!cursor) cursor = "";
    if (strlen(cursor) > static_cast<size_t>(kCursorLimit)) return -1;
    {
        ScopedParamList params;
        ParamListAppendCStr(params.get(), cursor);
        ParamListAppendNumber(params.get(), ParamKindInt64, polltime);
        ParamListAppendNumber(params.get(), ParamKindUInt32, chanid);
        int32_t n = RunRepeatable(connection,
                                  "UPDATE helvn_s_socialpollstate SET pollcursor = ?, lastpolled = ? WHERE chanid = ?;",
                                  params.get());
        // 1 means updated and -1 means the update failed; inserting after a failure could add a
        // second row for the channel.
        if (n != 0) return n;
    }
    SocialPollStateRow row;
    ClearSocialPollStateRow(&row);
    row.adddate = CurrentUnixTime();
    row.chanid = chanid;
    row.lastpolled = polltime;
    AssignCStringToBuffer(&row.pollcursor, cursor);
    ScopedParamList recheck;
    ParamListAppendNumber(&recheck.list, ParamKindUInt32, chanid);
    ParamList taken = recheck.list;  // handed over: the insert frees it
    // Emptying this header leaves the parameters one owner; otherwise the scope's end would free
    // them a second time.
    InitRowList(&recheck.list);
    uint64_t id = InsertRowWithRecheck<SocialPollStateRow>(connection, &row, &BuildInsertParamsOf<SocialPollStateRow>,
                                                           " WHERE chanid = ? ORDER BY spsid ASC;", &taken,
                                                           &RecheckSocialPollStateRow, nullptr);
    FreeSocialPollStateRowStrings(&row);
    return id != 0 ? 1 : -1;
}

// When a platform thread has several rows, the highest stid, the newest, wins. A null or empty
// thread id answers 0 without a query.
int32_t SupportStore::FindSocialThread(uint32_t chanid, const char* platformthreadid, SocialThreadRow* out)
{
    if (!platformthreadid || !*platformthreadid) return 0;
    ScopedParamList params;
    ParamListAppendNumber(params.get(), ParamKindUInt32, chanid);
    ParamListAppendCStr(params.get(), platformthreadid);
    ScopedRows<SocialThreadRow> rows;
    if (SelectSocial<SocialThreadRow>(connection, " WHERE chanid = ? AND platformthreadid = ? ORDER BY stid DESC;",
                                      params.get(), &rows.list) < 0)
        return -1;
    const SocialThreadRow* row = rows.list.first;
    if (!row) return 0;
    // A text that could not be held makes the read fail, so a caller does not mistake it for an
    // empty id.
    if (row->platformthreadid.Failed() || row->platformuserid.Failed() || row->lastseenmsgid.Failed()) return -1;
    if (out) CopySocialThreadRow(out, row);
    return 1;
}

int32_t SupportStore::FindSocialThreadByTicket(uint64_t qid, SocialThreadRow* out)
{
    ScopedParamList params;
    ParamListAppendNumber(params.get(), ParamKindUInt64, static_cast<int64_t>(qid));
    return ReadFirst<SocialThreadRow>(connection, " WHERE qid = ? ORDER BY stid DESC;", params.get(), out);
}

// Inserts at once without looking for an existing row; the select by channel and thread id serves
// only as the re-check after a lost connection. FindSocialThread is the lookup. Returns the stid,
// or 0 when an id is longer than kPlatformIdLimit bytes, a copy failed or the insert did.
uint64_t SupportStore::FindOrCreateSocialThread(uint32_t chanid, uint64_t qid, const char* platformthreadid,
                                                const char* platformuserid)
{
    if (!platformthreadid) platformthreadid = "";
    if (!platformuserid) platformuserid = "";
    if (strlen(platformthreadid) > static_cast<size_t>(kPlatformIdLimit) ||
        strlen(platformuserid) > static_cast<size_t>(kPlatformIdLimit))
        return 0;
    SocialThreadRow row;
    ClearSocialThreadRow(&row);
    row.adddate = CurrentUnixTime();
    row.chanid = chanid;
    row.qid = qid;
    AssignCStringToBuffer(&row.platformthreadid, platformthreadid);
    AssignCStringToBuffer(&row.platformuserid, platformuserid);
    uint64_t id = 0;
    if (!row.platformthreadid.Failed() && !row.platformuserid.Failed()) {
        ScopedParamList recheck;
        ParamListAppendNumber(&recheck.list, ParamKindUInt32, chanid);
        ParamListAppendCStr(&recheck.list, platformthreadid);
        ParamList taken = recheck.list;
        InitRowList(&recheck.list);
        id = InsertRowWithRecheck<SocialThreadRow>(connection, &row, &BuildInsertParamsOf<SocialThreadRow>,
                                                   " WHERE chanid = ? AND platformthreadid = ? ORDER BY stid DESC;",
                                                   &taken, &RecheckSocialThreadRow, nullptr);
    }
    // The row owns copies of both ids, so they are released whether or not the insert ran.
    FreeSocialThreadRowStrings(&row);
    return id;
}

int32_t SupportStore::SetSocialThreadLastSeen(uint64_t stid, const char* platformmsgid)
{
    if (!platformmsgid) platformmsgid = "";
    // An overlong id is refused, because a cut one would no longer equal the platform's id.
    if (strlen(platformmsgid) > static_cast<size_t>(kPlatformIdLimit)) return -1;
    ScopedParamList params;
    ParamListAppendCStr(params.get(), platformmsgid);
    ParamListAppendNumber(params.get(), ParamKindUInt64, static_cast<int64_t>(stid));
    return RunRepeatable(connection, "UPDATE helvn_s_socialthread SET lastseenmsgid = ? WHERE stid = ?;", params.get());
}

int32_t SupportStore::SetSocialThreadTicket(uint64_t stid, uint64_t qid)
{
    if (stid == 0 || qid == 0) return 0;
    ScopedParamList params;
    // Parameters are bound in the order of the question marks: qid for SET, then stid for WHERE.
    ParamListAppendNumber(params.get(), ParamKindUInt64, static_cast<int64_t>(qid));
    ParamListAppendNumber(params.get(), ParamKindUInt64, static_cast<int64_t>(stid));
    return RunRepeatable(connection, "UPDATE helvn_s_socialthread SET qid = ? WHERE stid = ?;", params.get());
}

// db lets a caller read over another connection; null means the store's own.
int32_t SupportStore::FindSocialMessageKey(CDBU* db, const char* msgkey, SocialMsgIdRow* out)
{
    if (!msgkey) return 0;
    ScopedParamList params;
    ParamListAppendCStr(params.get(), msgkey);
    return ReadFirst<SocialMsgIdRow>(db ? db : connection, " WHERE msgkey = ? ORDER BY smid ASC;", params.get(), out);
}

// Answers 1 when the caller should store the message, 0 when it is already stored (qid and mid say
// where), and -1 on failure. It looks for the key, inserts it if absent, and looks again if the
// insert was refused as a duplicate. For a message without an id it answers 1 with *smid left at
// 0, which SetSocialMessageTicket ignores.
int32_t SupportStore::ClaimSocialMessageKey(uint32_t chanid, const char* platformmsgid, uint64_t* smid, uint64_t* qid,
                                            uint64_t* mid)
{
    if (smid) *smid = 0;
    if (qid) *qid = 0;
    if (mid) *mid = 0;
    // A message without an id cannot be de-duplicated: the caller stores it.
    if (!platformmsgid || !*platformmsgid) return 1;
    char key[65];
    if (!MakeMessageKey(chanid, platformmsgid, key)) return -1;
    ScopedTextBuffer cut;
    // Only the stored platformmsgid is cut. The key was hashed from the whole id, so two long ids
    // that agree in their first kPlatformIdLimit bytes still get different keys.
    if (CopyCStringCut(cut.get(), platformmsgid, kPlatformIdLimit) < 0 || cut.text.length == 0) return -1;

    int32_t verdict = JudgeKeyRow(this, key, smid, qid, mid);
    if (verdict != -2) return verdict;

    SocialMsgIdRow row;
    ClearSocialMsgIdRow(&row);
    row.adddate = CurrentUnixTime();
    row.chanid = chanid;
    AssignCStringToBuffer(&row.msgkey, key);
    row.platformmsgid = cut.text;  // borrowed: not freed with the row
    ScopedParamList recheck;
    ParamListAppendCStr(&recheck.list, key);
    ParamList taken = recheck.list;
    InitRowList(&recheck.list);
    int32_t reason = 0;
    uint64_t id = InsertRowWithRecheck<SocialMsgIdRow>(connection, &row, &BuildInsertParamsOf<SocialMsgIdRow>,
                                                       " WHERE msgkey = ? ORDER BY smid ASC;", &taken,
                                                       &RecheckSocialMsgIdRow, &reason);
    // Taken before JudgeKeyRow runs another statement on this connection, which could replace the
    // code.
    int32_t driverCode = connection ? connection->LastFailureDriverCode() : 0;
    // Just the key text is released: freeing all of the row's strings would free the text that cut
    // still owns.
    row.msgkey.Release();
    if (id != 0) {
        if (smid) *smid = id;
        return 1;
    }
    // Another writer stored the same key in the meantime: its row decides.
    if (reason == StoreFailureOther && IsUniqueViolation(backEndType, driverCode)) {
        verdict = JudgeKeyRow(this, key, smid, qid, mid);
        // -2 is internal to the claim. No row after a refused insert means that no other claimer's
        // row can settle it, so the claim fails.
        return verdict == -2 ? -1 : verdict;
    }
    return -1;
}

// Completes a claim: once mid is non-zero, JudgeKeyRow answers 0 for this key. A smid of 0 has no
// row behind it.
int32_t SupportStore::SetSocialMessageTicket(uint64_t smid, uint64_t qid, uint64_t mid)
{
    if (smid == 0) return 0;
    ScopedParamList params;
    ParamListAppendNumber(params.get(), ParamKindUInt64, static_cast<int64_t>(qid));
    ParamListAppendNumber(params.get(), ParamKindUInt64, static_cast<int64_t>(mid));
    ParamListAppendNumber(params.get(), ParamKindUInt64, static_cast<int64_t>(smid));
    return RunRepeatable(connection, "UPDATE helvn_s_socialmsgid SET qid = ?, mid = ? WHERE smid = ?;", params.get());
}

// Returns the new message's id, or 0 if nothing was stored. The sequence lock covers the insert
// and the ticket's stamp, so another thread taking the same lock cannot come between them.
uint64_t SupportStore::AddSocialMessage(uint64_t qid, const char* sendername, const char* senderemail,
                                        const TextBuffer* text)
{
    if (qid == 0 || !text) return 0;
    // One time for the message, the ticket's stamp and the event.
    int64_t now = CurrentUnixTime();
    MessageAuthor author;
    if (!author.Set(sendername, "", senderemail)) return 0;
    MessageFields fields = {qid, now, 100, 0, 4, 0, 1, nullptr, text, text, 0};
    SequenceLockGuard sequence(connection);
    uint64_t mid = InsertAuthoredMessage(connection, fields, author, nullptr);
    if (mid == 0) return 0;
    StampChatTurn(qid, 100, 0, now);
    // Released here so the lock is not held while the indexer is woken; on the early return above
    // the guard's destructor does it.
    sequence.Release();
    WakeSearchIndexer(this);
    return mid;
}
