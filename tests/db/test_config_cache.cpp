// Tests of a store's configuration cache on a SQLite file and on MariaDB, each
// made by the schema pass: the load statements, the load with a missing table,
// a stop request and no connection, the lookups, and the reads that bypass the
// cache.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/hv_config_cache.h"
#include "tests/support/hv_store_backends.h"

namespace {

std::string Text(const TextBuffer& t)
{
    // Takes the length from the buffer instead of stopping at a zero byte, so texts with an
    // embedded zero compare in full. A length of 0 or less gives an empty text.
    return std::string(t.CStr(), t.length > 0 ? t.length : 0);
}

// Gives every typed test a store whose tables were just made and hold the seed rows. The base
// class provides the database, and names from it need this-> because it depends on the template
// parameter.
template <class B> class ConfigCache : public hvtest::StoreBackendTest<B> {
protected:
    void SetUp() override
    {
        hvtest::StoreBackendTest<B>::SetUp();
        // A skip or a fatal failure in the base SetUp returns from that function only, so it has
        // to be asked for here before the store is used.
        if (this->IsSkipped() || this->HasFatalFailure()) return;
        int32_t created = 0, failures = 0;
        ASSERT_EQ(this->Db().Store()->CreateSchema(&created, &failures), 0);
    }
};
TYPED_TEST_SUITE(ConfigCache, hvtest::StoreBackends, hvtest::StoreBackendNames);

// The statements the cache sends, written out by hand: a column dropped from or
// reordered in the table description would change what the cache holds.
TEST(ConfigCacheStatements, EveryListSelectsItsColumnsInOrderWithItsSuffix)
{
    // Builds 28 column names, four for each of seven days, from ", monsched1start" to ",
    // sunsched2end". Each starts with a comma so that the text can follow isexclude directly.
    std::string sched;
    for (const char* day : {"mon", "tue", "wed", "thu", "fri", "sat", "sun"})
        for (const char* part : {"sched1start", "sched1end", "sched2start", "sched2end"})
            sched += std::string(", ") + day + part;
    const std::string byOrder = " ORDER BY displayorder ASC;";
    struct Case {
        const char* table;
        std::string columns;
        std::string suffix;
    };
    // The position in this table is the list's index, so a new cached list needs its row at the
    // same place here. The suffix differs too: some lists are sorted by displayorder, some by
    // their id or by both, and the others have no order.
    const std::vector<Case> cases = {
        {"helvn_s_dept", "deptid, adddate, isnotactive, deptname, deptdesc, displayorder, deptflags", byOrder},
        {"helvn_s_priority", "priorityid, adddate, isnotactive, displayorder, name, weight, colorcode", byOrder},
        {"helvn_s_status", "statusid, adddate, isnotactive, displayorder, name, code, colorcode", byOrder},
        {"helvn_s_solver",
         "sid, adddate, isnotactive, firstname, lastname, sdesc, loginemail, password, displayorder, sflags, "
         "authsource",
         byOrder},
        {"helvn_s_solver_email", "semid, sid, adddate, isnotactive, displayorder, isdefault, emaildesc, emailaddr",
         byOrder},
        {"helvn_s_solver_phone", "sphid, sid, adddate, isnotactive, displayorder, isdefault, phonedesc, phonenum",
         byOrder},
        {"helvn_s_solver_residence",
         "sresid, sid, adddate, isnotactive, displayorder, isdefault, resdesc, fulladdr, resname, street, streetext, "
         "district, city, state, country, postcode",
         byOrder},
        {"helvn_s_permissions",
         "permid, adddate, isnotactive, displayorder, sid, deptid, allowview, viewonlyfrom, viewonlyto, viewonlyorg, "
         "viewonlycf, viewonlyorgname, viewonlycfname, viewonlycfvalue, viewonlyassigned, allowassign, allowreply, "
         "allownote, changepriority, allowescalation, changestatus, changedept, changesla, dolink, dosplit, domerge, "
         "domove, dodelete, addkb, editkb, publishkb, deletekb, publishpredef, miscperms",
         ";"},
        {"helvn_s_supervision",
         "superid, adddate, isnotactive, displayorder, deptid, sid, supervisedsid, canassign, viewmetrics, svperms",
         ";"},
        {"helvn_s_cfield_def",
         "cfieldid, adddate, cfieldgroupnameid, name, displayname, displayorder, helpdesc, type, size, position, "
         "isrequired",
         ";"},
        {"helvn_s_cfield_seloptdef",
         "cfieldoptid, adddate, cfieldid, optname, optdisplayname, optdisplayorder, isdefault", ";"},
        {"helvn_s_cfield_groupname",
         "cfieldgroupnameid, adddate, groupname, groupdesc, isfirstlastname, isphone, isphonereq, isresidence, "
         "isresidencereq, isenablecf, displayorder, deptid",
         byOrder},
        {"helvn_s_channel_email",
         "emailchid, adddate, deptid, isretrieve, retrievemethod, defaultpriorityid, retrieveaddr, retrieveport, "
         "retrieveuser, retrievepass, issend, sendmethod, sendemail, sendname, sendaddr, sendport, senduser, sendpass, "
         "emailchflags",
         ";"},
        {"helvn_s_autoreply",
         "arid, adddate, deptid, isconfirm, confirmtext, isremind, remindsecs, remindtext, isclose, closetext, "
         "israting, "
         "ratingtext, ismisc, miscsecs, misctext, ismisc2, misctext2, ismisc3, misctext3",
         ";"},
        {"helvn_s_slalot", "slalotid, adddate, isnotactive, displayorder, name, sladesc", byOrder},
        {"helvn_s_slacond",
         "slacondid, adddate, slalotid, priority, firstrespsecs, firstrespdispval, firstrespdispunit, solvrespsecs, "
         "solvrespdispval, solvrespdispunit, nextrespsecs, nextrespdispval, nextrespdispunit, statrespsecs, "
         "statrespdispval, statrespdispunit",
         ";"},
        {"helvn_s_slasched", "slaschedid, adddate, isnotactive, slalotid, isutc, is24x7, isexclude" + sched, ";"},
        {"helvn_s_slaschedexc",
         "slaexid, adddate, isnotactive, displayorder, slalotid, isutc, excludeyear, excludemonth, excludeday, "
         "excludedesc, is24x7, excludeschedstart, excludeschedend",
         ";"},
        {"helvn_s_dept_sla",
         "deptslaid, adddate, isnotactive, displayorder, deptid, slalotid, matchcond, matchdomain, matchfname, "
         "matchfvalue",
         ";"},
        {"helvn_s_aihook",
         "hookid, adddate, isnotactive, displayorder, name, hooktype, endpoint, authheader, instructions, "
         "providertype, "
         "model, apikey, groundctx, productbrief",
         ";"},
        {"helvn_s_socialchannel",
         "chanid, adddate, isnotactive, displayorder, chantype, name, accountid, accesstoken, accesssecret, "
         "extraconfig, "
         "pollintervalsecs, deptid",
         ";"},
        {"helvn_s_webhook", "whid, adddate, isnotactive, name, url, secret, eventmask, deptid", ";"},
        {"helvn_s_apitoken", "atid, adddate, isnotactive, name, tokenhash, canwrite, deptid", ";"},
        {"helvn_s_mailrule", "mrid, adddate, isnotactive, displayorder, matchfield, action, pattern, risklevel",
         " ORDER BY displayorder ASC, mrid ASC;"},
        {"helvn_s_socialroute", "srid, adddate, isnotactive, displayorder, keywords, deptid",
         " ORDER BY displayorder ASC, srid ASC;"},
        {"helvn_s_authconf", "acid, adddate, isenabled, ldaphost, ldapport, usessl, upnsuffix", " ORDER BY acid ASC;"},
        {"helvn_s_branding",
         "brandingid, adddate, isenabled, orgname, tagline, footertext, contactline, svtheme, agentprimary, agentnav, "
         "logofiletype, logodata, themeprimary, themeaccent, themebg, themeband, customheadhtml, customheaderhtml, "
         "customfooterhtml, custompagemode, custompagehtml, showbreadcrumb, showchat",
         " ORDER BY brandingid ASC;"},
    };
    // Checked first, as a list without a row here would otherwise go untested by the loop, and a
    // surplus row would ask for an index that does not exist.
    ASSERT_EQ(CachedListCount(), static_cast<int32_t>(cases.size()));
    for (size_t i = 0; i < cases.size(); i++) {
        TextBuffer sql = {};
        ASSERT_TRUE(BuildCachedListSelect(static_cast<int32_t>(i), &sql));
        EXPECT_EQ(Text(sql), "SELECT " + cases[i].columns + " FROM " + cases[i].table + cases[i].suffix) << i;
        EXPECT_STREQ(CachedListTableName(static_cast<int32_t>(i)), cases[i].table);
        sql.Release();
    }
    // The 27 lists have the indexes 0 to 26, so 27 is the first one that must be refused.
    EXPECT_FALSE(BuildCachedListSelect(27, nullptr));
}

TYPED_TEST(ConfigCache, FreshDatabaseLoadsEveryTableWithSeedRowsInStatementOrder)
{
    auto& db = this->Db();
    SupportStore* store = db.Store();
    // Orders the suffixes ask for: displayorder, then the id for mail rules.
    ASSERT_TRUE(db.Exec("INSERT INTO helvn_s_dept (adddate, isnotactive, deptname, deptdesc, displayorder, deptflags) "
                        "VALUES (0, 0, 'Billing', '', 0, 0)"));
    // The patterns go in as b, c, a with displayorder 5, 5, 2. Sorting puts a first and leaves b
    // and c tied, so only the second sort key, the id, gives "abc".
    ASSERT_TRUE(
        db.Exec("INSERT INTO helvn_s_mailrule (adddate, isnotactive, displayorder, matchfield, action, pattern, "
                "risklevel) VALUES (0,0,5,1,1,'b',0), (0,0,5,1,1,'c',0), (0,0,2,1,1,'a',0)"));
    ASSERT_EQ(store->LoadConfiguration(), 0);

    // One seeded department and the one added above. Billing has displayorder 0 and must come
    // first although it was inserted last.
    EXPECT_EQ(store->deptList.count, 2);
    EXPECT_EQ(Text(store->deptList.first->deptname), "Billing");
    EXPECT_EQ(Text(store->deptList.last->deptname), "Default Dept");
    EXPECT_EQ(Text(store->deptList.last->deptdesc),
              "A department combines together specific\ntypes of support requests.");
    EXPECT_EQ(store->priorityList.count, 5);
    EXPECT_EQ(store->statusList.count, 10);
    EXPECT_NE(store->FindStatusIdByCode(850), 0u);
    EXPECT_EQ(store->slaCondList.count, 5);
    EXPECT_EQ(store->channelEmailList.count, 1);
    ASSERT_EQ(store->aiHookList.count, 3);
    EXPECT_EQ(Text(store->aiHookList.first->name), "Claude (Anthropic)");
    EXPECT_EQ(store->authConfList.count, 1);
    ASSERT_EQ(store->brandingList.count, 1);
    EXPECT_EQ(Text(store->brandingList.first->themeprimary), "#2a5d8f");
    EXPECT_EQ(Text(store->brandingList.first->svtheme), "theme-mist");
    EXPECT_EQ(store->brandingList.first->showchat, 1);
    std::string rules;
    // Walks the list through its next pointers, so the links are checked as well as the count.
    for (auto* r = store->mailRuleList.first; r; r = r->next) rules += Text(r->pattern);
    EXPECT_EQ(rules, "abc");
    for (int32_t i = 0; i < CachedListCount(); i++)
        EXPECT_GE(CachedListRowCount(store, i), 0) << CachedListTableName(i);

    // A second load replaces the lists instead of adding to them.
    ASSERT_TRUE(db.Exec("DELETE FROM helvn_s_dept WHERE deptname = 'Billing'"));
    ASSERT_EQ(store->LoadConfiguration(), 0);
    EXPECT_EQ(store->deptList.count, 1);
    // The three mail rules are unchanged in the database, so a load that added to the old list
    // would give 6.
    EXPECT_EQ(store->mailRuleList.count, 3);
}

TYPED_TEST(ConfigCache, MissingTableEmptiesOnlyItsListAndTheLoadGoesOn)
{
    auto& db = this->Db();
    SupportStore* store = db.Store();
    // The list gets a row and is loaded once before its table is dropped. Otherwise a count of 0
    // afterwards would not show that the old row was removed.
    ASSERT_TRUE(db.Exec("INSERT INTO helvn_s_webhook (adddate, isnotactive, name, url, secret, eventmask, deptid) "
                        "VALUES (0, 0, 'w', 'https://x', '', 1, 0)"));
    ASSERT_EQ(store->LoadConfiguration(), 0);
    ASSERT_EQ(store->webhookList.count, 1);
    // This table comes right after helvn_s_webhook in the load order. Its row is added after the
    // first load, so a count of 1 below must come from the load that met the missing table.
    ASSERT_TRUE(db.Exec("INSERT INTO helvn_s_apitoken (adddate, isnotactive, name, tokenhash, canwrite, deptid) "
                        "VALUES (0, 0, 't', 'h', 0, 0)"));
    ASSERT_TRUE(db.Exec("DROP TABLE helvn_s_webhook"));

    // The 1 means that something failed and is not a number of failures: the test without a
    // connection gets the same 1 when no table can be read.
    EXPECT_EQ(store->LoadConfiguration(), 1);
    EXPECT_EQ(store->webhookList.count, 0);
    EXPECT_EQ(store->webhookList.first, nullptr);
    // Lists before and after the failed one are loaded.
    EXPECT_EQ(store->statusList.count, 10);
    EXPECT_EQ(store->apiTokenList.count, 1);
    EXPECT_EQ(store->brandingList.count, 1);
}

struct StopProbe {
    int calls = 0;
    // The count is raised before it is compared and so starts at 1, which means the default 0
    // never asks to stop.
    int stopAt = 0;  // call number that asks to stop
};

// Matches the stop test that LoadConfiguration takes together with a context pointer; the probe
// travels through that pointer, and a nonzero answer asks for the stop.
int32_t StopAtCall(void* context)
{
    StopProbe* probe = static_cast<StopProbe*>(context);
    return ++probe->calls == probe->stopAt ? 1 : 0;
}

TYPED_TEST(ConfigCache, StopRequestEmptiesEveryListIncludingThoseAlreadyLoaded)
{
    auto& db = this->Db();
    SupportStore* store = db.Store();
    // Without this, the lists from the tenth on would be empty anyway, and the test could not tell
    // whether old rows survive a stopped load.
    ASSERT_EQ(store->LoadConfiguration(), 0);  // a full cache from before
    StopProbe probe;
    probe.stopAt = 10;  // before table 10: tables 1 to 9 were loaded by this call
    // A stopped load has its own result, 2, apart from 0 for complete and 1 for a failed table.
    EXPECT_EQ(store->LoadConfiguration(StopAtCall, &probe), 2);
    // After the answer to stop, the function is not asked again.
    EXPECT_EQ(probe.calls, 10);
    for (int32_t i = 0; i < CachedListCount(); i++) EXPECT_EQ(CachedListRowCount(store, i), 0) << i;

    // A stop test that never stops is asked before each table, never after the last.
    StopProbe never;
    EXPECT_EQ(store->LoadConfiguration(StopAtCall, &never), 0);
    // One question for each of the 27 tables.
    EXPECT_EQ(never.calls, 27);
    // The cache that the stopped load emptied is full again, so a stop leaves nothing behind that
    // hinders the next load.
    EXPECT_EQ(store->statusList.count, 10);
}

TEST(ConfigCacheNoDatabase, StoreWithoutUsableConnectionFailsEveryTable)
{
    struct Case {
        const char* what;
        int32_t backEnd;
        bool dropConnection;
    };
    // The first case opens a store normally and then takes its connection away; the second opens
    // one with a type the label calls unsupported and keeps whatever Open left.
    for (const Case& c : {Case{"no connection", 1, true}, Case{"unsupported type", 7, false}}) {
        SupportStore store;
        store.Open(c.backEnd);
        if (c.dropConnection) {
            store.connection->Shutdown();
            delete store.connection;
            // Cleared after the delete, so that the store sees a missing connection and not a
            // dangling pointer.
            store.connection = nullptr;
        }
        EXPECT_EQ(store.LoadConfiguration(), 1) << c.what;
        for (int32_t i = 0; i < CachedListCount(); i++) EXPECT_EQ(CachedListRowCount(&store, i), 0) << c.what;
        // A nonzero start value shows that a failed read also sets the flags to 0, rather than
        // leaving what the caller had.
        int32_t flags = 5;
        EXPECT_EQ(store.ReadSolverById(3, &flags), -1) << c.what;
        EXPECT_EQ(flags, 0);
        // Runs in the first case on a store whose connection is already null.
        store.Close();
    }
}

TYPED_TEST(ConfigCache, LookupsFindTheFirstRowWithTheFullKey)
{
    auto& db = this->Db();
    SupportStore* store = db.Store();
    // Two agents whose sids share the low 32 bits; two statuses with one code.
    ASSERT_TRUE(db.Exec(
        "INSERT INTO helvn_s_solver (sid, adddate, isnotactive, firstname, lastname, sdesc, loginemail, "
        "password, displayorder, sflags, authsource) VALUES "
        "(4294967301, 0, 0, 'High', '', '', 'h@x', '', 1, 0, 0), (5, 0, 1, 'Low', '', '', 'l@x', '', 2, 0, 0)"));
    // The row named First is inserted second but has the lower displayorder, -3 against -2. The
    // lookup by code must follow the list's order, not the order of insertion.
    ASSERT_TRUE(db.Exec("INSERT INTO helvn_s_status (adddate, isnotactive, displayorder, name, code, colorcode) VALUES "
                        "(0, 0, -2, 'Second', 777, ''), (0, 0, -3, 'First', 777, '')"));
    ASSERT_EQ(store->LoadConfiguration(), 0);

    ASSERT_NE(FindCachedAgent(store, 5), nullptr);
    // The other agent's sid is 4294967301, which is 2 to the power of 32 plus 5, and it stands
    // earlier in the list. A comparison of the low 32 bits would return High here.
    EXPECT_EQ(Text(FindCachedAgent(store, 5)->firstname), "Low");  // inactive rows are found too
    EXPECT_EQ(Text(FindCachedAgent(store, 4294967301ull)->firstname), "High");
    // This is twice 2 to the power of 32 plus 5: it shares its low half with both agents and
    // belongs to neither.
    EXPECT_EQ(FindCachedAgent(store, 8589934597ull), nullptr);

    uint32_t first = store->FindStatusIdByCode(777);
    // 0 stands for "no such code", so it must be ruled out before the id is used to find the row.
    ASSERT_NE(first, 0u);
    EXPECT_EQ(Text(store->FindStatusById(first)->name), "First");
    EXPECT_EQ(store->FindStatusIdByCode(123456), 0u);
    EXPECT_EQ(store->FindStatusById(999999), nullptr);

    // Taking the last row makes the search pass over all those before it.
    uint32_t priority = store->priorityList.last->priorityid;
    EXPECT_EQ(store->FindPriorityById(priority), store->priorityList.last);
    EXPECT_EQ(store->FindPriorityById(999999), nullptr);
    uint32_t dept = store->deptList.first->deptid;
    // The lookup returns the cached row itself and not a copy. A later load replaces the lists, so
    // such a pointer should not be held across one.
    EXPECT_EQ(FindCachedDepartment(store, dept), store->deptList.first);
    EXPECT_EQ(FindCachedDepartment(store, dept + 100), nullptr);
    uint32_t lot = store->slaLotList.first->slalotid;
    EXPECT_EQ(FindCachedSlaLot(store, lot), store->slaLotList.first);
    EXPECT_EQ(FindCachedSlaLot(store, lot + 100), nullptr);
}

TYPED_TEST(ConfigCache, CopyCachedRowsByOwnerCopiesOnlyThatAgentsRowsAndDropsOldOnes)
{
    auto& db = this->Db();
    SupportStore* store = db.Store();
    // Agent 7 is the owner in the first and third rows and the supervised one in the second, so a
    // match on the wrong column would bring in the second row as well.
    ASSERT_TRUE(
        db.Exec("INSERT INTO helvn_s_supervision (adddate, isnotactive, displayorder, deptid, sid, supervisedsid, "
                "canassign, viewmetrics, svperms) VALUES "
                "(11, 0, 1, 2, 7, 8, 1, 0, 3), (12, 1, 2, 2, 9, 7, 0, 1, 4), (13, 0, 3, 4, 7, 10, 0, 1, 5)"));
    ASSERT_EQ(store->LoadConfiguration(), 0);

    SupervisionRowList out;
    // The list passed in need not be empty: this row must be gone after the call, which leaves a
    // count of 2 and not 3.
    AppendSupervisionRow(&out)->sid = 99;  // left over from an earlier call
    CopyCachedRowsByOwner(store, &out, 7);
    ASSERT_EQ(out.count, 2);
    EXPECT_EQ(out.first->supervisedsid, 8u);
    EXPECT_EQ(out.first->svperms, 3u);
    EXPECT_EQ(out.first->canassign, 1);
    // The third row was the second match, so the copies keep the order of the cached list.
    EXPECT_EQ(out.last->supervisedsid, 10u);
    EXPECT_EQ(out.last->deptid, 4u);
    EXPECT_EQ(out.last->adddate, 13);
    EXPECT_NE(out.first, store->supervisionList.first);  // copies, not the cached rows

    // Agent 8 appears as supervised but owns no row. The two copies from the call before must be
    // dropped even though nothing replaces them.
    CopyCachedRowsByOwner(store, &out, 8);  // supervises nobody
    EXPECT_EQ(out.count, 0);
    EXPECT_EQ(out.first, nullptr);
    // The copies belong to the caller, who has to free them apart from the store's own list.
    FreeSupervisionRowList(&out);
}

TYPED_TEST(ConfigCache, ReadSolverByIdTellsFoundMissingAndFailed)
{
    auto& db = this->Db();
    SupportStore* store = db.Store();
    ASSERT_TRUE(
        db.Exec("INSERT INTO helvn_s_solver (sid, adddate, isnotactive, firstname, lastname, sdesc, loginemail, "
                "password, displayorder, sflags, authsource) VALUES (42, 0, 0, 'A', '', '', 'a@x', '', 1, 0, 0)"));
    ASSERT_EQ(store->LoadConfiguration(), 0);
    // The flags are read from the database, not from the cache.
    ASSERT_TRUE(db.Exec("UPDATE helvn_s_solver SET sflags = 6 WHERE sid = 42"));
    struct Case {
        uint64_t sid;
        // 1 means found, 0 means no such row and -1 means the read itself failed, as after the
        // table is dropped below.
        int32_t result;
        int32_t flags;
    };
    for (const Case& c : {Case{42, 1, 6}, Case{43, 0, 0}, Case{0, 0, 0}}) {
        // Starts at a value that none of the cases expects, so the 0 for a missing agent must have
        // been written by the call.
        int32_t flags = -1;
        EXPECT_EQ(store->ReadSolverById(c.sid, &flags), c.result) << c.sid;
        EXPECT_EQ(flags, c.flags) << c.sid;
    }
    // Agent 42 exists, yet without a place for the flags the answer is 0, the same as for a
    // missing row.
    EXPECT_EQ(store->ReadSolverById(42, nullptr), 0);
    ASSERT_TRUE(db.Exec("DROP TABLE helvn_s_solver"));
    int32_t flags = -1;
    // The cache still holds agent 42 at this point, so the -1 also shows that the call does not
    // fall back on it.
    EXPECT_EQ(store->ReadSolverById(42, &flags), -1);
    EXPECT_EQ(flags, 0);
}

TYPED_TEST(ConfigCache, BrandingAndDirectoryReadsTakeTheLowestRowAndLeaveTheCallersRowWhenNone)
{
    auto& db = this->Db();
    SupportStore* store = db.Store();
    ASSERT_EQ(store->LoadConfiguration(), 0);
    // Changes made after the load are seen: these reads never use the cache.
    ASSERT_TRUE(db.Exec("UPDATE helvn_s_branding SET orgname = 'Acme'"));
    // Adds a second, enabled row with an id 10 higher and nearly all its texts empty. Reading it
    // instead of the lowest row would give "Later" and an empty theme.
    ASSERT_TRUE(
        db.Exec("INSERT INTO helvn_s_branding (brandingid, adddate, isenabled, orgname, tagline, footertext, "
                "contactline, svtheme, agentprimary, agentnav, logofiletype, logodata, themeprimary, themeaccent, "
                "themebg, themeband, customheadhtml, customheaderhtml, customfooterhtml, custompagemode, "
                "custompagehtml, showbreadcrumb, showchat) SELECT brandingid + 10, 0, 1, 'Later', '', '', '', '', "
                "'', '', '', '', '', '', '', '', '', '', '', 0, '', 0, 0 FROM helvn_s_branding"));
    ASSERT_TRUE(db.Exec("UPDATE helvn_s_authconf SET ldaphost = 'ldap.example', ldapport = 636, upnsuffix = '@ex'"));

    BrandingRow branding = {};
    EXPECT_EQ(store->ReadBranding(&branding), 1);
    EXPECT_EQ(Text(branding.orgname), "Acme");
    // The seed's theme, which the update did not touch, so the other columns come from the same
    // row as the name.
    EXPECT_EQ(Text(branding.svtheme), "theme-mist");
    // The strings read into the row belong to the caller and have to be released after use.
    FreeBrandingRowStrings(&branding);

    AuthConfRow auth = {};
    EXPECT_EQ(store->ReadAuthConf(&auth), 1);
    EXPECT_EQ(Text(auth.ldaphost), "ldap.example");
    EXPECT_EQ(auth.ldapport, 636);
    // The update above does not set this column, so the value is the seeded one.
    EXPECT_EQ(auth.usessl, 1);
    EXPECT_EQ(Text(auth.upnsuffix), "@ex");
    FreeAuthConfRowStrings(&auth);

    // No row, or a table that cannot be read: 0 and the caller's row as it was.
    ASSERT_TRUE(db.Exec("DELETE FROM helvn_s_branding"));
    ASSERT_TRUE(db.Exec("DROP TABLE helvn_s_authconf"));
    BrandingRow kept = {};
    // The caller's row is filled before the call, as defaults would be; a read that cleared it
    // before looking for a row would lose them.
    AssignCStringToBuffer(&kept.orgname, "Mine");
    kept.showchat = 9;
    EXPECT_EQ(store->ReadBranding(&kept), 0);
    EXPECT_EQ(Text(kept.orgname), "Mine");
    EXPECT_EQ(kept.showchat, 9);
    FreeBrandingRowStrings(&kept);
    AuthConfRow keptAuth = {};
    keptAuth.ldapport = 389;
    EXPECT_EQ(store->ReadAuthConf(&keptAuth), 0);
    EXPECT_EQ(keptAuth.ldapport, 389);
}

TEST(ConfigCacheUtils, TruncateAtUtf8Boundary)
{
    // The limit counts bytes, not characters. The result is 1 when the text was shortened and 0
    // when it was left as it was, and the output can be shorter than the limit because a character
    // is never split.
    struct Case {
        std::string in;
        int32_t limit;
        int32_t result;
        std::string out;
    };
    // The text of an "a" and a four-byte character is 5 bytes long, so a limit of 4 leaves just
    // the "a". A run of continuation bytes with no lead byte has no boundary to go back to and is
    // cut at the limit, and a negative limit acts like 0.
    const std::vector<Case> cases = {
        {"a\xC3\xA9", 2, 1, "a"},                           // would split the two-byte character
        {"a\xC3\xA9", 3, 0, "a\xC3\xA9"},                   // fits
        {"a\xF0\x9F\x98\x80", 4, 1, "a"},                   // four-byte character cut after 3 of its bytes
        {"a\xF0\x9F\x98\x80x", 5, 1, "a\xF0\x9F\x98\x80"},  // cut right after a whole character
        {"ab\x80\x80\x80\x80", 5, 1, "ab\x80\x80\x80"},     // not UTF-8: exactly the limit
        {"abc", 0, 1, ""},
        {"abc", -4, 1, ""},
        {"", 3, 0, ""},
        {"\xC3\xA9", 1, 1, ""},  // the only character does not fit
    };
    for (const Case& c : cases) {
        TextBuffer t = {};
        // The size is passed along because the text is bytes with a length, not a C string.
        t.Assign(c.in.data(), static_cast<int32_t>(c.in.size()));
        EXPECT_EQ(TruncateTextAtUtf8Boundary(&t, c.limit), c.result) << c.limit;
        EXPECT_EQ(Text(t), c.out) << c.limit;
        t.Release();
    }
}

TEST(ConfigCacheUtils, LowerCaseCopyFoldsOnlyAsciiCapitals)
{
    struct Case {
        std::string in;
        std::string out;
    };
    // The text with a zero in the middle is built with an explicit length; the literal alone would
    // end at the zero, and the test would not show that the copy goes on past it.
    const std::vector<Case> cases = {
        {"Ab-\xC3\x89", "ab-\xC3\x89"},  // the accented capital is not folded
        {"MAIL@Example.COM", "mail@example.com"},
        {std::string("A\0Z", 3), std::string("a\0z", 3)},
        {"@[`{", "@[`{"},  // neighbours of the capital range stay
        {"", ""},
    };
    for (const Case& c : cases) {
        TextBuffer src = {}, dst = {};
        src.Assign(c.in.data(), static_cast<int32_t>(c.in.size()));
        // The target starts with old text and the failure flag set. The copy must replace the text
        // and clear the flag, also when the source is empty.
        dst.Assign("old", 3);
        dst.flags |= TextBuffer::kFailed;
        CopyTextLowerAscii(&dst, &src);
        EXPECT_FALSE(dst.Failed());
        EXPECT_EQ(Text(dst), c.out);
        src.Release();
        dst.Release();
    }
    int64_t before = static_cast<int64_t>(time(nullptr));
    int64_t now = CurrentUnixTime();
    // The reference is taken first, so the tested time cannot be lower unless the clock is set
    // back. The two seconds above it leave room for a slow run.
    EXPECT_GE(now, before);
    EXPECT_LE(now, before + 2);
}

}  // namespace
