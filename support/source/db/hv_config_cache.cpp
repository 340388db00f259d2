// hv_config_cache.cpp - loading, clearing and searching a store's cache of the
// 27 configuration tables, and the three reads that always go to the database
// (agent flags, directory sign-in settings, branding).
//
// The table of cached lists below is expanded from hv_config_cache_lists.h;
// each entry knows its row type, its store field and its statement suffix, so
// the load, clear and count loops are written once.  The cache carries no lock:
// a store is loaded by its owner before other threads read it (the main store
// before the web server starts, a worker's store on the worker's own thread).
#include "db/hv_config_cache.h"

#include "db/hv_schema_sql.h"
#include "db/hv_select_retry.h"

namespace {

struct CachedListEntry {
    const TableDesc& (*table)();
    const char* suffix;
    void (*init)(SupportStore* store);
    void (*free)(SupportStore* store);
    int32_t (*count)(const SupportStore* store);
    // One select with retry into the (emptied) list.
    int32_t (*select)(SupportStore* store, const TextBuffer* statement, ParamList* params);
};

const CachedListEntry kCachedLists[] = {
#define HV_CACHED_LIST(Row, field, suffixText)                                                                         \
    {&TableDescOf<Row>,                                                                                                \
     suffixText,                                                                                                       \
     [](SupportStore* s) { InitRowList(&s->field); },                                                                  \
     [](SupportStore* s) { FreeRowList<Row>(&s->field); },                                                             \
     [](const SupportStore* s) -> int32_t { return s->field.count; },                                                  \
     [](SupportStore* s, const TextBuffer* statement, ParamList* params) -> int32_t {                                  \
         return SelectRowsWithRetry<Row>(s->connection, statement, params, &s->field);                                 \
     }},
#include "db/hv_config_cache_lists.h"
};

constexpr int32_t kCachedListCount = static_cast<int32_t>(sizeof kCachedLists / sizeof kCachedLists[0]);
static_assert(kCachedListCount == 27, "a store caches 27 configuration tables");

bool StatementsCanRun(const CDBU* connection, const TextBuffer& statement)
{
    if (!connection || statement.Failed()) return false;
    int32_t type = connection->GetBackEndType();
    return type == DBBackEndSQLite || type == DBBackEndMySQL || type == DBBackEndMSSQL;
}

// Reads the rows of a whole table (select + suffix, no parameters) into a
// private list; the first row is handed to take.  1 when there was one.
template <class Row, class Take> int32_t ReadFirstRow(CDBU* connection, const char* suffix, Take take)
{
    TextBuffer statement = {};
    BuildRowSelectSql(TableDescOf<Row>(), &statement);
    statement.AppendCStr(suffix);
    ScopedParamList params;
    RowList<typename RowTraits<Row>::Node> rows;
    if (StatementsCanRun(connection, statement)) SelectRowsWithRetry<Row>(connection, &statement, params.get(), &rows);
    // A failed select leaves the list empty, so a failure reads as "no row".
    int32_t found = 0;
    if (rows.first) {
        take(static_cast<const Row*>(rows.first));
        found = 1;
    }
    FreeRowList<Row>(&rows);
    statement.Release();
    return found;
}

template <class Row, class Key, class KeyOf>
Row* FindFirst(RowList<typename RowTraits<Row>::Node>* list, Key key, KeyOf keyOf)
{
    for (auto* node = list->first; node; node = node->next)
        if (keyOf(static_cast<const Row&>(*node)) == key) return node;
    return nullptr;
}

}  // namespace

void SupportStore::InitLists()
{
    for (const CachedListEntry& entry : kCachedLists) entry.init(this);
}

void SupportStore::ClearLists()
{
    for (const CachedListEntry& entry : kCachedLists) entry.free(this);
}

int32_t SupportStore::LoadConfiguration(LoadStopTest stopTest, void* stopContext)
{
    TextBuffer statement = {};
    ScopedParamList params;  // stays empty: the loads bind nothing
    int32_t failures = 0;
    for (const CachedListEntry& entry : kCachedLists) {
        if (stopTest && stopTest(stopContext)) {
            // A stopped load leaves nothing half-loaded behind, not even the tables
            // this call already read.
            ClearLists();
            statement.Release();
            return 2;
        }
        entry.free(this);
        BuildRowSelectSql(entry.table(), &statement);
        statement.AppendCStr(entry.suffix);
        if (!StatementsCanRun(connection, statement) || entry.select(this, &statement, params.get()) < 0) {
            entry.free(this);  // a failed table stays empty; the others still load
            failures++;
        }
    }
    statement.Release();
    return failures ? 1 : 0;
}

PriorityRow* SupportStore::FindPriorityById(uint32_t priorityid)
{
    return FindFirst<PriorityRow>(&priorityList, priorityid, [](const PriorityRow& r) { return r.priorityid; });
}

StatusRow* SupportStore::FindStatusById(uint32_t statusid)
{
    return FindFirst<StatusRow>(&statusList, statusid, [](const StatusRow& r) { return r.statusid; });
}

uint32_t SupportStore::FindStatusIdByCode(int32_t code)
{
    StatusRow* row = FindFirst<StatusRow>(&statusList, code, [](const StatusRow& r) { return r.code; });
    return row ? row->statusid : 0;
}

int32_t SupportStore::ReadSolverById(uint64_t sid, int32_t* flags)
{
    if (flags) *flags = 0;
    if (sid == 0 || !flags) return 0;
    TextBuffer statement = {};
    BuildRowSelectSql(TableDescOf<SolverRow>(), &statement);
    statement.AppendCStr(" WHERE sid = ?;");
    ScopedParamList params;
    if (!ParamListAppendNumber(params.get(), ParamKindUInt64, static_cast<int64_t>(sid))) statement.FailAndFree();
    SolverRowList rows;
    int32_t result = -1;
    if (StatementsCanRun(connection, statement) &&
        SelectRowsWithRetry<SolverRow>(connection, &statement, params.get(), &rows) >= 0) {
        result = 0;
        if (rows.first) {
            *flags = static_cast<int32_t>(rows.first->sflags);
            result = 1;
        }
    }
    FreeSolverRowList(&rows);
    statement.Release();
    return result;
}

int32_t SupportStore::ReadAuthConf(AuthConfRow* out)
{
    if (!out) return 0;
    return ReadFirstRow<AuthConfRow>(connection, " ORDER BY acid ASC;", [out](const AuthConfRow* row) {
        out->acid = row->acid;
        out->adddate = row->adddate;
        out->isenabled = row->isenabled;
        out->ldapport = row->ldapport;
        out->usessl = row->usessl;
        out->ldaphost.Assign(row->ldaphost.data, row->ldaphost.length);
        out->upnsuffix.Assign(row->upnsuffix.data, row->upnsuffix.length);
    });
}

int32_t SupportStore::ReadBranding(BrandingRow* out)
{
    if (!out) return 0;
    return ReadFirstRow<BrandingRow>(connection, " ORDER BY brandingid ASC;",
                                     [out](const BrandingRow* row) { CopyBrandingRow(out, row); });
}

DeptRow* FindCachedDepartment(SupportStore* store, uint32_t deptid)
{
    if (!store) return nullptr;
    return FindFirst<DeptRow>(&store->deptList, deptid, [](const DeptRow& r) { return r.deptid; });
}

SolverRow* FindCachedAgent(SupportStore* store, uint64_t sid)
{
    if (!store) return nullptr;
    return FindFirst<SolverRow>(&store->solverList, sid, [](const SolverRow& r) { return r.sid; });
}

SLALotRow* FindCachedSlaLot(SupportStore* store, uint32_t slalotid)
{
    if (!store) return nullptr;
    return FindFirst<SLALotRow>(&store->slaLotList, slalotid, [](const SLALotRow& r) { return r.slalotid; });
}

void CopyCachedRowsByOwner(SupportStore* store, SupervisionRowList* out, uint64_t sid)
{
    if (!out) return;
    FreeSupervisionRowList(out);
    if (!store) return;
    for (SupervisionRowNode* node = store->supervisionList.first; node; node = node->next) {
        if (node->sid != sid) continue;
        SupervisionRowNode* copy = AppendSupervisionRow(out);
        if (!copy) continue;
        copy->superid = node->superid;
        copy->adddate = node->adddate;
        copy->isnotactive = node->isnotactive;
        copy->displayorder = node->displayorder;
        copy->deptid = node->deptid;
        copy->sid = node->sid;
        copy->supervisedsid = node->supervisedsid;
        copy->canassign = node->canassign;
        copy->viewmetrics = node->viewmetrics;
        copy->svperms = node->svperms;
    }
}

bool BuildCachedListSelect(int32_t index, TextBuffer* out)
{
    if (!out || index < 0 || index >= kCachedListCount) return false;
    BuildRowSelectSql(kCachedLists[index].table(), out);
    out->AppendCStr(kCachedLists[index].suffix);
    return true;
}

int32_t CachedListCount()
{
    return kCachedListCount;
}

const char* CachedListTableName(int32_t index)
{
    if (index < 0 || index >= kCachedListCount) return nullptr;
    return kCachedLists[index].table().name;
}

int32_t CachedListRowCount(const SupportStore* store, int32_t index)
{
    if (!store || index < 0 || index >= kCachedListCount) return -1;
    return kCachedLists[index].count(store);
}
