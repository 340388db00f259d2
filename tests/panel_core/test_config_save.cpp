// The configuration save on real SQLite and the private MariaDB: statements
// counted by the fault seam, the edge cases of new, changed, missing and
// failing rows, and the values bound for inserts and updates.
#include <gtest/gtest.h>

#include <string>

#include "db/hv_param_builders.h"
#include "db/hv_schema_sql.h"
#include "db/hv_support_store.h"
#include "store/hv_config_rows.h"
#include "tests/support/hv_fault_store_test.h"

namespace {

using hvtest::FaultAction;
using hvtest::FaultKind;

const uint32_t kTemp32 = 0xFFFFFFFFu;            // the first temporary id an editor gives
const uint64_t kTemp64 = 0xFFFFFFFFFFFFFFFFull;  // the same for a 64-bit key
const uint64_t kTemp64b = 0xFFFFFFFFFFFFFFFEull;

template <class B> class ConfigSave : public hvtest::FaultStoreTest<B> {
protected:
    void SetUp() override
    {
        hvtest::FaultStoreTest<B>::SetUp();
        if (this->IsSkipped() || this->HasFatalFailure()) return;
        Load(&edited_);
        this->Faults().Clear();
    }
    void TearDown() override
    {
        edited_.ClearLists();
        hvtest::FaultStoreTest<B>::TearDown();
    }
    // The lists as the database holds them, read through the store's connection.
    void Load(SupportStore* lists)
    {
        lists->connection = this->Connection();
        lists->InitLists();
        ASSERT_EQ(lists->LoadConfiguration(), 0);
        lists->connection = nullptr;
    }
    int Save() { return this->Store()->SaveConfiguration(&edited_); }
    // Statements that changed something, by kind.
    int Writes() { return Inserts("") + Updates("") + Deletes(""); }
    int Inserts(const std::string& table)
    {
        return this->Faults().Count(FaultKind::Insert, Prefix("INSERT INTO ", table));
    }
    int Updates(const std::string& table) { return this->Faults().Count(FaultKind::Update, Prefix("UPDATE ", table)); }
    int Deletes(const std::string& table)
    {
        return this->Faults().Count(FaultKind::Delete, Prefix("DELETE FROM ", table));
    }
    static std::string Prefix(const char* verb, const std::string& table)
    {
        return table.empty() ? std::string(verb) : std::string(verb) + table + " ";
    }
    void Run(const char* sql)
    {
        ASSERT_GE(this->Connection()->Update(sql, (int32_t)strlen(sql), nullptr, nullptr), 0) << sql;
    }

    SupportStore edited_;
};

TYPED_TEST_SUITE(ConfigSave, hvtest::StoreBackends, hvtest::StoreBackendNames);

DeptRow* AddDept(SupportStore* s, uint32_t id, const char* name)
{
    DeptRow* row = AppendDeptRow(&s->deptList);
    row->deptid = id;
    row->adddate = 1700000000;
    row->deptname.AppendCStr(name);
    return row;
}

SolverRow* AddSolver(SupportStore* s, uint64_t sid, const char* email)
{
    SolverRow* row = AppendSolverRow(&s->solverList);
    row->sid = sid;
    row->adddate = 1700000000;
    row->firstname.AppendCStr("Ada");
    row->loginemail.AppendCStr(email);
    return row;
}

PermissionsRow* AddPermission(SupportStore* s, uint32_t id, uint64_t sid, uint32_t deptid)
{
    PermissionsRow* row = AppendPermissionsRow(&s->permissionsList);
    row->permid = id;
    row->sid = sid;
    row->deptid = deptid;
    row->allowview = 1;
    return row;
}

TYPED_TEST(ConfigSave, UnchangedSendsNothing)
{
    EXPECT_EQ(this->Save(), 0);
    EXPECT_EQ(this->Writes(), 0);
}

TYPED_TEST(ConfigSave, NewRowsGetTheirIdsAndTheirDependantsToo)
{
    DeptRow* dept = AddDept(&this->edited_, kTemp32, "Billing");
    SolverRow* agent = AddSolver(&this->edited_, kTemp64, "ada@example.org");
    PermissionsRow* perm = AddPermission(&this->edited_, kTemp32 - 1, kTemp64, kTemp32);
    ASSERT_EQ(this->Save(), 0);
    EXPECT_EQ(this->Inserts(""), 3);
    EXPECT_FALSE(IsTemporaryId(dept->deptid, 0));
    EXPECT_FALSE(IsTemporaryId64(agent->sid));
    EXPECT_FALSE(IsTemporaryId(perm->permid, 0));
    EXPECT_EQ(perm->deptid, dept->deptid);
    EXPECT_EQ(perm->sid, agent->sid);

    SupportStore stored;
    this->Load(&stored);
    bool found = false;
    for (auto* p = stored.permissionsList.first; p; p = p->next)
        if (p->permid == perm->permid) found = p->sid == agent->sid && p->deptid == dept->deptid;
    EXPECT_TRUE(found);
    stored.ClearLists();

    this->Faults().Clear();
    EXPECT_EQ(this->Save(), 0);
    EXPECT_EQ(this->Writes(), 0);
}

TYPED_TEST(ConfigSave, FailedAgentInsertHoldsBackHisRowsUntilTheNextSave)
{
    SolverRow* agent = AddSolver(&this->edited_, kTemp64, "bo@example.org");
    uint32_t deptid = this->edited_.deptList.first->deptid;
    SolverEmailRow* email = AppendSolverEmailRow(&this->edited_.solverEmailList);
    email->semid = kTemp64b;
    email->sid = kTemp64;
    SolverPhoneRow* phone = AppendSolverPhoneRow(&this->edited_.solverPhoneList);
    phone->sphid = kTemp64b;
    phone->sid = kTemp64;
    SolverResidenceRow* home = AppendSolverResidenceRow(&this->edited_.solverResidenceList);
    home->sresid = kTemp64b;
    home->sid = kTemp64;
    PermissionsRow* perm = AddPermission(&this->edited_, kTemp32, kTemp64, deptid);
    SupervisionRow* watch = AppendSupervisionRow(&this->edited_.supervisionList);
    watch->superid = kTemp32;
    watch->sid = 1;
    watch->supervisedsid = kTemp64;
    watch->deptid = deptid;

    this->Faults().Add({FaultKind::Insert, "INSERT INTO helvn_s_solver ", 1, 1, FaultAction::LoseUnrun});
    EXPECT_EQ(this->Save(), 1);
    EXPECT_EQ(this->Inserts(""), 1);  // the agent's, which failed
    EXPECT_EQ(agent->sid, kTemp64);
    EXPECT_EQ(email->semid, kTemp64b);
    EXPECT_EQ(perm->permid, kTemp32);
    EXPECT_EQ(watch->supervisedsid, kTemp64);

    this->Faults().Clear();
    EXPECT_EQ(this->Save(), 0);
    EXPECT_EQ(this->Inserts(""), 6);
    EXPECT_FALSE(IsTemporaryId64(agent->sid));
    for (uint64_t sid : {email->sid, phone->sid, home->sid, perm->sid, watch->supervisedsid})
        EXPECT_EQ(sid, agent->sid);
    this->Faults().Clear();
    EXPECT_EQ(this->Save(), 0);
    EXPECT_EQ(this->Writes(), 0);
}

// The edge cases of changed and missing rows, one row each.
TYPED_TEST(ConfigSave, ChangedAndMissingRows)
{
    // A row another program deleted meanwhile: nothing sent, no failure.
    AddDept(&this->edited_, 123456, "Gone");
    EXPECT_EQ(this->Save(), 0);
    EXPECT_EQ(this->Writes(), 0);
    RemoveDeptRowNode(&this->edited_.deptList, this->edited_.deptList.last);

    // A changed row keeps its stored adddate.
    DeptRow* dept = this->edited_.deptList.first;
    int64_t storedDate = dept->adddate;
    dept->adddate = storedDate + 99;
    dept->deptname.Assign("Renamed", 7);
    this->Faults().Clear();
    EXPECT_EQ(this->Save(), 0);
    EXPECT_EQ(this->Updates("helvn_s_dept"), 1);
    SupportStore stored;
    this->Load(&stored);
    EXPECT_STREQ(stored.deptList.first->deptname.CStr(), "Renamed");
    EXPECT_EQ(stored.deptList.first->adddate, storedDate);
    stored.ClearLists();

    // An UPDATE that reaches no row fails the save.
    dept->deptname.Assign("Again", 5);
    std::string gone = "DELETE FROM helvn_s_dept WHERE deptid = " + std::to_string(dept->deptid) + ";";
    CDBU* connection = this->Connection();
    this->Faults().Add({FaultKind::Update, "UPDATE helvn_s_dept ", 1, 1, FaultAction::CallbackFirst, 0,
                        [connection, gone] { connection->Delete(gone.c_str(), (int32_t)gone.size(), nullptr); }});
    EXPECT_EQ(this->Save(), 1);

    // A stored id that reads as temporary is updated, never inserted again.
    this->Run("INSERT INTO helvn_s_dept (deptid, adddate, isnotactive, deptname, deptdesc, displayorder, deptflags) "
              "VALUES (2140000001, 5, 0, 'High', '', 9, 0);");
    this->edited_.ClearLists();
    this->Load(&this->edited_);
    DeptRow* high = nullptr;
    for (auto* d = this->edited_.deptList.first; d; d = d->next)
        if (d->deptid == 2140000001u) high = d;
    ASSERT_NE(high, nullptr);
    high->deptname.Assign("Higher", 6);
    this->Faults().Clear();
    EXPECT_EQ(this->Save(), 0);
    EXPECT_EQ(this->Inserts(""), 0);
    EXPECT_EQ(this->Updates("helvn_s_dept"), 1);
    EXPECT_EQ(high->deptid, 2140000001u);
}

TYPED_TEST(ConfigSave, DeletesByFullIdAndRepeatedDeleteCountsDone)
{
    this->Run("INSERT INTO helvn_s_webhook (whid, adddate, isnotactive, name, url, secret, eventmask, deptid) "
              "VALUES (4294967301, 1, 0, 'hook', 'https://example.org/h', '', 1, 0);");
    this->edited_.ClearLists();
    this->Load(&this->edited_);
    ASSERT_NE(this->edited_.webhookList.first, nullptr);
    ASSERT_EQ(this->edited_.webhookList.first->whid, 4294967301ull);
    AddPermission(&this->edited_, kTemp32, 1, this->edited_.deptList.first->deptid);
    ASSERT_EQ(this->Save(), 0);

    // Both rows leave the edited lists; the permission's DELETE runs, then the connection is lost.
    RemoveWebhookRowNode(&this->edited_.webhookList, this->edited_.webhookList.first);
    RemovePermissionsRowNode(&this->edited_.permissionsList, this->edited_.permissionsList.last);
    this->Faults().Clear();
    this->Faults().Add({FaultKind::Delete, "DELETE FROM helvn_s_permissions ", 1, 1, FaultAction::RunThenLose});
    EXPECT_EQ(this->Save(), 0);
    EXPECT_EQ(this->Deletes("helvn_s_webhook"), 1);
    EXPECT_EQ(this->Deletes("helvn_s_permissions"), 2);
    SupportStore stored;
    this->Load(&stored);
    EXPECT_EQ(stored.webhookList.count, 0);
    EXPECT_EQ(stored.permissionsList.count, this->edited_.permissionsList.count);
    stored.ClearLists();
    this->Faults().Clear();
    EXPECT_EQ(this->Save(), 0);
    EXPECT_EQ(this->Writes(), 0);
}

TYPED_TEST(ConfigSave, DeletedCustomFieldTakesItsOptionsFirst)
{
    CFieldDefRow* field = AppendCFieldDefRow(&this->edited_.cfieldDefList);
    field->cfieldid = kTemp32;
    field->cfieldgroupnameid = this->edited_.cfieldGroupNameList.first->cfieldgroupnameid;
    field->name.AppendCStr("size");
    for (uint32_t i = 1; i <= 2; i++) {
        CFieldSelOptDefRow* option = AppendCFieldSelOptDefRow(&this->edited_.cfieldSelOptDefList);
        option->cfieldoptid = kTemp32 - i;
        option->cfieldid = kTemp32;
        option->optname.AppendCStr(i == 1 ? "S" : "M");
    }
    ASSERT_EQ(this->Save(), 0);
    int options = this->edited_.cfieldSelOptDefList.count;

    // An option's DELETE fails: the field stays, the option leaves the edited list.
    RemoveCFieldDefRowNode(&this->edited_.cfieldDefList, this->edited_.cfieldDefList.last);
    this->Faults().Clear();
    this->Faults().Add(
        {FaultKind::Delete, "DELETE FROM helvn_s_cfield_seloptdef ", 1, 1, FaultAction::DriverCode, 1205});
    EXPECT_EQ(this->Save(), 1);
    EXPECT_EQ(this->Deletes("helvn_s_cfield_def"), 0);
    EXPECT_EQ(this->edited_.cfieldSelOptDefList.count, options - 2);
    SupportStore stored;
    this->Load(&stored);
    EXPECT_EQ(stored.cfieldDefList.count, this->edited_.cfieldDefList.count + 1);
    EXPECT_EQ(stored.cfieldSelOptDefList.count, options - 1);
    stored.ClearLists();

    // The next save deletes the left option, then the field.
    this->Faults().Clear();
    EXPECT_EQ(this->Save(), 0);
    EXPECT_EQ(this->Deletes("helvn_s_cfield_seloptdef"), 1);
    EXPECT_EQ(this->Deletes("helvn_s_cfield_def"), 1);
    this->Load(&stored);
    EXPECT_EQ(stored.cfieldDefList.count, this->edited_.cfieldDefList.count);
    EXPECT_EQ(stored.cfieldSelOptDefList.count, this->edited_.cfieldSelOptDefList.count);
    stored.ClearLists();
}

// ---- rows and values ------------------------------------------------------------------

std::string Kinds(ParamList* params)
{
    std::string kinds;
    for (ParamNode* node = params->first; node; node = node->next) kinds += (char)('0' + node->kind);
    return kinds;
}

TEST(ConfigRows, InsertAndUpdateValueKinds)
{
    // The 25 saved tables. 1 text, 3 i32, 4 u32, 5 i64, 6 u64, in the order of the columns.
    struct Case {
        const TableDesc& table;
        const char* insert;
        const char* update;
    } cases[] = {
        {TableDescOf<DeptRow>(), "531134", "5311344"},
        {TableDescOf<SolverRow>(), "5311111343", "53111113436"},
        {TableDescOf<SLALotRow>(), "53311", "533114"},
        {TableDescOf<SolverEmailRow>(), "6533311", "65333116"},
        {TableDescOf<SolverPhoneRow>(), "6533311", "65333116"},
        {TableDescOf<SolverResidenceRow>(), "653331111111111", "6533311111111116"},
        {TableDescOf<PermissionsRow>(), "533643553311133333333333333333334", "5336435533111333333333333333333344"},
        {TableDescOf<SupervisionRow>(), "533466334", "5334663344"},
        {TableDescOf<CFieldGroupNameRow>(), "51133333334", "511333333344"},
        {TableDescOf<CFieldDefRow>(), "5411313333", "54113133334"},
        {TableDescOf<CFieldSelOptDefRow>(), "541133", "5411334"},
        {TableDescOf<ChannelEmailRow>(), "543341511331115114", "5433415113311151144"},
        {TableDescOf<AutoReplyRow>(), "543133131313313131", "5431331313133131314"},
        {TableDescOf<SLACondRow>(), "543333333333333", "5433333333333334"},
        {TableDescOf<SLASchedRow>(), "5343333333333333333333333333333333", "53433333333333333333333333333333334"},
        {TableDescOf<SLASchedExcRow>(), "533433331333", "5334333313334"},
        {TableDescOf<DeptSLARow>(), "533444111", "5334441114"},
        {TableDescOf<AIHookRow>(), "5331311131131", "53313111311314"},
        {TableDescOf<SocialChannelRow>(), "53331111134", "533311111344"},
        {TableDescOf<WebhookRow>(), "5311144", "53111446"},
        {TableDescOf<APITokenRow>(), "531134", "5311346"},
        {TableDescOf<MailRuleRow>(), "5333313", "53333134"},
        {TableDescOf<SocialRouteRow>(), "53314", "533144"},
        {TableDescOf<AuthConfRow>(), "531331", "5313314"},
        {TableDescOf<BrandingRow>(), "5311111111111111113133", "53111111111111111131336"},
    };
    ScopedParamList params;
    std::vector<char> zero(4096, 0);
    for (const Case& c : cases) {
        ASSERT_EQ(BuildRowInsertParams(params.get(), c.table, zero.data()), 0);
        EXPECT_EQ(Kinds(params.get()), c.insert) << c.table.name;
        ASSERT_EQ(BuildRowUpdateParams(params.get(), c.table, zero.data()), 0);
        EXPECT_EQ(Kinds(params.get()), c.update) << c.table.name;
    }
    ASSERT_EQ(BuildKeyParamU64(params.get(), 1ull << 33), 0);
    EXPECT_EQ(Kinds(params.get()), "6");
    EXPECT_EQ(params.get()->first->number, (int64_t)(1ull << 33));
}

TEST(ConfigRows, StatementTextsAreTheSameForEveryBackEnd)
{
    TextBuffer sql = {};
    BuildRowInsertSql(TableDescOf<DeptRow>(), &sql);
    EXPECT_STREQ(sql.CStr(), "INSERT INTO helvn_s_dept (adddate, isnotactive, deptname, deptdesc, displayorder, "
                             "deptflags) VALUES (?, ?, ?, ?, ?, ?)");
    BuildRowUpdateSql(TableDescOf<DeptRow>(), &sql);
    EXPECT_STREQ(sql.CStr(), "UPDATE helvn_s_dept SET adddate = ?, isnotactive = ?, deptname = ?, deptdesc = ?, "
                             "displayorder = ?, deptflags = ? WHERE deptid = ?");
    sql.Free();
}

TEST(ConfigRows, EqualityAndTemporaryIds)
{
    SolverRow a = {}, b = {};
    a.firstname.AppendCStr("Ada");
    b.firstname.AppendCStr("Ada");
    b.sdesc.AppendCStr("");  // empty with storage equals absent
    EXPECT_EQ(SolverRowsEqual(&a, &b), 1);
    EXPECT_EQ(SolverRowsEqual(&a, nullptr), 0);
    struct Case {
        const char* what;
        void (*change)(SolverRow*);
    } cases[] = {
        {"case of one letter", [](SolverRow* r) { r->firstname.Assign("ada", 3); }},
        {"adddate", [](SolverRow* r) { r->adddate = 1; }},
        {"high half of sid", [](SolverRow* r) { r->sid |= 1ull << 32; }},
        {"last column", [](SolverRow* r) { r->authsource = 2; }},
    };
    for (const Case& c : cases) {
        SolverRow changed = {};
        CopySolverRow(&changed, &a);
        EXPECT_EQ(SolverRowsEqual(&a, &changed), 1) << c.what;
        c.change(&changed);
        EXPECT_EQ(SolverRowsEqual(&a, &changed), 0) << c.what;
        FreeSolverRowStrings(&changed);
    }
    FreeSolverRowStrings(&a);
    FreeSolverRowStrings(&b);

    struct Id {
        uint32_t low, high;
        int temporary;
    } ids[] = {{2140000000u, 0, 0}, {2140000001u, 0, 1}, {0xFFFFFFFFu, 0, 1}, {5, 1, 1}, {0, 0, 0}};
    for (const Id& id : ids) EXPECT_EQ(IsTemporaryId(id.low, id.high), id.temporary) << id.low << "/" << id.high;
}

}  // namespace
