// hv_config_rows.h - what the configuration save needs of the rows: equality
// over a table's description, temporary ids and the map from a temporary id
// to the id the database gave the row, and the key builders of its DELETEs.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "db/hv_param_list.h"
#include "db/hv_row_types.h"

// 1 when other is present and every column is equal: numbers by value (a
// 64-bit value by both halves), texts byte for byte up to their NUL, an absent
// text (no storage, negative length) equal to the empty one. Links are not compared.
int RowFieldsEqual(const TableDesc& table, const void* row, const void* other);

#define HV_ROWS_EQUAL(Row)                                                                                             \
    inline int Row##sEqual(const Row* row, const Row* other)                                                           \
    {                                                                                                                  \
        return row && other && RowFieldsEqual(TableDescOf<Row>(), row, other);                                         \
    }
HV_ROWS_EQUAL(DeptRow)
HV_ROWS_EQUAL(SolverRow)
HV_ROWS_EQUAL(SolverEmailRow)
HV_ROWS_EQUAL(SolverResidenceRow)
HV_ROWS_EQUAL(PermissionsRow)
HV_ROWS_EQUAL(SupervisionRow)
HV_ROWS_EQUAL(CFieldGroupNameRow)
HV_ROWS_EQUAL(CFieldDefRow)
HV_ROWS_EQUAL(ChannelEmailRow)
HV_ROWS_EQUAL(AutoReplyRow)
HV_ROWS_EQUAL(SLALotRow)
HV_ROWS_EQUAL(SLACondRow)
HV_ROWS_EQUAL(SLASchedRow)
HV_ROWS_EQUAL(SLASchedExcRow)
HV_ROWS_EQUAL(DeptSLARow)
HV_ROWS_EQUAL(AIHookRow)
HV_ROWS_EQUAL(SocialChannelRow)
HV_ROWS_EQUAL(WebhookRow)
HV_ROWS_EQUAL(APITokenRow)
HV_ROWS_EQUAL(MailRuleRow)
HV_ROWS_EQUAL(SocialRouteRow)
HV_ROWS_EQUAL(AuthConfRow)
HV_ROWS_EQUAL(BrandingRow)
#undef HV_ROWS_EQUAL
// Options and phones share the layouts of departments and e-mail addresses.
inline int DeptRowsEqual(const CFieldSelOptDefRow* row, const CFieldSelOptDefRow* other)
{
    return row && other && RowFieldsEqual(TableDescOf<CFieldSelOptDefRow>(), row, other);
}
inline int SolverEmailRowsEqual(const SolverPhoneRow* row, const SolverPhoneRow* other)
{
    return row && other && RowFieldsEqual(TableDescOf<SolverPhoneRow>(), row, other);
}

// Ids the editors give new rows count down from -1: a 32-bit id above
// 2,140,000,000 read unsigned, or a 64-bit id with a high half, is temporary.
#define HV_LAST_STORED_ID 2140000000u
inline int IsTemporaryId(uint32_t low, uint32_t high)
{
    return (high != 0 || low > HV_LAST_STORED_ID) ? 1 : 0;
}
inline int IsTemporaryId64(uint64_t id)
{
    return IsTemporaryId((uint32_t)id, (uint32_t)(id >> 32));
}

// Temporary id (its low 32 bits) to the new id of the row stored for it.
struct TempIdEntry {
    uint32_t temporaryId;
    uint32_t newId;
};
class TempIdMap {
public:
    void Init() { entries_.clear(); }
    // The entry of the key; with create set, a new one (new id 0) when there
    // is none. None when absent and create is clear.
    TempIdEntry* FindOrAdd(uint32_t temporaryId, int create);
    void Clear() { entries_.clear(); }

private:
    std::unordered_map<uint32_t, TempIdEntry> entries_;
};

// The one key of a DELETE, as unsigned 32-bit or 64-bit; 0, or -1 when no
// node could be allocated. The list is emptied first.
int BuildKeyParamU32(ParamList* params, uint32_t id);
int BuildKeyParamU64(ParamList* params, uint64_t id);
