// hv_config_list_helpers.h - small operations on the editable copy's
// configuration lists: row copies, gathering the rows of one owner into a
// private list for an editor, counts for list columns, writing a private
// list back so the owner's rows equal it, and the 80-byte phone trim.
// Nothing here touches the database or reports an error.
#pragma once

#include <stdint.h>

#include "db/hv_row_types.h"
#include "db/hv_support_store.h"

// One custom field as the department editor holds it: the field row and its
// own drop-down options.
struct CFieldDefEntry : CFieldDefRow {
    CFieldSelOptDefRowList options;
};
struct CFieldDefEntryNode : CFieldDefEntry {
    CFieldDefEntryNode* previous;
    CFieldDefEntryNode* next;
};
using CFieldDefEntryList = RowList<CFieldDefEntryNode>;

// Appends a zero entry (empty option list).
CFieldDefEntryNode* AppendCFieldDefEntry(CFieldDefEntryList* list);
// Unlinks one entry and frees it with its texts and options.
void RemoveCFieldDefEntry(CFieldDefEntryList* list, CFieldDefEntryNode* entry);
// Frees every entry with its texts and options; the list is empty after.
void FreeRowListWithChildren(CFieldDefEntryList* list);
// The entry's row and options copied onto destination (its options replaced).
void CopyCFieldDefEntry(CFieldDefEntry* destination, const CFieldDefEntry* source);
// Options list copied onto destination (emptied first).
void CopyFieldOptionList(CFieldSelOptDefRowList* destination, const CFieldSelOptDefRowList* source);

// Option rows share the department row's copy in the original design; both
// are plain every-column copies here.
inline void CopyDeptRow(CFieldSelOptDefRow* destination, const CFieldSelOptDefRow* source)
{
    CopyCFieldSelOptDefRow(destination, source);
}

// ---- gathering into a caller's list (emptied first) ----
void ListAgentDepartments(SupportStore* store, DeptRowList* out, uint64_t sid);
void ListDeptAgents(SupportStore* store, SolverRowList* out, uint64_t deptid);
void CollectSLAConditions(SupportStore* store, SLACondRowList* out, uint32_t slalotid);
// Ordered by displayorder (signed), then deptslaid (unsigned); equal keys
// keep the store's order.
void CollectDeptSLARules(SupportStore* store, DeptSLARowList* out, uint32_t deptid);
void CollectGroupCustomFields(SupportStore* store, CFieldDefEntryList* out, uint32_t cfieldgroupnameid);

// ---- counts ----
// Distinct active agents the supervisor supervises in an active department;
// *hasRows 1 when the supervisor has any supervision row.
int32_t CountSupervisedAgents(SupportStore* store, uint64_t sid, int32_t* hasRows);
int32_t CountDeptPermissions(SupportStore* store, uint64_t deptid);
int32_t CountActiveAgentsInDept(SupportStore* store, uint64_t deptid);

// ---- writing a private list back: the key's rows become exactly the given
// rows in the given order (old positions reused first, the rest appended) ----
void ReplaceAgentSupervision(SupportStore* store, const SupervisionRowList* given, uint64_t sid);
void ReplaceAgentPermissions(SupportStore* store, const PermissionsRowList* given, uint64_t sid);
void ReplaceDeptSLARules(SupportStore* store, const DeptSLARowList* given, uint32_t deptid);
void ReplaceSLAHolidays(SupportStore* store, const SLASchedExcRowList* given, uint32_t slalotid);
void ReplaceFieldOptions(SupportStore* store, const CFieldSelOptDefRowList* given, uint32_t cfieldid);
void ReplaceGroupCustomFields(SupportStore* store, const CFieldDefEntryList* given, uint32_t cfieldgroupnameid);

// Cuts a text longer than 80 bytes at 80, or before a UTF-8 character that
// would be split. 0 left alone, 1 cut, -1 the buffer failed.
int TrimTextTo80Bytes(TextBuffer* text);
