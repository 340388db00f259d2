// hv_param_builders.h - ParamLists of the prepared INSERTs (every non-key
// column in column order) and of the one UPDATE that binds a whole row.
//
// Each column is bound by the ParamKind of its column type: i32 as 3, u32/key32
// as 4, i64 as 5, u64/key64 as 6, texts as 1 (blob as 2).  A builder first
// frees what the list held, so one list serves several statements.  The named
// builders take the row whose values they bind and force the columns the table
// of fixed values below names, whatever the row holds there.
// Result: 0, or -1 when a node could not be allocated (the list is then freed).
#pragma once

#include <cstdint>

#include "db/hv_row_types.h"

// Every non-key column of the row, in column order.
int BuildRowInsertParams(ParamList* params, const TableDesc& table, const void* row);
// Every non-key column, then the key.
int BuildRowUpdateParams(ParamList* params, const TableDesc& table, const void* row);

template <class Row> int BuildInsertParamsOf(ParamList* params, const Row* row)
{
    return BuildRowInsertParams(params, TableDescOf<Row>(), row);
}

// Fixed values: isnotactive 0.  Serves priorities and statuses (one layout).
int BuildPriorityRowInsertParams(ParamList* params, const PriorityRow* row);
int BuildPriorityRowInsertParams(ParamList* params, const StatusRow* row);
// isnotactive 0, displayorder 0, aflags 0.
int BuildAskerRowInsertParams(ParamList* params, const AskerRow* row);
// isnotactive 0, displayorder 0, isdefault 1.
int BuildAskerResidenceRowInsertParams(ParamList* params, const AskerResidenceRow* row);
// isnotactive 0, displayorder 1, deptflags 0.
int BuildDeptRowInsertParams(ParamList* params, const DeptRow* row);
// langid 0, overflowmid 0.
int BuildMessageRowInsertParams(ParamList* params, const MessageRow* row);
int BuildAttachmentRowInsertParams(ParamList* params, const AttachmentRow* row);
int BuildQueryEventRowInsertParams(ParamList* params, const QueryEventRow* row);
// Its own table's columns (not those of the ticket events).
int BuildWebhookDeliveryRowInsertParams(ParamList* params, const WebhookDeliveryRow* row);
// escalationlevel 0, sid 0, prevsid 0, updatertype 1, reopencount 0, rating 0,
// openchid 0, qflags 0, mergedto 0.
int BuildQueryRowInsertParams(ParamList* params, const QueryRow* row);
// the six form flags 0, displayorder 1.
int BuildCFieldGroupNameRowInsertParams(ParamList* params, const CFieldGroupNameRow* row);
// displayorder 10, isnotactive 0.
int BuildKBCategoryRowInsertParams(ParamList* params, const KBCategoryRow* row);
// ishidden 0, viewcount 0, helpfulcount 0, needsupdate 0.
int BuildKBArticleRowInsertParams(ParamList* params, const KBArticleRow* row);
// isnotactive 0, displayorder 10, parentid 0.
int BuildCannedReplyFolderRowInsertParams(ParamList* params, const CannedReplyFolderRow* row);
// isnotactive 0.
int BuildCannedReplyRowInsertParams(ParamList* params, const CannedReplyRow* row);
// isnotactive 1, hooktype 1, groundctx 0.
int BuildAIHookRowInsertParams(ParamList* params, const AIHookRow* row);
int BuildAIKnowFileRowInsertParams(ParamList* params, const AIKnowFileRow* row);
int BuildHeldMailRowInsertParams(ParamList* params, const HeldMailRow* row);
// aid 0, qid 0, claimedsid 0, state 0, botturnat 0.
int BuildChatSessionRowInsertParams(ParamList* params, const ChatSessionRow* row);
int BuildAgentGameRowInsertParams(ParamList* params, const AgentGameRow* row);
// The non-key columns then agid.
int BuildAgentGameRowUpdateParams(ParamList* params, const AgentGameRow* row);
// isenabled 0, ldapport 0, usessl 1.
int BuildAuthConfRowInsertParams(ParamList* params, const AuthConfRow* row);
// nstatus 0, attempts 0.
int BuildAgentNotifyRowInsertParams(ParamList* params, const AgentNotifyRow* row);
// isenabled 0, custompagemode 0, showbreadcrumb 1, showchat 1.
int BuildBrandingRowInsertParams(ParamList* params, const BrandingRow* row);
// isretrieve 0, retrievemethod 0, defaultpriorityid 0, retrieveport 0, issend 0,
// sendmethod 0, sendport 0, emailchflags 0.
int BuildChannelEmailRowInsertParams(ParamList* params, const ChannelEmailRow* row);
// isconfirm 1, isremind 0, remindsecs 0, isclose 1, israting 1, ismisc 0,
// miscsecs 0, ismisc2 0, ismisc3 0.
int BuildAutoReplyRowInsertParams(ParamList* params, const AutoReplyRow* row);
// isnotactive 0, displayorder 1.
int BuildSLALotRowInsertParams(ParamList* params, const SLALotRow* row);
int BuildSLACondRowInsertParams(ParamList* params, const SLACondRow* row);
// isnotactive 0, isutc 1, is24x7 1, isexclude 0, -1 in the 28 period columns.
int BuildSLASchedRowInsertParams(ParamList* params, const SLASchedRow* row);
// isnotactive 0, displayorder 1, matchcond 1.
int BuildDeptSLARowInsertParams(ParamList* params, const DeptSLARow* row);
