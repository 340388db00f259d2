// The permission tests over a store's cached lists, as one table of cases:
// unrestricted agents, tickets without a department, view-only-assigned rows,
// department 0, predefined-reply sharing and the first of two rows.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "agent/hv_agent_permissions.h"
#include "db/hv_support_store.h"

namespace {

// Fills a store's permission, department and agent lists by hand, with no database behind them,
// and asks the permission functions about them. Grant, Dept and Agent append rows, Ticket makes a
// loose row, and both tests compare the answers with a table of expected ones. Rows stay in call
// order, which matters because the first row for an agent and department decides its view and
// assign rights. The Rights values are given by position at the Grant calls, so reordering the
// fields would silently change what those calls grant.
struct Rights {
    int view = 0, onlyAssigned = 0, assign = 0, publish = 0, kb = 0, active = 1;
};

class AgentPermissions : public ::testing::Test {
protected:
    // The active flag is stored inverted, as isnotactive. Nothing is merged: a second call for the
    // same agent and department adds a second row behind the first.
    void Grant(uint64_t sid, uint32_t dept, Rights r)
    {
        PermissionsRowNode* p = AppendPermissionsRow(&store.permissionsList);
        p->sid = sid;
        p->deptid = dept;
        p->isnotactive = r.active ? 0 : 1;
        p->allowview = r.view;
        p->viewonlyassigned = r.onlyAssigned;
        p->allowassign = r.assign;
        p->publishpredef = r.publish;
        p->editkb = r.kb;
    }
    void Dept(uint32_t id, bool active)
    {
        DeptRowNode* d = AppendDeptRow(&store.deptList);
        d->deptid = id;
        d->isnotactive = active ? 0 : 1;
    }
    void Agent(uint64_t sid, bool active)
    {
        SolverRowNode* a = AppendSolverRow(&store.solverList);
        a->sid = sid;
        a->isnotactive = active ? 0 : 1;
    }
    // Zeroing the row first leaves the fields that the cases do not name at 0. The assigned agent
    // goes into sid, where 0 stands for nobody.
    QueryRow Ticket(uint32_t dept, uint64_t assigned, uint64_t qid = 1)
    {
        QueryRow t;
        memset(&t, 0, sizeof t);
        t.qid = qid;
        t.deptid = dept;
        t.sid = assigned;
        return t;
    }
    void TearDown() override { store.ClearLists(); }
    SupportStore store;
};

TEST_F(AgentPermissions, EdgeCases)
{
    // Departments 1, 2 active, 3 inactive. Agents: 5 only inactive rows; 6 view
    // of 1 only assigned, nothing on 2; 7 no rows at all; 8 two rows on 1; 9
    // publishes in 1 and 2; 10 publishes in 1 only.
    Dept(1, true);
    Dept(2, true);
    Dept(3, false);
    Agent(0, true);
    Agent(7, true);
    Agent(11, false);
    // The sixth value makes this row inactive, so agent 5 has a row but no active one. The cases
    // expect it to view and assign like an unrestricted agent, yet not to get the editor.
    Grant(5, 1, {0, 0, 0, 0, 0, 0});
    Grant(6, 1, {1, 1, 0, 0, 0, 1});
    Grant(6, 2, {0, 0, 1, 0, 0, 1});
    Grant(8, 1, {0, 0, 0, 0, 0, 1});
    // This later row grants what the row before it refuses. View and assign must still answer 0 in
    // department 1, but the editor check answers 1, so that check looks beyond the first row.
    Grant(8, 1, {1, 0, 1, 1, 1, 1});
    Grant(9, 1, {1, 0, 0, 1, 0, 1});
    // Rows for departments 1 and 2 are enough for agent 9 to publish to all, because department 3
    // is inactive and does not count.
    Grant(9, 2, {1, 0, 0, 1, 0, 1});
    Grant(10, 1, {1, 0, 0, 1, 0, 1});
    QueryRow noDeptFree = Ticket(0, 0), noDeptTo7 = Ticket(0, 7), dept1Free = Ticket(1, 0), dept1To6 = Ticket(1, 6);
    struct Case {
        const char* what;
        std::function<int()> test;
        int expected;
    } cases[] = {
        {"only inactive rows: unrestricted", [&] { return CanViewDept(&store, 2, 5); }, 1},
        {"only inactive rows: may assign", [&] { return AllowAssign(&store, 1, 5); }, 1},
        {"only inactive rows: no editor", [&] { return CanUseKbEditor(&store, 5); }, 0},
        {"no rows: sees a department's ticket", [&] { return CanViewTicket(&store, &dept1Free, 7); }, 1},
        {"no department, unassigned: hidden from all", [&] { return CanViewTicket(&store, &noDeptFree, 7); }, 0},
        {"no department, assigned to 7: 7 sees it", [&] { return CanViewTicket(&store, &noDeptTo7, 7); }, 1},
        {"no department, assigned to 7: 5 does not", [&] { return CanViewTicket(&store, &noDeptTo7, 5); }, 0},
        {"only-assigned row: unassigned hidden", [&] { return CanViewTicket(&store, &dept1Free, 6); }, 0},
        {"only-assigned row: own ticket shown", [&] { return CanViewTicket(&store, &dept1To6, 6); }, 1},
        {"no view row: department hidden", [&] { return CanViewDept(&store, 2, 6); }, 0},
        {"assign without view rights", [&] { return AllowAssign(&store, 2, 6); }, 1},
        {"department 0: assign always", [&] { return AllowAssign(&store, 0, 6); }, 1},
        {"no row for the department: refused", [&] { return AllowMerge(&store, 3, 6); }, 0},
        {"first of two rows decides", [&] { return CanViewDept(&store, 1, 8); }, 0},
        {"first of two rows decides (assign)", [&] { return AllowAssign(&store, 1, 8); }, 0},
        {"publish to all: every active department", [&] { return AllowPublishPredefined(&store, 0, 9); }, 1},
        {"publish to all: one missing", [&] { return AllowPublishPredefined(&store, 0, 10); }, 0},
        {"publish to one", [&] { return AllowPublishPredefined(&store, 1, 10); }, 1},
        {"share with an inactive department", [&] { return CanShareReplyWithDept(&store, 7, 3); }, 0},
        {"share with an unknown department", [&] { return CanShareReplyWithDept(&store, 7, 99); }, 0},
        {"share with an active department", [&] { return CanShareReplyWithDept(&store, 9, 2); }, 1},
        {"editor with a kb right", [&] { return CanUseKbEditor(&store, 8); }, 1},
        {"active agent 0 never", [&] { return IsActiveAgent(&store, 0); }, 0},
        {"active agent", [&] { return IsActiveAgent(&store, 7); }, 1},
        {"inactive agent", [&] { return IsActiveAgent(&store, 11); }, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(c.expected, c.test()) << c.what;

    // No active department at all: sharing with every department is refused.
    SupportStore empty;
    // Agent 9 gets a row here because an agent without active rows would count as unrestricted in
    // the checks above.
    PermissionsRowNode* p = AppendPermissionsRow(&empty.permissionsList);
    p->sid = 9;
    p->deptid = 1;
    EXPECT_EQ(0, AllowPublishPredefined(&empty, 0, 9));
    // TearDown clears only the fixture's store, so this local one has to be cleared by hand.
    empty.ClearLists();
}

TEST_F(AgentPermissions, TicketEventsFollowTheirOwnDepartmentAndTicket)
{
    Grant(6, 1, {1, 1, 0, 0, 0, 1});
    Grant(6, 2, {1, 0, 0, 0, 0, 1});
    QueryRowList tickets;
    InitRowList(&tickets);
    QueryRowNode* mine = AppendQueryRow(&tickets);
    mine->qid = 10;
    mine->sid = 6;
    QueryRowNode* other = AppendQueryRow(&tickets);
    other->qid = 11;
    other->sid = 4;
    QueryEventRow event;
    memset(&event, 0, sizeof event);
    // Agent 6 may see only its own tickets in department 1, so 10 passes, 11 belongs to agent 4,
    // and 12 is not in the list. Department 2 shows 11 whoever owns it. Department 3 has no row
    // and refuses even ticket 10, while department 0 goes by assignment alone.
    struct {
        uint32_t dept;
        uint64_t qid;
        int expected;
    } cases[] = {{1, 10, 1}, {1, 11, 0}, {1, 12, 0}, {2, 11, 1}, {3, 10, 0}, {0, 10, 1}, {0, 11, 0}};
    for (const auto& c : cases) {
        event.deptid = c.dept;
        event.qid = c.qid;
        EXPECT_EQ(c.expected, CanViewTicketEvent(&store, &event, 6, &tickets)) << c.dept << "/" << c.qid;
    }
    FreeQueryRowList(&tickets);
}

}  // namespace
