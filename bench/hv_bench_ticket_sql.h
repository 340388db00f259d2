// hv_bench_ticket_sql.h - the statements a new ticket takes when the benchmarks
// write it directly through a client library (SQLite, the MariaDB C API), as
// the yardstick of the store's own creation path: requester lookup and rows,
// ticket, number, first message and event.
#pragma once

namespace hvbench {
namespace ticketsql {

inline constexpr char kAskerSelect[] =
    "SELECT aid, adddate, isnotactive, firstname, lastname, adesc, loginemail, displayorder, "
    "aflags FROM helvn_s_asker WHERE loginemail = ? ORDER BY aid ASC";
inline constexpr char kAskerInsert[] =
    "INSERT INTO helvn_s_asker (adddate, isnotactive, firstname, lastname, adesc, loginemail, "
    "displayorder, aflags) VALUES (?, 0, ?, ?, '', ?, 0, 0)";
inline constexpr char kEmailInsert[] =
    "INSERT INTO helvn_s_asker_email (aid, adddate, isnotactive, displayorder, isdefault, "
    "emaildesc, emailaddr) VALUES (?, ?, 0, 0, 1, '', ?)";
inline constexpr char kTicketInsert[] =
    "INSERT INTO helvn_s_query (qtag, adddate, aid, subject, deptid, priorityid, statusid, escalationlevel, slalotid, "
    "sid, prevsid, lastupdated, updatertype, updaterid, updaterfirstname, updaterlastname, updateremail, reopencount, "
    "rating, ratingtext, openchtype, openchid, qflags, mergedto) VALUES ('', ?, ?, ?, 3, 2, 1, 0, 0, 0, 0, ?, 1, ?, "
    "'Ann', 'Lee', ?, 0, 0, '', 1, 0, 0, 0)";
inline constexpr char kTagUpdate[] = "UPDATE helvn_s_query SET qtag = ? WHERE qid = ?";
inline constexpr char kMessageInsert[] =
    "INSERT INTO helvn_s_message (qid, adddate, msgtype, authorid, firstname, lastname, email, chtype, chid, langid, "
    "subject, format, content, textcontent, attachcount, overflowmid) VALUES (?, ?, 100, ?, 'Ann', 'Lee', ?, 1, 0, 0, "
    "?, 1, ?, ?, 0, 0)";
inline constexpr char kEventInsert[] =
    "INSERT INTO helvn_s_queryevent (qid, adddate, eventcode, status, priority, escalationlevel, rating, deptid, "
    "solverid, sfirstname, slastname, semail, askerid, afirstname, alastname, aemail) VALUES (?, ?, 100, 1, 2, 0, 0, "
    "3, 0, '', '', '', ?, 'Ann', 'Lee', ?)";
inline constexpr char kSubject[] = "Printer prints blank pages";

}  // namespace ticketsql
}  // namespace hvbench
