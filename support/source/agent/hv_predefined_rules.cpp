// hv_predefined_rules.cpp - predefined reply rules shared by the panel and the
// reply box.
#include "agent/hv_predefined_rules.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "agent/hv_agent_permissions.h"
#include "core/hv_html_escape.h"
#include "core/hv_text_buffer.h"
#include "db/hv_support_store.h"
#include "mail/hv_visible_text.h"

namespace {

// A buffer whose CStr() is null reads as "", so an unset title or body hashes like an empty one.
const char* TextOf(const TextBuffer& text)
{
    return text.CStr() ? text.CStr() : "";
}

void Escaped(TextBuffer* out, const char* text)
{
    AppendHtmlEscaped(out, text, (int32_t)strlen(text));
}

// Carries on from the hash passed in, which lets calls be chained over several strings. The bytes
// are read as unsigned: a signed byte of 0x80 or more would be sign-extended and disturb the upper
// bits in the XOR.
uint64_t Fnv(uint64_t hash, const char* bytes)
{
    for (const unsigned char* p = (const unsigned char*)bytes; *p; ++p) {
        hash ^= *p;
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

}  // namespace

uint64_t ReplyContentToken(const char* title, const char* body)
{
    uint64_t hash = Fnv(0xcbf29ce484222325ULL, title ? title : "");
    // The separator keeps the border between title and body in the hash. Without it "ab" with "c"
    // and "a" with "bc" would give the same token.
    hash ^= 0x1F;
    hash *= 0x100000001b3ULL;
    return Fnv(hash, body ? body : "");
}

void MakeReplyVersionGuard(const CannedReplyRow* reply, ReplyVersionGuard* out)
{
    // All three values are kept as text. A 64-bit sid takes at most 20 digits and the token
    // exactly 16 hex digits, so both fit their 24 bytes with the terminator.
    snprintf(out->expsid, sizeof out->expsid, "%llu", (unsigned long long)reply->sid);
    snprintf(out->expdept, sizeof out->expdept, "%lu", (unsigned long)reply->deptid);
    snprintf(out->exptok, sizeof out->exptok, "%016llx",
             (unsigned long long)ReplyContentToken(TextOf(reply->title), TextOf(reply->body)));
}

bool SameReplyVersionGuard(const ReplyVersionGuard& a, const ReplyVersionGuard& b)
{
    // A guard with an empty field matches nothing, not even another empty guard. Testing a is
    // enough, since b must then equal it.
    return a.expsid[0] && a.expdept[0] && a.exptok[0] && strcmp(a.expsid, b.expsid) == 0 &&
           strcmp(a.expdept, b.expdept) == 0 && strcmp(a.exptok, b.exptok) == 0;
}

int CanUsePredefinedReply(SupportStore* store, uint64_t agentId, const CannedReplyRow* reply)
{
    if (reply->isnotactive != 0) return 0;
    // A personal reply is settled by its owner alone; its deptid plays no part here.
    if (reply->sid != 0) return reply->sid == agentId ? 1 : 0;
    // The condition groups as (deptid is 0 or the department is viewable) ? 1 : 0, so a reply
    // shared with every department needs no permission lookup.
    return reply->deptid == 0 || CanViewDept(store, reply->deptid, agentId) ? 1 : 0;
}

int CanChangePredefinedReply(SupportStore* store, uint64_t agentId, const CannedReplyRow* reply)
{
    if (reply->isnotactive != 0) return 0;
    if (reply->sid != 0) return reply->sid == agentId ? 1 : 0;
    // Seeing the department is enough to use a shared reply, but changing it takes the publish
    // right for its deptid, where 0 stands for every department.
    return AllowPublishPredefined(store, reply->deptid, agentId);
}

int PredefinedReplyClassOf(SupportStore* store, uint64_t agentId, const CannedReplyRow* reply)
{
    if (reply->isnotactive != 0) return kReplyNotShown;
    if (reply->sid != 0) return reply->sid == agentId ? kReplyOwn : kReplyNotShown;
    // The publish right is asked first, so an agent who may both change and use a shared reply
    // gets the changeable class.
    if (AllowPublishPredefined(store, reply->deptid, agentId)) return kReplySharedChangeable;
    return CanUsePredefinedReply(store, agentId, reply) ? kReplySharedUsable : kReplyNotShown;
}

int32_t PredefinedReplyLimitOf(uint64_t sid)
{
    // Both numbers are spelled out again in PredefinedReplyLimitMessage; change them together.
    return sid != 0 ? 200 : 500;
}

const char* PredefinedReplyLimitMessage(uint64_t sid)
{
    return sid != 0 ? "You already have 200 predefined replies of your own - delete some before saving more."
                    : "There are already 500 predefined replies shared there - delete some before sharing more.";
}

std::string NormalizeReplyTitle(const char* title)
{
    std::string s = title ? title : "";
    // The comparisons are unsigned so that UTF-8 bytes from 0x80 up are not taken for control
    // bytes. A title of blanks only lets start reach end and comes out empty; "\t Hi\nthere "
    // becomes "Hi there".
    size_t start = 0, end = s.size();
    while (start < end && (unsigned char)s[start] <= 0x20) ++start;
    while (end > start && (unsigned char)s[end - 1] <= 0x20) --end;
    s = s.substr(start, end - start);
    for (char& c : s)
        if ((unsigned char)c < 0x20) c = ' ';
    return s;
}

const char* ValidatePredefinedReply(const char* title, const char* body)
{
    std::string t = NormalizeReplyTitle(title);
    if (t.empty() || !HasVisibleText(t.c_str())) return "Give the reply a title.";
    size_t characters = 0;
    // UTF-8 continuation bytes (10xxxxxx) are skipped, so characters are counted, not bytes. 200
    // three-byte characters make 600 bytes and pass; 151 four-byte ones make 604 and are refused
    // by the byte limit.
    for (unsigned char c : t)
        if ((c & 0xC0) != 0x80) ++characters;
    if (characters > 200 || t.size() > 600) return "The title is too long - keep it to 200 characters.";
    if (!body || !*body || !HasVisibleText(body)) return "The reply text is empty - type the text to save first.";
    // This limit counts bytes, whatever the message calls them; exactly 60000 still passes.
    if (strlen(body) > 60000) return "The reply text is too long to save - keep it under 60,000 characters.";
    return nullptr;
}

const char* ActiveDeptNameOf(SupportStore* store, uint32_t deptid)
{
    // The first node with the id decides. The name returned belongs to the store's list, so
    // callers must not free it.
    for (const DeptRowNode* d = store->deptList.first; d; d = d->next)
        if (d->deptid == deptid) return d->isnotactive == 0 && d->deptname.Length() > 0 ? d->deptname.CStr() : nullptr;
    return nullptr;
}

std::string ReplyScopeValueOf(const CannedReplyRow* reply)
{
    if (reply->sid != 0) return "me";
    if (reply->deptid == 0) return "all";
    return "d" + std::to_string(reply->deptid);
}

void AppendReplyScopeText(TextBuffer* out, SupportStore* store, const CannedReplyRow* reply)
{
    // A null name covers a department that is unlisted, inactive or unnamed; the texts below call
    // all three removed.
    const char* name = reply->deptid ? ActiveDeptNameOf(store, reply->deptid) : nullptr;
    if (reply->sid != 0) {
        out->AppendCStr("Only you");
        if (reply->deptid == 0) return;
        out->AppendCStr(", on ");
        if (!name) {
            out->AppendCStr("a removed department's tickets");
            return;
        }
        Escaped(out, name);
        out->AppendCStr(" tickets");
        return;
    }
    if (reply->deptid == 0) {
        out->AppendCStr("Everyone, in every department");
        return;
    }
    out->AppendCStr("Everyone in ");
    if (name)
        Escaped(out, name);
    else
        out->AppendCStr("a removed department");
}

std::string ReplyScopeAuditText(uint64_t sid, uint32_t deptid)
{
    if (sid != 0) return "personal";
    if (deptid == 0) return "shared, every department";
    return "shared, department " + std::to_string(deptid);
}

namespace {

// With escapeText false the text goes out as it is, so the caller must pass fixed or already
// escaped text. The value is escaped either way.
void AppendOption(TextBuffer* out, const char* value, const char* selected, const char* text, bool escapeText)
{
    out->AppendCStr("<option value=\"");
    Escaped(out, value);
    out->AppendCStr(strcmp(value, selected ? selected : "") == 0 ? "\" selected>" : "\">");
    if (escapeText)
        Escaped(out, text);
    else
        out->AppendCStr(text);
    out->AppendCStr("</option>");
}

}  // namespace

int AppendReplyScopeOptions(TextBuffer* out, SupportStore* store, uint64_t agentId, const char* selected,
                            const CannedReplyRow* reply)
{
    int count = 1;
    AppendOption(out, "me", selected, "Only me", false);
    // Stays empty for a personal or absent reply, whose scope needs no extra option because "Only
    // me" is there for everyone.
    std::string own = reply && reply->sid == 0 ? ReplyScopeValueOf(reply) : std::string();
    bool ownOffered = false;
    for (const DeptRowNode* d = store->deptList.first; d; d = d->next) {
        if (d->isnotactive != 0 || !AllowPublishPredefined(store, d->deptid, agentId)) continue;
        std::string value = "d" + std::to_string(d->deptid);
        TextBuffer text = {};
        text.AppendCStr("Everyone in ");
        if (d->deptname.Length() > 0)
            Escaped(&text, d->deptname.CStr());
        else
            text.AppendCStr("an unnamed department");
        // The name was escaped while the text was built; escaping again would show entities to the
        // agent.
        AppendOption(out, value.c_str(), selected, text.CStr(), false);
        text.Release();
        ownOffered = ownOffered || value == own;
        ++count;
    }
    if (AllowPublishPredefined(store, 0, agentId)) {
        AppendOption(out, "all", selected, "Everyone, in every department", false);
        ownOffered = ownOffered || own == "all";
        ++count;
    }
    // A shared reply may have a scope this agent cannot be offered, say "d7" with department 7
    // inactive. It is added so the form can still show and post the present scope; a drop-down
    // with nothing selected would fall back to "Only me".
    if (!own.empty() && !ownOffered) {
        TextBuffer text = {};
        AppendReplyScopeText(&text, store, reply);
        text.AppendCStr(" (as now)");
        AppendOption(out, own.c_str(), selected, text.CStr(), false);
        text.Release();
        ++count;
    }
    return count;
}

int ParseDeptScope(const char* value, uint32_t* deptid)
{
    // Refusing a leading zero gives each department a single spelling: "d7" is valid, "d07" is
    // not.
    if (!value || value[0] != 'd' || value[1] < '1' || value[1] > '9') return 0;
    unsigned long long n = 0;
    for (const char* p = value + 1; *p; ++p) {
        if (*p < '0' || *p > '9') return 0;
        n = n * 10 + (unsigned)(*p - '0');
        // Testing after each digit keeps n far below the 64-bit limit however long the input is.
        // "d4294967296" is refused at its tenth digit.
        if (n > 0xffffffffULL) return 0;
    }
    // 4294967295 gets through the loop and is stopped here. On failure *deptid is left untouched.
    if (n == 0 || n == 0xffffffffULL) return 0;
    *deptid = (uint32_t)n;
    return 1;
}
