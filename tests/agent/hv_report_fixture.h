// Header-only rows for report tests and the report benchmark: SQL texts that
// put tickets, events, SLA states, agents, permissions, supervision rows and
// articles into a support database whose schema exists.
#pragma once

#include <stdint.h>

#include <string>

namespace hvtest {

// Builds INSERT statements as text, which a caller such as the mail screening fixture's Seed then
// runs. Each builder takes the columns that tests vary as arguments and writes fixed values for
// the rest. Text arguments go through Quote and numbers through std::to_string. No builder checks
// that a ticket, agent or department it names exists, so the caller must choose ids that fit
// together. TicketSeed gathers a ticket's values with defaults, leaving qid and adddate for the
// caller to set.
struct TicketSeed {
    uint64_t qid;
    int64_t adddate;
    uint32_t deptid = 1;
    uint32_t priorityid = 2;
    uint32_t statusid = 1;  // 1 open, 6 resolved in the seeded statuses
    uint64_t sid = 0;
    int64_t lastupdated = 0;  // 0: adddate
    uint32_t reopencount = 0;
    int32_t openchtype = 1;  // 2 e-mail
    uint64_t mergedto = 0;
    // Left empty, it becomes a tag made from the qid: ticket 7 gets "T-7".
    std::string qtag = {};
};

// Makes an SQL string literal by doubling each single quote, so O'Brien becomes 'O''Brien'.
// Without it a quote in a name would end the literal early and break the statement.
inline std::string Quote(const std::string& text)
{
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

inline std::string TicketSql(const TicketSeed& t)
{
    std::string tag = t.qtag.empty() ? "T-" + std::to_string(t.qid) : t.qtag;
    // The values follow the column list by position, so a column added to one must be added at the
    // same place in the other. A lastupdated of 0 is replaced by adddate: a ticket added at 5000
    // is also last updated at 5000, and a real 0 cannot be stored this way.
    return "INSERT INTO helvn_s_query (qid, qtag, adddate, aid, subject, deptid, priorityid, statusid, "
           "escalationlevel, slalotid, sid, prevsid, lastupdated, updatertype, updaterid, updaterfirstname, "
           "updaterlastname, updateremail, reopencount, rating, ratingtext, openchtype, openchid, qflags, mergedto) "
           "VALUES (" +
           std::to_string(t.qid) + ", " + Quote(tag) + ", " + std::to_string(t.adddate) + ", 1, 's', " +
           std::to_string(t.deptid) + ", " + std::to_string(t.priorityid) + ", " + std::to_string(t.statusid) +
           ", 0, 0, " + std::to_string(t.sid) + ", 0, " + std::to_string(t.lastupdated ? t.lastupdated : t.adddate) +
           ", 0, 0, '', '', '', " + std::to_string(t.reopencount) + ", 0, '', " + std::to_string(t.openchtype) +
           ", 0, 0, " + std::to_string(t.mergedto) + ");";
}

// code 300 reply, 400 status change (status), 500 assigned, 650 escalation, 280 rated (rating).
inline std::string EventSql(uint64_t qid, int64_t adddate, int32_t code, uint64_t solverid, int32_t status = 0,
                            int32_t rating = 0, uint32_t deptid = 1)
{
    // Status and rating are written whatever the code is, so a caller passes status with 400 and
    // rating with 280 and leaves the others at 0. Only the event row is added: a status change
    // here does not alter statusid in the ticket row, which has to be seeded to agree.
    return "INSERT INTO helvn_s_queryevent (qid, adddate, eventcode, status, priority, escalationlevel, rating, "
           "deptid, solverid, sfirstname, slastname, semail, askerid, afirstname, alastname, aemail) VALUES (" +
           std::to_string(qid) + ", " + std::to_string(adddate) + ", " + std::to_string(code) + ", " +
           std::to_string(status) + ", 0, 0, " + std::to_string(rating) + ", " + std::to_string(deptid) + ", " +
           std::to_string(solverid) + ", '', '', '', 1, '', '', '');";
}

// Sets the due time of the first response and leaves the other SLA columns at 0. Nothing is worked
// out from the due time: even one in the past is stored with firstrespbreach 0.
inline std::string SlaSql(uint64_t qid, int64_t firstrespdue)
{
    return "INSERT INTO helvn_s_slastate (adddate, qid, slalotid, prioweight, firstrespdue, firstrespat, "
           "firstrespbreach, resolvedue, resolvedat, resolvebreach, resolvestart, nextresparmed, nextrespdue, "
           "nextrespbreach, statresparmed, statrespdue, statrespbreach, lastcalc) VALUES (0, " +
           std::to_string(qid) + ", 0, 0, " + std::to_string(firstrespdue) +
           ", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);";
}

inline std::string AgentSql(uint64_t sid, const std::string& first, const std::string& last,
                            const std::string& sdesc = "", int active = 1)
{
    return "INSERT INTO helvn_s_solver (sid, adddate, isnotactive, firstname, lastname, sdesc, loginemail, password, "
           "displayorder, sflags, authsource) VALUES (" +
           std::to_string(sid) + ", 0, " + std::to_string(active ? 0 : 1) + ", " + Quote(first) + ", " + Quote(last) +
           ", " + Quote(sdesc) + ", 'a" + std::to_string(sid) + "@x.org', '', " + std::to_string(sid) + ", 0, 0);";
}

// The department's id doubles as its displayorder, so sorting by that column gives the order of
// the ids.
inline std::string DeptSql(uint32_t deptid, const std::string& name)
{
    return "INSERT INTO helvn_s_dept (deptid, adddate, isnotactive, deptname, deptdesc, displayorder, deptflags) "
           "VALUES (" +
           std::to_string(deptid) + ", 0, 0, " + Quote(name) + ", '', " + std::to_string(deptid) + ", 0);";
}

// Grants every action from allowassign to publishpredef; only allowview and viewonlyassigned are
// the caller's choice. To test a missing right, run an UPDATE after this row, as the mail
// screening fixture does for dodelete.
inline std::string PermissionSql(uint64_t sid, uint32_t deptid, int allowview, int viewonlyassigned)
{
    return "INSERT INTO helvn_s_permissions (adddate, isnotactive, displayorder, sid, deptid, allowview, "
           "viewonlyfrom, viewonlyto, viewonlyorg, viewonlycf, viewonlyorgname, viewonlycfname, viewonlycfvalue, "
           "viewonlyassigned, allowassign, allowreply, allownote, changepriority, allowescalation, changestatus, "
           "changedept, changesla, dolink, dosplit, domerge, domove, dodelete, addkb, editkb, publishkb, deletekb, "
           "publishpredef, miscperms) VALUES (0, 0, 1, " +
           std::to_string(sid) + ", " + std::to_string(deptid) + ", " + std::to_string(allowview) +
           ", 0, 0, 0, 0, '', '', '', " + std::to_string(viewonlyassigned) +
           ", 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0);";
}

// The supervisor comes first and the supervised agent second. Both are plain numbers, so swapping
// them compiles and reverses the relation. A row names one department, and canassign is 1 in each.
inline std::string SupervisionSql(uint64_t supervisor, uint64_t supervised, uint32_t deptid, int viewmetrics = 1)
{
    return "INSERT INTO helvn_s_supervision (adddate, isnotactive, displayorder, deptid, sid, supervisedsid, "
           "canassign, viewmetrics, svperms) VALUES (0, 0, 1, " +
           std::to_string(deptid) + ", " + std::to_string(supervisor) + ", " + std::to_string(supervised) + ", 1, " +
           std::to_string(viewmetrics) + ", 0);";
}

// The statement sets no article id, so a caller that needs one must read it back. Both dates
// default to the fixed value 1000, not to the present, which keeps results repeatable; a report
// over a date range needs them passed explicitly. Hidden comes before draft in the arguments, and
// both are plain ints.
inline std::string ArticleSql(uint64_t authorid, const std::string& title, uint32_t views, int64_t adddate = 1000,
                              int64_t lastupdated = 1000, int hidden = 0, int draft = 0)
{
    return "INSERT INTO helvn_s_kbarticle (adddate, lastupdated, kbcatid, authorid, title, summary, tags, content, "
           "isinternal, isfeatured, ishidden, viewcount, helpfulcount, isdraft, needsupdate) VALUES (" +
           std::to_string(adddate) + ", " + std::to_string(lastupdated) + ", 1, " + std::to_string(authorid) + ", " +
           Quote(title) + ", '', '', '', 0, 0, " + std::to_string(hidden) + ", " + std::to_string(views) + ", 0, " +
           std::to_string(draft) + ", 0);";
}

}  // namespace hvtest
