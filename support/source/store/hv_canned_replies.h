// hv_canned_replies.h - the two reads behind adding and moving predefined
// replies: the scope count for the per-scope limit and the highest display
// order (its statement text per back end, checked offline for SQL Server).
#pragma once

#include <cstdint>

#include "core/hv_text_buffer.h"
#include "db/hv_dbu.h"

// Display orders at or above this are never taken as the highest.
inline constexpr int32_t kCannedReplyOrderCeiling = 2000000000;

// Active replies of the scope other than excludedCrid: a personal scope (sid
// not 0) counts the owner's replies in every department, a shared scope the
// shared replies of exactly deptid.  The count, or -1.
int32_t CountCannedRepliesInScope(CDBU* connection, uint64_t sid, uint32_t deptid, uint32_t excludedCrid);

// The statement reading the active reply with the highest order below the
// ceiling (TOP 1 on SQL Server, LIMIT 1 elsewhere); replaces out.
void BuildHighestCannedReplyOrderSql(TextBuffer* out, int32_t backEnd);
// 1 found (*order set), 0 none, -1 failed.
int32_t ReadHighestCannedReplyOrder(CDBU* connection, int32_t* order);
