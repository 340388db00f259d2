// hv_nft_firewall.cpp - nftables ruleset reading and the per-port chain walk.
// Every input base chain sees the packet and an accept ends only its own
// chain, so a port is open only when every such chain accepts it.

#include "guisource/panelcore/hv_nft_firewall.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/hv_json_text.h"
#include "core/hv_text_buffer.h"
#include "platform/hv_child_process.h"
#include "platform/hv_files.h"

namespace {

// A small JSON value tree; nft's output is the only input.
struct Json {
    // Decides which of the members below holds the value. null is the default, so the reader
    // leaves kind alone for it.
    enum Kind {
        kNull,
        kBool,
        kNumber,
        kString,
        kArray,
        kObject
    } kind = kNull;
    double number = 0;
    std::string text;
    std::vector<Json> items;
    std::vector<std::pair<std::string, Json>> fields;
    // Gives null for anything that is not an object, because fields is empty then. With duplicate
    // names the first wins. The pointer leads into the tree and lives only as long as the tree
    // does.
    const Json* Get(const char* name) const
    {
        for (const auto& f : fields)
            if (f.first == name) return &f.second;
        return nullptr;
    }
    // A missing field and one of another kind both give an empty string, so callers cannot tell
    // them from an empty value.
    std::string Text(const char* name) const
    {
        const Json* v = Get(name);
        return v && v->kind == kString ? v->text : std::string();
    }
};

// A recursive reader over a range of text. p moves forward as values are taken, and -1 from any
// level ends the whole read, leaving a partly filled tree.
struct JsonReader {
    const char* p;
    const char* end;
    int depth = 0;
    void Skip()
    {
        while (p < end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
    }
    // Expects p on the opening quote and leaves it behind the closing one. It appends to out, so
    // out has to start empty.
    int String(std::string* out)
    {
        if (p >= end || *p != '"') return -1;
        for (++p; p < end && *p != '"'; ++p) {
            if (*p != '\\') {
                out->push_back(*p);
                continue;
            }
            if (++p >= end) return -1;
            switch (*p) {
            case 'n': out->push_back('\n'); break;
            case 't': out->push_back('\t'); break;
            case 'r': out->push_back('\r'); break;
            case 'b': out->push_back('\b'); break;
            case 'f': out->push_back('\f'); break;
            case 'u':
                if (end - p < 5) return -1;
                out->push_back('?');  // names we compare are ASCII
                p += 4;
                break;
            // Quote, backslash and slash stand for themselves.
            default: out->push_back(*p);
            }
        }
        // The text ended before the closing quote.
        if (p >= end) return -1;
        ++p;
        return 0;
    }
    int Value(Json* v)
    {
        // Bounds the recursion: 64 nested values are accepted, the 65th is not. Failing returns
        // leave depth raised, which does not matter since the read ends with them.
        if (++depth > 64) return -1;
        Skip();
        if (p >= end) return -1;
        int rc = 0;
        if (*p == '{') {
            v->kind = Json::kObject;
            ++p;
            Skip();
            if (p < end && *p == '}')
                ++p;
            else
                for (;;) {
                    Skip();
                    // The field is filled first and moved into the object once its value is
                    // complete.
                    std::pair<std::string, Json> f;
                    if (String(&f.first) != 0) return -1;
                    Skip();
                    if (p >= end || *p++ != ':') return -1;
                    if (Value(&f.second) != 0) return -1;
                    v->fields.push_back(std::move(f));
                    Skip();
                    if (p < end && *p == ',') {
                        ++p;
                        continue;
                    }
                    if (p < end && *p == '}') {
                        ++p;
                        break;
                    }
                    return -1;
                }
        } else if (*p == '[') {
            v->kind = Json::kArray;
            ++p;
            Skip();
            if (p < end && *p == ']')
                ++p;
            else
                for (;;) {
                    // The element is created first and then filled in place. The reference stays
                    // good because the nested call adds to the element's own lists and not to this
                    // one.
                    v->items.emplace_back();
                    if (Value(&v->items.back()) != 0) return -1;
                    Skip();
                    if (p < end && *p == ',') {
                        ++p;
                        continue;
                    }
                    if (p < end && *p == ']') {
                        ++p;
                        break;
                    }
                    return -1;
                }
        } else if (*p == '"') {
            v->kind = Json::kString;
            rc = String(&v->text);
        } else if (end - p >= 4 && strncmp(p, "null", 4) == 0) {
            p += 4;
        } else if (end - p >= 4 && strncmp(p, "true", 4) == 0) {
            v->kind = Json::kBool, v->number = 1, p += 4;
        } else if (end - p >= 5 && strncmp(p, "false", 5) == 0) {
            v->kind = Json::kBool, p += 5;
        } else {
            char* after = nullptr;
            v->kind = Json::kNumber;
            // strtod knows nothing of end and needs a character that stops it. Load passes the
            // data of a std::string, which ends with a zero.
            v->number = strtod(p, &after);
            if (after == p) return -1;
            p = after;
        }
        --depth;
        return rc;
    }
};

// expr points into the provider's JSON tree, so a rule is usable only until the next Load replaces
// that tree.
struct NftRule {
    // For display. It is the comment if there is one, otherwise a name built in Load, while
    // comment keeps the original text for the duplicate check in AddRule.
    std::string name;
    std::string comment;
    long handle;
    const Json* expr;
};
// policy, type and hook are empty when nft gives none, as for chains that are only reached by a
// jump. Load uses type and hook to find the input base chains.
struct NftChain {
    std::string family, table, name, policy, type, hook;
    bool base = false;
    std::vector<NftRule> rules;
};

// How one rule relates to a new TCP connection to port from anywhere.
enum Match {
    // No match drops the rule for this port, sure lets the rest of the rule decide, and limited
    // means that it applies to only some connections or has a condition that is not evaluated.
    kNoMatch,
    kSure,
    kLimited
};

// Tells whether the right side of a match contains the port or the word. It calls itself for lists
// and sets: for port 8080 and a set of 22 and the range 8000 to 8100, the number fails and the
// range holds. With a null word, text does not match.
int SetHolds(const Json& right, int32_t port, const char* word)
{
    if (right.kind == Json::kNumber) return int32_t(right.number) == port;
    if (right.kind == Json::kString) return word && right.text == word;
    if (right.kind == Json::kArray) {
        for (const Json& item : right.items)
            if (SetHolds(item, port, word)) return 1;
        return 0;
    }
    if (right.kind == Json::kObject) {
        if (const Json* set = right.Get("set")) return SetHolds(*set, port, word);
        // Both ends belong to the range.
        if (const Json* range = right.Get("range"))
            if (range->kind == Json::kArray && range->items.size() == 2)
                return range->items[0].number <= port && port <= range->items[1].number;
    }
    return 0;
}

// One match expression: sure, cannot hold (skip the rule), or limiting (category).
Match JudgeMatch(const Json& m, int32_t port, int32_t* category)
{
    const Json* left = m.Get("left");
    const Json* right = m.Get("right");
    std::string op = m.Text("op");
    if (!left || !right) return kLimited;
    bool negate = op == "!=";
    if (op != "==" && op != "in" && op != "!=") {
        *category = 10;
        return kLimited;
    }
    // Turns the answer around for "!=": "dport != 22" does not contain port 80, so for port 80 the
    // match is sure.
    auto result = [negate](int holds) { return (holds != 0) != negate ? kSure : kNoMatch; };
    if (const Json* payload = left->Get("payload")) {
        std::string proto = payload->Text("protocol"), field = payload->Text("field");
        if ((proto == "tcp" || proto == "th") && field == "dport") return result(SetHolds(*right, port, nullptr));
        // 6 is the protocol number of TCP; nft may give the number or the word.
        if ((proto == "ip" || proto == "ip6") && (field == "protocol" || field == "nexthdr"))
            return result(SetHolds(*right, 6, "tcp"));
        // The category records what restricts the rule, and ListRules turns it into a field of the
        // reported rule: 11 addresses, 13 interface, 14 source port, 10 anything else.
        if (field == "saddr" || field == "daddr")
            *category = 11;
        else if (field == "sport")
            *category = 14;
        else
            *category = 10;
        return kLimited;
    }
    if (const Json* meta = left->Get("meta")) {
        std::string key = meta->Text("key");
        if (key == "l4proto") return result(SetHolds(*right, 6, "tcp"));
        if (key == "nfproto") return kSure;
        if (key == "iif" || key == "iifname" || key == "iiftype")
            *category = 13;
        else
            *category = 10;
        return kLimited;
    }
    if (const Json* ct = left->Get("ct")) {
        // Only a new connection is of interest. A rule for "established, related" does not hold
        // "new" and is passed over, so it does not make a port look open. The -1 keeps numbers
        // from matching.
        if (ct->Text("key") == "state") return result(SetHolds(*right, -1, "new"));
    }
    *category = 10;
    return kLimited;
}

// The result for one port in one base chain. The same object is handed through jumps, so what a
// called chain finds is added to it.
struct PortWalk {
    int verdict = 0;  // 1 accept, 2 drop by a port rule (block), 3 drop otherwise, 0 fell through
    std::string rule;
    std::vector<std::pair<std::string, int32_t>> passed;  // limited accept rules and their verdicts
    long firstDropHandle = 0;                             // first rule of the base chain that could drop the port
};

// ReadPolicy and AddRule load the ruleset; ListRules works on what the last load left behind.
// NotePorts has to come before ListRules, since without ports there is nothing to report.
class NftProvider : public FirewallProvider {
public:
    void NotePorts(const int32_t* ports, int32_t count, const char* programPath) override
    {
        ports_.assign(ports, ports + count);
        program_ = programPath ? programPath : "";
    }
    int32_t ReadPolicy(FirewallPolicyInfo* policy) override
    {
        // These fields do not depend on the ruleset and are set before loading, so they are filled
        // in even when Load fails.
        policy->currentProfiles = 4;
        policy->serviceSidState = 1;
        policy->localPolicyModifyState = 0;
        int32_t hr = Load();
        if (hr != 0) return hr;
        bool on = false;
        // The firewall counts as on when at least one input base chain drops what it does not
        // accept. A ruleset that only accepts or counts is reported as off.
        for (const NftChain* c : bases_) on = on || ChainDrops(*c);
        policy->enabledProfiles = on ? 7 : 0;
        return 0;
    }
    int32_t ListRules(FirewallRuleVisitor visit, void* context) override
    {
        for (int32_t port : ports_) {
            // The reported rules point to this text, so it has to live until the last visit for
            // this port.
            std::string portText = std::to_string(port);
            bool all = true;
            std::string blockName;
            std::vector<std::string> acceptNames;
            std::vector<std::pair<std::string, int32_t>> passed;
            for (const NftChain* c : bases_) {
                // A fresh result for each chain, because their verdicts are combined only
                // afterwards.
                PortWalk w;
                Walk(*c, port, 0, &w);
                // Only the chain's end is left to the policy: a packet that met no deciding rule
                // is dropped there.
                if (w.verdict == 0 && c->policy == "drop") w.verdict = 3;
                if (w.verdict == 1) acceptNames.push_back(w.rule);
                if (w.verdict == 2 && blockName.empty()) blockName = w.rule;
                // Falling through a chain whose policy is not drop is no obstacle, so 0 leaves the
                // port open.
                if (w.verdict != 1 && w.verdict != 0) all = false;
                passed.insert(passed.end(), w.passed.begin(), w.passed.end());
            }
            FirewallRuleInfo r = {"", portText.c_str(), "", program_.c_str(), "", "", "", "", true, 1, 1, 6, 0, 0, 7};
            // A rule that blocks the port by number is reported alone, whatever other chains
            // accept. If chain A accepts 443 and chain B ends in its drop policy, the verdict 3
            // clears all and neither branch reports anything.
            if (!blockName.empty()) {
                r.name = blockName.c_str();
                r.action = 0;
                visit(&r, context);
            } else if (all) {
                // Every chain accepts: each accepting rule counts.
                for (const std::string& accepted : acceptNames) {
                    r.name = accepted.c_str();
                    visit(&r, context);
                }
            }
            for (const auto& limited : passed) {
                // Copied from r, whose action may be 0 after a block, so action is set back to 1.
                // The restriction goes into the field that matches its category.
                FirewallRuleInfo l = r;
                l.action = 1;
                l.name = limited.first.c_str();
                if (limited.second == 11)
                    l.remoteAddresses = "some";
                else if (limited.second == 13)
                    l.interfaceCount = 1;
                else if (limited.second == 14)
                    l.remotePorts = "some";
                else
                    l.extraConditions = 1;
                // The name belongs to a string in this function, so a visitor that wants to keep
                // it has to copy it.
                visit(&l, context);
            }
        }
        return 0;
    }
    // Inserts the accept rule into every input base chain that does not
    // accept the port yet, before its first rule that could drop it. An
    // accept in a table of our own would end only our chain, so the rule goes
    // into the chains that drop.
    int32_t AddRule(int32_t port, const char* name, const char*, char* errorText, int32_t errorSize) override
    {
        if (errorSize > 0) errorText[0] = 0;
        // 0x80070057 is the Windows code for an invalid argument. errorText is already empty by
        // then, so the caller does not see an old message.
        if (port < 1 || port > 65535 || !name || !name[0]) return int32_t(0x80070057u);
        // Loaded afresh because the handles used below must belong to the current ruleset.
        int32_t hr = Load();
        if (hr != 0) return hr;
        // The comment serves as the rule's identity. If a rule in any chain already carries it, 1
        // is returned and nothing changes, whatever port that rule names.
        for (const auto& entry : chains_)
            for (const NftRule& rule : entry.second.rules)
                if (rule.comment == name) return 1;
        // All additions go into one command file, which nft applies as a single transaction:
        // either all the chains get the rule or none does.
        TextBuffer command;
        command.Init();
        command.AppendCStr("{\"nftables\": [");
        int added = 0;
        for (const NftChain* c : bases_) {
            PortWalk w;
            Walk(*c, port, 0, &w);
            // Chains that already let the port through are left alone, be it by a rule or by
            // falling through to a policy other than drop.
            if (w.verdict == 1 || (w.verdict == 0 && c->policy != "drop")) continue;
            if (added++) command.AppendCStr(", ");
            // With a handle, insert places the rule ahead of the one with that handle. Without
            // one, add puts it at the chain's end, where it still comes before a drop policy.
            command.AppendCStr(w.firstDropHandle ? "{\"insert\": {\"rule\": {\"family\": \""
                                                 : "{\"add\": {\"rule\": {\"family\": \"");
            // Names from the ruleset are escaped like the caller's name, so a quote in one cannot
            // break the JSON.
            JsonEscapeAppend(&command, c->family.data(), int32_t(c->family.size()));
            command.AppendCStr("\", \"table\": \"");
            JsonEscapeAppend(&command, c->table.data(), int32_t(c->table.size()));
            command.AppendCStr("\", \"chain\": \"");
            JsonEscapeAppend(&command, c->name.data(), int32_t(c->name.size()));
            command.AppendCStr("\", ");
            if (w.firstDropHandle)
                command.AppendCStr(("\"handle\": " + std::to_string(w.firstDropHandle) + ", ").c_str());
            command.AppendCStr("\"comment\": \"");
            JsonEscapeAppend(&command, name, int32_t(strlen(name)));
            command.AppendCStr(("\", \"expr\": [{\"match\": {\"op\": \"==\", \"left\": {\"payload\": "
                                "{\"protocol\": \"tcp\", \"field\": \"dport\"}}, \"right\": " +
                                std::to_string(port) + "}}, {\"accept\": null}]}}}")
                                   .c_str());
        }
        command.AppendCStr("]}");
        hr = 0;
        // One check after all appends is enough, because the buffer remembers a failure. An
        // incomplete command must not reach nft; 0x8007000E is the code for lack of memory.
        if (command.Failed())
            hr = int32_t(0x8007000Eu);
        else if (added)
            hr = RunNftCommand(command.CStr(), errorText, errorSize);
        command.Release();
        return hr;
    }

private:
    // The first line naming an error, from "Error:" on, else the first line with any text.
    static void FirstErrorLine(const std::string& said, char* errorText, int32_t errorSize)
    {
        if (errorSize <= 0) return;
        std::string chosen;
        size_t at = 0;
        while (at < said.size()) {
            size_t end = said.find('\n', at);
            if (end == std::string::npos) end = said.size();
            std::string line = said.substr(at, end - at);
            at = end + 1;
            if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
            // Kept as a fallback in case no line contains "Error:".
            if (chosen.empty()) chosen = line;
            size_t error = line.find("Error:");
            if (error != std::string::npos) {
                // From "rule.json:1:5-9: Error: No such chain", say, only "Error: No such chain"
                // remains.
                chosen = line.substr(error);  // without the input file's name and position
                break;
            }
        }
        while (!chosen.empty() && (chosen.back() == '\r' || chosen.back() == ' ')) chosen.pop_back();
        // Cuts the text to the caller's buffer and ends it with a zero.
        snprintf(errorText, (size_t)errorSize, "%s", chosen.c_str());
    }
    // Runs nft -j -f on the command, written to a private temporary file; on
    // failure errorText gets nft's first error line.
    static int32_t RunNftCommand(const char* json, char* errorText, int32_t errorSize)
    {
        // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the
        // X characters. The folder is created for its owner alone.
        char folder[] = "/tmp/hv_nft_XXXXXX";
        if (!mkdtemp(folder)) return int32_t(0x80004005u);
        std::string path = std::string(folder) + "/rule.json";
        int32_t hr = int32_t(0x80004005u);
        if (ReplaceFileSafely(path.c_str(), json, strlen(json), 0600) == 0) {
            const char* argv[] = {"nft", "-j", "-f", path.c_str(), nullptr};
            std::string said;
            int rc = RunProgramCaptured(NftProgram(), argv, &said, 64 * 1024, true);
            // The user is looked at only after a failure: without root, the likely cause is
            // missing rights, and 0x80070005 says so. Otherwise the general failure code is
            // returned.
            hr = rc == 0 ? 0 : (geteuid() != 0 ? int32_t(0x80070005u) : int32_t(0x80004005u));
            if (rc != 0) FirstErrorLine(said, errorText, errorSize);
        }
        // Done on success and failure alike. The file has to go first, as rmdir removes only an
        // empty folder.
        unlink(path.c_str());
        rmdir(folder);
        return hr;
    }
    // Reads the whole ruleset anew and rebuilds the tree, the chains and the list of base chains
    // from it. It returns 0 or a Windows-style error code.
    int32_t Load()
    {
        const char* argv[] = {"nft", "-j", "list", "ruleset", nullptr};
        // Tells a missing program from one that fails, with 0x80040154 for the first.
        if (access(NftProgram(), X_OK) != 0) return int32_t(0x80040154u);
        int rc = RunProgramCaptured(NftProgram(), argv, &output_, 64u << 20);
        if (rc < 0) return int32_t(0x80040154u);
        if (rc != 0) return geteuid() != 0 ? int32_t(0x80070005u) : int32_t(0x80004005u);
        JsonReader reader{output_.data(), output_.data() + output_.size()};
        // The reader appends to text and lists, so it needs an empty tree to start from.
        root_ = Json();
        // The tree copies what it needs out of output_, so only the parsing depends on that text.
        if (reader.Value(&root_) != 0) return int32_t(0x80004005u);
        const Json* list = root_.Get("nftables");
        if (!list) return int32_t(0x80004005u);
        chains_.clear();
        bases_.clear();
        for (const Json& item : list->items) {
            if (const Json* c = item.Get("chain")) {
                NftChain chain;
                chain.family = c->Text("family"), chain.table = c->Text("table"), chain.name = c->Text("name");
                chain.policy = c->Text("policy"), chain.type = c->Text("type"), chain.hook = c->Text("hook");
                chains_[Key(chain.family, chain.table, chain.name)] = chain;
            } else if (const Json* r = item.Get("rule")) {
                auto found = chains_.find(Key(r->Text("family"), r->Text("table"), r->Text("chain")));
                // A rule finds its chain only if that chain stood earlier in the list; otherwise
                // it is left out.
                if (found == chains_.end()) continue;
                NftRule rule;
                rule.name = r->Text("comment");
                rule.comment = rule.name;
                const Json* handle = r->Get("handle");
                rule.handle = handle ? long(handle->number) : 0;
                // A rule without a comment gets a name from its place, such as "inet filter input
                // #12".
                if (rule.name.empty())
                    rule.name = r->Text("family") + " " + r->Text("table") + " " + r->Text("chain") + " #" +
                                std::to_string(handle ? long(handle->number) : 0);
                rule.expr = r->Get("expr");
                found->second.rules.push_back(rule);
            }
        }
        // Collected in a second round, when the chains are complete. The pointers stay good
        // because a map does not move its entries.
        for (auto& entry : chains_) {
            NftChain& c = entry.second;
            if (c.type == "filter" && c.hook == "input" &&
                (c.family == "inet" || c.family == "ip" || c.family == "ip6"))
                bases_.push_back(&c);
        }
        return 0;
    }
    static std::string Key(const std::string& f, const std::string& t, const std::string& c)
    {
        // The line break separates the parts, so "ab" with "c" and "a" with "bc" give different
        // keys.
        return f + '\n' + t + '\n' + c;
    }
    static bool ChainDrops(const NftChain& c)
    {
        // A chain drops by default through its policy, or through a last rule that drops or
        // rejects without any match. Drop rules further up are not considered.
        if (c.policy == "drop") return true;
        if (c.rules.empty() || !c.rules.back().expr) return false;
        const Json* e = c.rules.back().expr;
        bool conditional = false, drops = false;
        for (const Json& x : e->items) {
            if (x.Get("match")) conditional = true;
            if (x.Get("drop") || x.Get("reject")) drops = true;
        }
        return drops && !conditional;
    }
    // Follows chain for port; jumps are followed, a return goes back.
    void Walk(const NftChain& chain, int32_t port, int depth, PortWalk* w)
    {
        // Bounds the recursion when chains jump to each other. The verdict stays 0, as if the
        // chain had ended.
        if (depth > 16) return;
        for (const NftRule& rule : chain.rules) {
            if (!rule.expr) continue;
            // Shared by all matches of one rule, so with several restrictions the last one that
            // sets it decides the category.
            int32_t category = 0;
            // Kept per rule. A match narrows only the statements that follow it in the same rule.
            bool skip = false, limited = false, portNamed = false;
            for (const Json& x : rule.expr->items) {
                if (skip) break;
                if (const Json* m = x.Get("match")) {
                    const Json* left = m->Get("left");
                    const Json* ct = left ? left->Get("ct") : nullptr;
                    Match r = JudgeMatch(*m, port, &category);
                    if (r == kNoMatch) skip = true;
                    if (r == kLimited) limited = true;
                    const Json* payload = left ? left->Get("payload") : nullptr;
                    // Remembers that the rule names the port, which later tells a deliberate block
                    // (2) from a general drop (3).
                    if (r == kSure && payload && payload->Text("field") == "dport") portNamed = true;
                    (void)ct;
                    continue;
                }
                bool accept = x.Get("accept") != nullptr, drop = x.Get("drop") || x.Get("reject");
                const Json* jump = x.Get("jump");
                const Json* go = x.Get("goto");
                if (x.Get("return")) {
                    // An unconditional return ends this chain without a verdict: the calling chain
                    // goes on, and a base chain is left to its policy. A limited one holds for
                    // only some connections, so the walk continues.
                    if (!limited) return;
                    continue;
                }
                // Noted even if the drop is limited, because an accept has to stand before it to
                // work for everyone. Only the base chain itself counts, as the new rule goes
                // there.
                if (drop && depth == 0 && w->firstDropHandle == 0) w->firstDropHandle = rule.handle;
                if (accept || drop) {
                    // A limited rule decides nothing for connections from anywhere. An accept is
                    // noted for the report, a drop is not, and the walk goes on. So "saddr ...
                    // dport 22 accept" followed by "dport 22 drop" gives one passed entry and
                    // verdict 2.
                    if (limited) {
                        if (accept) w->passed.emplace_back(rule.name, category ? category : 10);
                        skip = true;
                        break;
                    }
                    w->verdict = accept ? 1 : (portNamed ? 2 : 3);
                    w->rule = rule.name;
                    return;
                }
                // A jump under a limiting condition is not followed, since its verdict would hold
                // for only some connections.
                if ((jump || go) && !limited) {
                    // Targets are looked up in the family and table of the calling chain, as nft
                    // does not jump between tables.
                    const Json* target = (jump ? jump : go)->Get("target");
                    auto found = chains_.find(Key(chain.family, chain.table, target ? target->text : ""));
                    if (found != chains_.end()) {
                        Walk(found->second, port, depth + 1, w);
                        // After a jump without a verdict the next statement follows. A goto does
                        // not come back, so this chain is finished either way.
                        if (w->verdict != 0 || go) return;
                    }
                }
            }
        }
    }

    std::vector<int32_t> ports_;
    std::string program_;
    std::string output_;
    // Owns the expressions that the rules in chains_ point into, so the two must be replaced
    // together.
    Json root_;
    std::map<std::string, NftChain> chains_;
    std::vector<NftChain*> bases_;
};

}  // namespace

const char* NftProgram()
{
    // Set and not empty, the variable replaces the default path. It is read at each call, so a
    // change takes effect at the next nft run.
    const char* env = getenv("HELVN_NFT");
    return env && *env ? env : "/usr/sbin/nft";
}

std::unique_ptr<FirewallProvider> MakeNftFirewallProvider()
{
    return std::unique_ptr<FirewallProvider>(new NftProvider());
}
