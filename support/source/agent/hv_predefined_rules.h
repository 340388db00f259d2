// hv_predefined_rules.h - the rules the replies panel and the reply box share
// for predefined replies: who may use, change and share one, valid titles and
// bodies, scope values and texts, per-scope limits and the version guard.
#pragma once

#include <stdint.h>

#include <string>

#include "db/hv_row_types.h"

struct TextBuffer;
class SupportStore;

// The values a reply had when the editor opened it.
struct ReplyVersionGuard {
    char expsid[24];
    char expdept[16];
    char exptok[24];
};

enum PredefinedReplyClass {
    kReplyNotShown = 0,
    kReplyOwn = 1,
    kReplySharedChangeable = 2,
    kReplySharedUsable = 3
};

// FNV-1a 64 over title, byte 0x1F, body.
uint64_t ReplyContentToken(const char* title, const char* body);
void MakeReplyVersionGuard(const CannedReplyRow* reply, ReplyVersionGuard* out);
bool SameReplyVersionGuard(const ReplyVersionGuard& a, const ReplyVersionGuard& b);

int CanUsePredefinedReply(SupportStore* store, uint64_t agentId, const CannedReplyRow* reply);
int CanChangePredefinedReply(SupportStore* store, uint64_t agentId, const CannedReplyRow* reply);
int PredefinedReplyClassOf(SupportStore* store, uint64_t agentId, const CannedReplyRow* reply);

int32_t PredefinedReplyLimitOf(uint64_t sid);
const char* PredefinedReplyLimitMessage(uint64_t sid);

// Outer bytes up to 0x20 dropped, inner control bytes made blanks.
std::string NormalizeReplyTitle(const char* title);
// The first failing message, or none; the title is judged normalised.
const char* ValidatePredefinedReply(const char* title, const char* body);

// The department's name when it is listed, active and named; else none.
const char* ActiveDeptNameOf(SupportStore* store, uint32_t deptid);
// "me", "all" or "d<deptid>".
std::string ReplyScopeValueOf(const CannedReplyRow* reply);
// The scope as agents read it, HTML-escaped.
void AppendReplyScopeText(TextBuffer* out, SupportStore* store, const CannedReplyRow* reply);
// "personal", "shared, department N" or "shared, every department".
std::string ReplyScopeAuditText(uint64_t sid, uint32_t deptid);
// The scope options for the agent; their number.
int AppendReplyScopeOptions(TextBuffer* out, SupportStore* store, uint64_t agentId, const char* selected,
                            const CannedReplyRow* reply);
// "d" + a digit 1-9 + the rest a whole number other than 0 and 4294967295:
// 1 with *deptid set; else 0.
int ParseDeptScope(const char* value, uint32_t* deptid);
