// hv_config_save.cpp - SupportStore::SaveConfiguration: the control panel's
// edited configuration lists written back to the database, one statement per
// row that differs, new ids carried into the rows that refer to them.
//
// One table describes the 25 saved tables in save order (list, reference
// columns and the map each takes its new ids from, the map the table's own new
// ids go to, and whether rows missing from the edited list are deleted); one
// loop runs it, a second loop runs the delete pass. Rows are matched through
// hash indexes, so a save stays linear in the number of rows.
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "db/hv_db_failure.h"
#include "db/hv_param_builders.h"
#include "db/hv_schema_sql.h"
#include "db/hv_support_store.h"
#include "store/hv_config_rows.h"

namespace {

enum MapId {
    kNoMap = -1,
    kDeptMap,
    kSolverMap,
    kSlaLotMap,
    kGroupMap,
    kFieldMap,
    kMapCount
};

struct RefColumn {
    const char* column;
    int map;
};

typedef void (*CollectRowsFn)(SupportStore* store, std::vector<void*>* rows);

struct SaveStep {
    HvTableId table;
    CollectRowsFn rows;
    int keepsMap;       // the map this table's new ids go to
    RefColumn refs[3];  // ends at a null column
    int deleteRank;     // 0: missing rows stay; else the place in the delete pass
};

template <class Row, RowList<typename RowTraits<Row>::Node> SupportStore::*List>
void CollectRows(SupportStore* store, std::vector<void*>* rows)
{
    rows->clear();
    for (auto* node = (store->*List).first; node; node = node->next) rows->push_back(static_cast<Row*>(node));
}

#define HV_ROWS(Row, list) HvTable_##Row, &CollectRows<Row, &SupportStore::list>

const SaveStep kSaveSteps[] = {
    {HV_ROWS(DeptRow, deptList), kDeptMap, {}, 0},
    {HV_ROWS(SolverRow, solverList), kSolverMap, {}, 0},
    {HV_ROWS(SLALotRow, slaLotList), kSlaLotMap, {}, 0},
    {HV_ROWS(SolverEmailRow, solverEmailList), kNoMap, {{"sid", kSolverMap}}, 0},
    {HV_ROWS(SolverPhoneRow, solverPhoneList), kNoMap, {{"sid", kSolverMap}}, 0},
    {HV_ROWS(SolverResidenceRow, solverResidenceList), kNoMap, {{"sid", kSolverMap}}, 0},
    {HV_ROWS(PermissionsRow, permissionsList), kNoMap, {{"sid", kSolverMap}, {"deptid", kDeptMap}}, 2},
    {HV_ROWS(SupervisionRow, supervisionList),
     kNoMap,
     {{"sid", kSolverMap}, {"supervisedsid", kSolverMap}, {"deptid", kDeptMap}},
     1},
    {HV_ROWS(CFieldGroupNameRow, cfieldGroupNameList), kGroupMap, {{"deptid", kDeptMap}}, 0},
    {HV_ROWS(CFieldDefRow, cfieldDefList), kFieldMap, {{"cfieldgroupnameid", kGroupMap}}, 4},
    {HV_ROWS(CFieldSelOptDefRow, cfieldSelOptDefList), kNoMap, {{"cfieldid", kFieldMap}}, 3},
    {HV_ROWS(ChannelEmailRow, channelEmailList), kNoMap, {{"deptid", kDeptMap}}, 0},
    {HV_ROWS(AutoReplyRow, autoReplyList), kNoMap, {{"deptid", kDeptMap}}, 0},
    {HV_ROWS(SLACondRow, slaCondList), kNoMap, {{"slalotid", kSlaLotMap}}, 0},
    {HV_ROWS(SLASchedRow, slaSchedList), kNoMap, {{"slalotid", kSlaLotMap}}, 0},
    {HV_ROWS(SLASchedExcRow, slaSchedExcList), kNoMap, {{"slalotid", kSlaLotMap}}, 0},
    {HV_ROWS(DeptSLARow, deptSlaList), kNoMap, {{"slalotid", kSlaLotMap}, {"deptid", kDeptMap}}, 5},
    {HV_ROWS(AIHookRow, aiHookList), kNoMap, {}, 6},
    {HV_ROWS(SocialChannelRow, socialChannelList), kNoMap, {{"deptid", kDeptMap}}, 7},
    {HV_ROWS(WebhookRow, webhookList), kNoMap, {{"deptid", kDeptMap}}, 8},
    {HV_ROWS(APITokenRow, apiTokenList), kNoMap, {{"deptid", kDeptMap}}, 9},
    {HV_ROWS(MailRuleRow, mailRuleList), kNoMap, {}, 10},
    {HV_ROWS(SocialRouteRow, socialRouteList), kNoMap, {{"deptid", kDeptMap}}, 11},
    {HV_ROWS(AuthConfRow, authConfList), kNoMap, {}, 0},
    {HV_ROWS(BrandingRow, brandingList), kNoMap, {}, 0},
};
#undef HV_ROWS
const int kDeleteSteps = 11;

const ColumnDesc* FindColumn(const TableDesc& table, const char* name)
{
    for (int32_t i = 0; i < table.columnCount; i++)
        if (strcmp(table.columns[i].name, name) == 0) return &table.columns[i];
    return nullptr;
}

bool IsWide(const ColumnDesc& column)
{
    return column.type == ColumnTypeKey64 || column.type == ColumnTypeU64 || column.type == ColumnTypeI64;
}

uint64_t ReadId(const void* row, const ColumnDesc& column)
{
    const char* at = static_cast<const char*>(row) + column.offset;
    if (IsWide(column)) return *reinterpret_cast<const uint64_t*>(at);
    return *reinterpret_cast<const uint32_t*>(at);
}

void WriteId(void* row, const ColumnDesc& column, uint64_t id)
{
    char* at = static_cast<char*>(row) + column.offset;
    if (IsWide(column))
        *reinterpret_cast<uint64_t*>(at) = id;
    else
        *reinterpret_cast<uint32_t*>(at) = (uint32_t)id;
}

class ConfigurationSave {
public:
    ConfigurationSave(CDBU* connection, SupportStore* stored, SupportStore* edited)
        : connection_(connection), stored_(stored), edited_(edited)
    {
        InitRowList(&params_);
    }
    ~ConfigurationSave()
    {
        ParamListFree(&params_);
        statement_.Free();
        for (TempIdMap& map : maps_) map.Clear();
    }

    int Run()
    {
        for (const SaveStep& step : kSaveSteps) SaveTable(step);
        for (int rank = 1; rank <= kDeleteSteps; rank++)
            for (const SaveStep& step : kSaveSteps)
                if (step.deleteRank == rank) DeleteMissingRows(step);
        return failures_;
    }

private:
    // Temporary references replaced from their maps; false when one stays temporary.
    bool ReplaceReferences(const SaveStep& step, const TableDesc& table, void* row)
    {
        bool resolved = true;
        for (const RefColumn& ref : step.refs) {
            if (!ref.column) break;
            const ColumnDesc* column = FindColumn(table, ref.column);
            if (!column) continue;
            uint64_t id = ReadId(row, *column);
            if (!IsTemporaryId64(id)) continue;
            TempIdEntry* entry = maps_[ref.map].FindOrAdd((uint32_t)id, 0);
            if (entry)
                WriteId(row, *column, entry->newId);
            else
                resolved = false;
        }
        return resolved;
    }

    void Statement(void (*build)(const TableDesc&, TextBuffer*), const TableDesc& table)
    {
        build(table, &statement_);
        statement_.AppendCStr(";");
    }

    void SaveTable(const SaveStep& step)
    {
        const TableDesc& table = kHvTables[step.table];
        const ColumnDesc& key = table.columns[0];
        const ColumnDesc* adddate = FindColumn(table, "adddate");
        std::vector<void*> storedRows, editedRows;
        step.rows(stored_, &storedRows);
        step.rows(edited_, &editedRows);
        std::unordered_map<uint64_t, const void*> storedById;
        storedById.reserve(storedRows.size());
        for (const void* row : storedRows) storedById.emplace(ReadId(row, key), row);

        for (void* row : editedRows) {
            uint64_t id = ReadId(row, key);
            auto found = storedById.find(id);
            // A stored id is updated even when it reads as temporary: never inserted twice.
            if (found != storedById.end()) {
                bool resolved = ReplaceReferences(step, table, row);
                if (RowFieldsEqual(table, row, found->second)) continue;
                if (!resolved) {
                    failures_++;
                    continue;
                }
                UpdateRow(table, row, found->second, adddate);
            } else if (IsTemporaryId64(id)) {
                if (!ReplaceReferences(step, table, row)) {
                    failures_++;
                    continue;
                }
                InsertRow(step, table, row, id);
            }
            // Otherwise the row was deleted meanwhile: nothing to send.
        }
    }

    void InsertRow(const SaveStep& step, const TableDesc& table, void* row, uint64_t temporaryId)
    {
        Statement(BuildRowInsertSql, table);
        int64_t newId = 0;
        int32_t failureClass = 0;
        if (BuildRowInsertParams(&params_, table, row) != 0 ||
            InsertWithRetry(connection_, statement_.data, statement_.length, &params_, &newId, &failureClass, 0) <= 0 ||
            newId <= 0) {
            failures_++;
            return;
        }
        WriteId(row, table.columns[0], (uint64_t)newId);
        if (step.keepsMap == kNoMap) return;
        TempIdEntry* entry = maps_[step.keepsMap].FindOrAdd((uint32_t)temporaryId, 1);
        if (entry)
            entry->newId = (uint32_t)newId;
        else
            failures_++;
    }

    void UpdateRow(const TableDesc& table, const void* row, const void* stored, const ColumnDesc* adddate)
    {
        // The values bound are the edited row's, except adddate, which keeps
        // the stored value: a shallow copy carries that (texts are copied by
        // the builder, the copy owns nothing).
        std::vector<char> copy(static_cast<const char*>(row), static_cast<const char*>(row) + table.rowSize);
        if (adddate) memcpy(copy.data() + adddate->offset, static_cast<const char*>(stored) + adddate->offset, 8);
        Statement(BuildRowUpdateSql, table);
        int32_t failureClass = 0, retried = 0;
        if (BuildRowUpdateParams(&params_, table, copy.data()) != 0 ||
            UpdateWithRetry(connection_, statement_.data, statement_.length, &params_, HV_DB_RETRY_AFTER_LOST,
                            &failureClass, &retried) < 1)
            failures_++;
    }

    // The DELETE of one row by its key; the result of DeleteRowOnce.
    int DeleteById(const TableDesc& table, uint64_t id)
    {
        const ColumnDesc& key = table.columns[0];
        statement_.Assign("DELETE FROM ", 12);
        statement_.AppendCStr(table.name);
        statement_.AppendCStr(" WHERE ");
        statement_.AppendCStr(key.name);
        statement_.AppendCStr(" = ?;");
        int built = IsWide(key) ? BuildKeyParamU64(&params_, id) : BuildKeyParamU32(&params_, (uint32_t)id);
        if (built != 0) return -1;
        return DeleteRowOnce(connection_, statement_.data, &params_);
    }

    void DeleteMissingRows(const SaveStep& step)
    {
        const TableDesc& table = kHvTables[step.table];
        const ColumnDesc& key = table.columns[0];
        std::vector<void*> storedRows, editedRows;
        step.rows(stored_, &storedRows);
        step.rows(edited_, &editedRows);
        std::unordered_set<uint64_t> kept;
        for (const void* row : editedRows) kept.insert(ReadId(row, key));
        for (const void* row : storedRows) {
            uint64_t id = ReadId(row, key);
            if (kept.count(id)) continue;
            if (step.table == HvTable_CFieldDefRow) {
                DeleteCustomField((uint32_t)id);
                continue;
            }
            int result = DeleteById(table, id);
            if (result < 1) failures_++;
            // An option that could not be deleted keeps its field.
            if (result < 0 && step.table == HvTable_CFieldSelOptDefRow)
                failedFields_.insert(static_cast<const CFieldSelOptDefRow*>(row)->cfieldid);
        }
    }

    // A field missing from the edited list: its edited options go first.
    void DeleteCustomField(uint32_t cfieldid)
    {
        const TableDesc& options = TableDescOf<CFieldSelOptDefRow>();
        auto* list = &edited_->cfieldSelOptDefList;
        for (CFieldSelOptDefRowNode* node = list->first; node;) {
            CFieldSelOptDefRowNode* next = node->next;
            if (node->cfieldid == cfieldid) {
                int result = DeleteById(options, node->cfieldoptid);
                if (result < 1) failures_++;
                if (result < 0) failedFields_.insert(cfieldid);
                RemoveRowNode<CFieldSelOptDefRow>(list, node);
            }
            node = next;
        }
        if (failedFields_.count(cfieldid)) {
            failures_++;
            return;
        }
        if (DeleteById(TableDescOf<CFieldDefRow>(), cfieldid) < 1) failures_++;
    }

    CDBU* connection_;
    SupportStore* stored_;
    SupportStore* edited_;
    TempIdMap maps_[kMapCount];
    std::unordered_set<uint32_t> failedFields_;
    ParamList params_;
    TextBuffer statement_ = {};
    int failures_ = 0;
};

}  // namespace

int32_t SupportStore::SaveConfiguration(SupportStore* edited)
{
    if (!edited || !connection) return 1;
    // The stored state, read through this store's connection into a private set of lists.
    SupportStore stored;
    stored.connection = connection;
    stored.backEndType = backEndType;
    stored.InitLists();
    int32_t loaded = stored.LoadConfiguration();
    int failures = 1;
    if (loaded == 0) {
        ConfigurationSave save(connection, &stored, edited);
        failures = save.Run();
    }
    stored.ClearLists();
    stored.connection = nullptr;
    return failures ? 1 : 0;
}
