// hv_schema_create.cpp - SupportStore::CreateSchema: the one pass that makes
// the 67 tables where they are missing, puts in the seed rows a working help
// desk needs, then runs the upgrades and the index pass.  The pass is
// idempotent; every start of the service and the control panel's database
// set-up run it.
#include <ctime>

#include "db/hv_db_failure.h"
#include "db/hv_param_builders.h"
#include "db/hv_row_types.h"
#include "db/hv_schema_sql.h"
#include "db/hv_schema_upgrade.h"
#include "db/hv_select_retry.h"
#include "db/hv_support_store.h"

namespace {

// A row of the seed data; its texts are released when it goes.
template <class Row> struct SeedRow {
    // Cleared in the constructor, so a field that a seeder does not assign goes to the insert
    // builder with the value ClearRowFields gave it.
    Row r;
    SeedRow() { ClearRowFields(TableDescOf<Row>(), &r); }
    ~SeedRow() { FreeRowFieldStrings(TableDescOf<Row>(), &r); }
    // The destructor frees the strings held in r, so exactly one object may own them.
    SeedRow(const SeedRow&) = delete;
    SeedRow& operator=(const SeedRow&) = delete;
};

// Owns the list that ReadAll fills and frees it at the end of the scope. Node pointers taken from
// First() die with it, which is why the seeders copy an id out rather than keep the node.
template <class Row> struct ScopedRows {
    // Null for an empty table, so the seeders' loops end at once and an "if (rows.First())" test
    // means "has at least one row".
    typename RowTraits<Row>::Node* First() { return list.first; }
    RowList<typename RowTraits<Row>::Node> list;
    ~ScopedRows() { FreeRowList<Row>(&list); }
};

void Set(TextBuffer* field, const char* text)
{
    AssignCStringToBuffer(field, text);
}

// Serves two tables: SeedPriorities writes value to weight, SeedStatuses writes it to code. The
// value is also what decides whether a row is already there; the name is not compared.
struct PrioritySeed {
    const char* name;
    int32_t displayorder;
    int32_t value;  // weight of a priority, code of a status
};
// A priority renamed in the database is still found by its weight. Changing a value here would not
// alter an existing row: the next pass would add another one beside it.
const PrioritySeed kPriorities[] = {
    {"Low", 1, 10}, {"Medium", 2, 20}, {"High", 3, 30}, {"Urgent", 4, 40}, {"Emergency", 5, 50},
};
// Display orders 6 and 7 are each used twice, so displayorder cannot identify a status; code can,
// as the ten codes differ.
const PrioritySeed kStatuses[] = {
    {"Opened", 1, 100},    {"Assigned", 2, 200},          {"In Progress", 3, 300},
    {"On Hold", 4, 400},   {"Awaiting Reply", 5, 500},    {"Resolved", 6, 600},
    {"Abandoned", 6, 700}, {"Closed (Resolved)", 7, 800}, {"Closed (Abandoned)", 7, 850},
    {"Reopened", 8, 900},
};

// priority, then firstresp, solvresp, nextresp, statresp as (secs, value, unit).
const int32_t kSlaConditions[][13] = {
    {10, 172800, 2, 45, 604800, 7, 45, 172800, 2, 45, 345600, 4, 45},
    {20, 86400, 1, 45, 345600, 4, 45, 86400, 1, 45, 172800, 2, 45},
    {30, 28800, 8, 35, 172800, 2, 45, 28800, 8, 35, 86400, 1, 45},
    {40, 14400, 4, 35, 28800, 8, 35, 14400, 4, 35, 14400, 4, 35},
    {50, 3600, 1, 35, 14400, 4, 35, 3600, 1, 35, 7200, 2, 35},
};

// One ready-made reply; SeedCannedReplies fills in the folder and the date.
struct CannedSeed {
    int32_t displayorder;
    const char* title;
    const char* body;
};
// Inserted only in the pass that creates the reply table, so an edit here reaches new databases
// and leaves existing ones as they are.
const CannedSeed kCannedReplies[] = {
    {10, "Acknowledge / working on it",
     "Hello,\n\nThank you for contacting support. We have received your request and are looking into it now. We "
     "will get back to you as soon as we have an update.\n\nBest regards,"},
    {20, "Request more information",
     "Hello,\n\nTo help us resolve your request, could you please provide the following details:\n\n- What you "
     "were trying to do\n- The exact steps you took\n- Any error message you saw (a screenshot helps)\n\nOnce we "
     "have this information we can continue troubleshooting.\n\nBest regards,"},
    {30, "Resolved / closing",
     "Hello,\n\nWe believe your request has been resolved. If everything is working as expected, no further "
     "action is needed. If you are still experiencing the issue, just reply to this message and we will take "
     "another look.\n\nThank you for contacting support.\n\nBest regards,"},
};

// Stored in every seeded AI row. The rows hold their own text from then on, and a change here does
// not reach them.
const char kAIInstructions[] =
    "You are a support agent. Write a helpful, professional reply to the requester based on the ticket "
    "conversation. Respond with only the message text, no preamble. Do not mention the reference material, "
    "article titles or ticket numbers unless they help the requester. Never promise refunds, credits, dates or "
    "exceptions.";
struct AIHookSeed {
    int32_t displayorder;
    const char* name;
    int32_t providertype;
    const char* endpoint;
    const char* model;
};
// The providertype, endpoint and model of an entry are stored together in one row, so change them
// together.
const AIHookSeed kAIHooks[] = {
    {10, "Claude (Anthropic)", 1, "https://api.anthropic.com/v1/messages", "claude-sonnet-5"},
    {20, "ChatGPT (OpenAI)", 2, "https://api.openai.com/v1/chat/completions", "gpt-4o"},
    {30, "Grok (xAI)", 3, "https://api.x.ai/v1/chat/completions", "grok-2-latest"},
};

// State of a single schema pass. The seeders hand ids to one another through the members: a
// department or SLA found or made at an earlier table is used by the rows of later ones. Build a
// new object for each pass, since the counters and flags are not reset by Run.
class SchemaPass {
public:
    // The time is taken once, so the rows this class inserts itself share one adddate;
    // InsertAIHook reads the clock on its own. The store's connection is copied here and must not
    // be null, which CreateSchema checks first.
    SchemaPass(SupportStore* store) : store_(store), db_(store->connection), now_(static_cast<int64_t>(time(nullptr)))
    {
    }

    // Returns 0 when nothing failed and 1 otherwise; either out pointer may be null.
    int32_t Run(int32_t* tablesCreated, int32_t* failuresOut);

private:
    // Reads every row of Row's table; a failed read is counted.
    template <class Row> bool ReadAll(ScopedRows<Row>* rows, const char* suffix)
    {
        // The read names every column; on an older table the columns an upgrade
        // adds must be there first (the upgrade pass then finds them, and counts
        // the failure if the ALTER failed).
        if (!upgradesDone_) AddUpgradeColumns(TableDescOf<Row>());
        // The suffix is " ORDER BY ..." or just ";". On false a seeder must not insert into that
        // table: without knowing what it holds, it could add a second copy of a row.
        if (SelectAllRows<Row>(db_, suffix, &rows->list) >= 0) return true;
        failures_++;
        return false;
    }

    // Inserts a row built by its builder; the new key, or 0 (counted) on failure.
    template <class Row> uint64_t Insert(int (*build)(ParamList*, const Row*), const Row* row, bool withRetry = true)
    {
        // The column list comes from the table description and the values from the builder, so the
        // builder must bind the non-key columns in the order of the description.
        ScopedParamList params;
        TextBuffer sql = {};
        BuildRowInsertSql(TableDescOf<Row>(), &sql);
        int64_t newId = 0;
        // Stays -1 if the statement text or the parameters cannot be built, so that case is
        // counted like a failed insert.
        int rc = -1;
        if (!sql.Failed() && build(params.get(), row) == 0) {
            int32_t cls = 0;
            rc = withRetry ? InsertWithRetry(db_, sql.CStr(), sql.length, params.get(), &newId, &cls, 0)
                           : db_->Insert(sql.CStr(), sql.length, params.get(), &newId);
        }
        // Has no scope guard of its own, so it is released here, ahead of the failure return.
        sql.Release();
        if (rc < 0) {
            failures_++;
            return 0;
        }
        return static_cast<uint64_t>(newId);
    }

    // Adds only the columns marked with an upgradeStep, in description order. The result of each
    // ALTER is dropped here because the upgrade pass does the counting.
    void AddUpgradeColumns(const TableDesc& table)
    {
        for (int32_t c = 0; c < table.columnCount; c++)
            if (table.columns[c].upgradeStep) AddDescribedColumnIfMissing(db_, table, table.columns[c]);
    }

    void SeedDefaultDept();
    void SeedPriorities();
    void SeedStatuses();
    void SeedFormGroup();
    void SeedMailChannel();
    void SeedAutoReply();
    void SeedDefaultSla();
    void SeedDeptSla(bool tableMadeNow);
    void SeedKnowledgeBase(bool categoryMade, bool articleMade);
    void SeedCannedReplies(bool folderMade, bool repliesMade);
    void SeedAIHooks();
    void SeedAuthConf();
    void SeedBranding();

    SupportStore* store_;
    CDBU* db_;
    int64_t now_;
    // Counts table creations, reads and inserts that failed, plus one if the upgrades fail. Run
    // goes on after a failure, so one pass can collect several.
    int failures_ = 0;
    // While this is 0, the form group, mail channel, auto reply and department SLA seeds are
    // skipped.
    uint32_t dept_ = 0;        // D: the default department
    uint32_t sla_ = 0;         // S: the default SLA
    bool slaMadeNow_ = false;  // G1 inserted the default SLA in this pass
    // Set after RunSchemaUpgrades whatever its result, so a later ReadAll does not try the same
    // ALTERs again.
    bool upgradesDone_ = false;
    // Set when the category table is made and read when the article table is made; 0 if the
    // category table was already there.
    uint32_t kbCategory_ = 0;  // K
    uint32_t crFolder_ = 0;    // R
};

void SchemaPass::SeedDefaultDept()
{
    // Any existing department is adopted as the default, so "Default Dept" is inserted only into
    // an empty table. Sorting by deptid makes each pass pick the same one as long as it exists.
    ScopedRows<DeptRow> rows;
    if (!ReadAll(&rows, " ORDER BY deptid ASC;")) return;
    if (rows.First()) {
        dept_ = rows.First()->deptid;  // the lowest deptid, active or not
        return;
    }
    SeedRow<DeptRow> d;
    d.r.adddate = now_;
    Set(&d.r.deptname, "Default Dept");
    Set(&d.r.deptdesc, "A department combines together specific\ntypes of support requests.");
    // Insert gives 0 on failure, which leaves the seeds that depend on the department switched
    // off.
    dept_ = static_cast<uint32_t>(Insert(&BuildDeptRowInsertParams, &d.r));
}

void SchemaPass::SeedPriorities()
{
    ScopedRows<PriorityRow> rows;
    if (!ReadAll(&rows, ";")) return;
    // Fills gaps one by one. A table holding weights 10, 20 and 30 gets just 40 and 50. As this
    // runs in every pass, a built-in priority deleted from the table comes back in the next one.
    for (const PrioritySeed& s : kPriorities) {
        bool present = false;
        // Stops at the first match. The list was read before the loop and does not show rows
        // inserted by it, which is enough because no two seeds share a value.
        for (auto* n = rows.First(); n && !present; n = n->next) present = n->weight == s.value;
        if (present) continue;
        SeedRow<PriorityRow> p;
        p.r.adddate = now_;
        p.r.displayorder = s.displayorder;
        Set(&p.r.name, s.name);
        p.r.weight = s.value;
        Insert<PriorityRow>(&BuildPriorityRowInsertParams, &p.r);
    }
}

void SchemaPass::SeedStatuses()
{
    ScopedRows<StatusRow> rows;
    if (!ReadAll(&rows, ";")) return;
    for (const PrioritySeed& s : kStatuses) {
        bool present = false;
        // Compares codes, so a renamed status counts as present and keeps its new name.
        for (auto* n = rows.First(); n && !present; n = n->next) present = n->code == s.value;
        if (present) continue;
        SeedRow<StatusRow> p;
        p.r.adddate = now_;
        p.r.displayorder = s.displayorder;
        Set(&p.r.name, s.name);
        p.r.code = s.value;
        // The row type is spelled out, so the statement is built for the status table although the
        // parameter builder bears the priority name.
        Insert<StatusRow>(&BuildPriorityRowInsertParams, &p.r);
    }
}

void SchemaPass::SeedFormGroup()
{
    // Without a department the row would be tied to deptid 0, and later passes looking for the
    // real id would not find it.
    if (!dept_) return;
    ScopedRows<CFieldGroupNameRow> rows;
    if (!ReadAll(&rows, ";")) return;
    // Only a group of the default department counts; groups of other departments do not stop the
    // insert.
    for (auto* n = rows.First(); n; n = n->next)
        if (n->deptid == dept_) return;
    SeedRow<CFieldGroupNameRow> g;
    g.r.adddate = now_;
    Set(&g.r.groupname, "defaultdept_cfieldgroup");
    Set(&g.r.groupdesc, "Custom form field group for the default department.");
    g.r.deptid = dept_;
    Insert(&BuildCFieldGroupNameRowInsertParams, &g.r);
}

void SchemaPass::SeedMailChannel()
{
    if (!dept_) return;
    ScopedRows<ChannelEmailRow> rows;
    if (!ReadAll(&rows, ";")) return;
    for (auto* n = rows.First(); n; n = n->next)
        if (n->deptid == dept_) return;
    // Only the date and the department are set here; the rest is left to the cleared row and its
    // builder.
    SeedRow<ChannelEmailRow> c;
    c.r.adddate = now_;
    c.r.deptid = dept_;
    Insert(&BuildChannelEmailRowInsertParams, &c.r);
}

void SchemaPass::SeedAutoReply()
{
    // Same rule as for the form group: one row for the default department, and an existing one is
    // left untouched, edited texts included.
    if (!dept_) return;
    ScopedRows<AutoReplyRow> rows;
    if (!ReadAll(&rows, ";")) return;
    for (auto* n = rows.First(); n; n = n->next)
        if (n->deptid == dept_) return;
    SeedRow<AutoReplyRow> a;
    a.r.adddate = now_;
    a.r.deptid = dept_;
    Set(&a.r.confirmtext, "We have received your support request.\nOne of our experts will reach out to you shortly.");
    Set(&a.r.closetext,
        "This support request is now being closed.\nWe hope the request was resolved to your satisfaction.");
    Set(&a.r.ratingtext,
        "What impressed you about the support you received? Was there anything that could have been handled "
        "better?");
    Insert(&BuildAutoReplyRowInsertParams, &a.r);
}

void SchemaPass::SeedDefaultSla()
{
    {
        // The inner block frees the SLA list before the conditions and schedules are read; only
        // the id is carried out of it.
        ScopedRows<SLALotRow> rows;
        if (!ReadAll(&rows, " ORDER BY slalotid ASC;")) return;
        if (rows.First()) {
            // An existing SLA with the lowest id is taken as the default, whatever its name, and
            // the conditions and schedule missing from it are added below.
            sla_ = rows.First()->slalotid;
        } else {
            SeedRow<SLALotRow> s;
            s.r.adddate = now_;
            Set(&s.r.name, "Default SLA");
            Set(&s.r.sladesc, "Default Service Level Agreement specification.");
            sla_ = static_cast<uint32_t>(Insert(&BuildSLALotRowInsertParams, &s.r));
            // Lets SeedDeptSla link the new SLA even when the link table itself is older.
            slaMadeNow_ = sla_ != 0;
        }
    }
    if (!sla_) return;
    ScopedRows<SLACondRow> conds;
    // A failed read skips only the conditions; the schedule is still seeded.
    if (ReadAll(&conds, ";")) {
        for (const auto& seed : kSlaConditions) {
            bool present = false;
            // A condition is identified by SLA and priority together, so another SLA's row for
            // priority 10 does not count.
            for (auto* n = conds.First(); n && !present; n = n->next)
                present = n->slalotid == sla_ && n->priority == seed[0];
            if (present) continue;
            SeedRow<SLACondRow> c;
            c.r.adddate = now_;
            c.r.slalotid = sla_;
            // The pointers must stand in the column order of kSlaConditions, because the copy
            // below goes by position alone. For the first seed, priority gets 10, firstrespsecs
            // 172800, firstrespdispval 2 and firstrespdispunit 45. A field moved here or a column
            // moved there would put numbers in the wrong place without an error.
            int32_t* values[13] = {&c.r.priority,          &c.r.firstrespsecs, &c.r.firstrespdispval,
                                   &c.r.firstrespdispunit, &c.r.solvrespsecs,  &c.r.solvrespdispval,
                                   &c.r.solvrespdispunit,  &c.r.nextrespsecs,  &c.r.nextrespdispval,
                                   &c.r.nextrespdispunit,  &c.r.statrespsecs,  &c.r.statrespdispval,
                                   &c.r.statrespdispunit};
            for (int i = 0; i < 13; i++) *values[i] = seed[i];
            Insert(&BuildSLACondRowInsertParams, &c.r);
        }
    }
    ScopedRows<SLASchedRow> scheds;
    if (!ReadAll(&scheds, ";")) return;
    // One schedule is enough: if the SLA has any, it is kept as it is.
    for (auto* n = scheds.First(); n; n = n->next)
        if (n->slalotid == sla_) return;
    SeedRow<SLASchedRow> s;
    s.r.adddate = now_;
    s.r.slalotid = sla_;
    Insert(&BuildSLASchedRowInsertParams, &s.r);  // the builder pins the 24x7 flags and -1 periods
}

void SchemaPass::SeedDeptSla(bool tableMadeNow)
{
    // Links are made only if this pass created the link table or the default SLA. On an ordinary
    // restart both flags are false, so a link table that was emptied on purpose stays empty.
    if (!(tableMadeNow || slaMadeNow_) || !dept_ || !sla_) return;
    ScopedRows<DeptSLARow> rows;
    if (!ReadAll(&rows, ";")) return;
    // Any link at all, even for another department, stops the seed.
    if (rows.First()) return;
    SeedRow<DeptSLARow> r;
    r.r.adddate = now_;
    r.r.deptid = dept_;
    r.r.slalotid = sla_;
    Insert(&BuildDeptSLARowInsertParams, &r.r);
}

// Called twice by Run, once for each table with the other flag false. The category call has to
// come first, because the article takes its category id from kbCategory_.
void SchemaPass::SeedKnowledgeBase(bool categoryMade, bool articleMade)
{
    if (categoryMade) {
        SeedRow<KBCategoryRow> c;
        c.r.adddate = now_;
        Set(&c.r.name, "General");
        // The false asks for one plain insert in place of InsertWithRetry.
        kbCategory_ = static_cast<uint32_t>(Insert(&BuildKBCategoryRowInsertParams, &c.r, false));
    }
    if (articleMade) {
        SeedRow<KBArticleRow> a;
        a.r.adddate = now_;
        a.r.lastupdated = now_;
        // Is 0 when the category table existed before this pass or its insert failed; the article
        // is stored all the same.
        a.r.kbcatid = kbCategory_;
        Set(&a.r.title, "Welcome to the knowledge base");
        Set(&a.r.summary, "How to find answers and get help.");
        Set(&a.r.tags, "getting-started");
        Set(&a.r.content,
            "This is your knowledge base. Support agents can add and edit articles here; requestors see articles "
            "that are not marked internal or hidden.\n\nUse the search box to find an article, or browse by "
            "category.");
        a.r.isfeatured = 1;
        Insert(&BuildKBArticleRowInsertParams, &a.r, false);
    }
}

// Works like SeedKnowledgeBase: the folder call leaves its id in crFolder_ for the replies
// inserted by the later call.
void SchemaPass::SeedCannedReplies(bool folderMade, bool repliesMade)
{
    if (folderMade) {
        SeedRow<CannedReplyFolderRow> f;
        f.r.adddate = now_;
        Set(&f.r.name, "General");
        crFolder_ = static_cast<uint32_t>(Insert(&BuildCannedReplyFolderRowInsertParams, &f.r, false));
    }
    // There is no search for existing replies. The table was made moments ago and is empty, so a
    // reply deleted later is not put back.
    if (!repliesMade) return;
    for (const CannedSeed& s : kCannedReplies) {
        SeedRow<CannedReplyRow> c;
        c.r.adddate = now_;
        c.r.displayorder = s.displayorder;
        c.r.crfolderid = crFolder_;
        Set(&c.r.title, s.title);
        Set(&c.r.body, s.body);
        Insert(&BuildCannedReplyRowInsertParams, &c.r, false);
    }
}

void SchemaPass::SeedAIHooks()
{
    // The leading 1 is isnotactive and the 1 after the name is hooktype. InsertAIHook returns 0
    // when it stored nothing, and each such hook counts as one failure.
    for (const AIHookSeed& s : kAIHooks)
        if (store_->InsertAIHook(1, s.displayorder, s.name, 1, s.endpoint, "", kAIInstructions, s.providertype, s.model,
                                 "") == 0)
            failures_++;
}

void SchemaPass::SeedAuthConf()
{
    ScopedRows<AuthConfRow> rows;
    if (!ReadAll(&rows, ";")) return;
    // One row is enough for this table, so any row found ends the seeding.
    if (rows.First()) return;
    SeedRow<AuthConfRow> a;
    a.r.adddate = now_;
    Insert(&BuildAuthConfRowInsertParams, &a.r);
}

void SchemaPass::SeedBranding()
{
    // Runs after the upgrades, when upgradesDone_ is set, so this read relies on the upgrade pass
    // to have added the newer columns.
    ScopedRows<BrandingRow> rows;
    if (!ReadAll(&rows, ";")) return;
    if (rows.First()) return;
    SeedRow<BrandingRow> b;
    b.r.adddate = now_;
    Set(&b.r.svtheme, "theme-mist");
    Set(&b.r.themeprimary, "#2a5d8f");
    Set(&b.r.themeaccent, "#157a73");
    Set(&b.r.themebg, "#f2f5f8");
    Set(&b.r.themeband, "#eef3f7");
    Insert(&BuildBrandingRowInsertParams, &b.r);
}

int32_t SchemaPass::Run(int32_t* tablesCreated, int32_t* failuresOut)
{
    int32_t created = 0;
    int result[HvTableCount];
    for (int32_t i = 0; i < HvTableCount; i++) {
        // Gives 0 for a table made now and -1 for one already there. Any other value is a failure,
        // and the loop still goes on to the next table.
        int rc = CreateDescribedTableIfMissing(db_, kHvTables[i]);
        result[i] = rc;
        if (rc == 0)
            created++;
        else if (rc != -1)
            failures_++;
        bool ok = rc == 0 || rc == -1;
        bool made = rc == 0;
        // Each table is seeded as soon as it is ready, so the order of kHvTables matters: the
        // department table must come before those that use dept_. Cases with "ok" repair gaps in
        // every pass; cases with "made" seed once, when the table is new.
        switch (i) {
        case HvTable_DeptRow:
            if (ok) SeedDefaultDept();
            break;
        case HvTable_PriorityRow:
            if (ok) SeedPriorities();
            break;
        case HvTable_StatusRow:
            if (ok) SeedStatuses();
            break;
        case HvTable_CFieldGroupNameRow:
            if (ok) SeedFormGroup();
            break;
        case HvTable_ChannelEmailRow:
            if (ok) SeedMailChannel();
            break;
        case HvTable_AutoReplyRow:
            if (ok) SeedAutoReply();
            break;
        // A failed creation of the other SLA tables is counted but does not stop G.
        case HvTable_SLASchedExcRow:
            // Seeding waits for this table because SeedDefaultSla reads the SLA, condition and
            // schedule tables, which must all come earlier in kHvTables.
            if (ok) SeedDefaultSla();
            break;
        case HvTable_DeptSLARow:
            if (ok) SeedDeptSla(made);
            break;
        case HvTable_KBCategoryRow: SeedKnowledgeBase(made, false); break;
        case HvTable_KBArticleRow: SeedKnowledgeBase(false, made); break;
        case HvTable_CannedReplyFolderRow: SeedCannedReplies(made, false); break;
        case HvTable_CannedReplyRow: SeedCannedReplies(false, made); break;
        case HvTable_AIHookRow:
            // InsertAIHook does not look for an existing row, so running this in every pass would
            // add the three hooks again each time.
            if (made) SeedAIHooks();
            break;
        case HvTable_AuthConfRow:
            if (ok) SeedAuthConf();
            break;
        default: break;
        }
    }
    // Counts as one failure, however many upgrade steps went wrong.
    if (store_->RunSchemaUpgrades() != 0) failures_++;
    upgradesDone_ = true;
    // The result was kept from the loop because branding is seeded only after the upgrades; a
    // table that could not be created is skipped.
    int branding = result[HvTable_BrandingRow];
    if (branding == 0 || branding == -1) SeedBranding();
    store_->CreateIndexes();  // not counted: tried again at the next pass
    if (tablesCreated) *tablesCreated = created;
    if (failuresOut) *failuresOut = failures_;
    return failures_ ? 1 : 0;
}

}  // namespace

int32_t SupportStore::CreateSchema(int32_t* tablesCreated, int32_t* failures)
{
    // Set before the connection test, so the caller gets a defined count on the early return too.
    if (tablesCreated) *tablesCreated = 0;
    if (!connection) {
        if (failures) *failures = 1;
        return 1;
    }
    // Must follow the connection test, as the constructor copies the pointer and Run uses it
    // unchecked.
    SchemaPass pass(this);
    return pass.Run(tablesCreated, failures);
}
