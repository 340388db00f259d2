// The ticket event pipeline on SQLite files and MariaDB: the event row, the
// exact AUDIT ticket line, the webhook deliveries with their byte-exact body,
// agent notifications, and what each failure leaves behind.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "db/hv_support_store.h"
#include "db/mysql/hv_mysql_backend.h"
#include "store/hv_store_statements.h"
#include "store/hv_ticket_event_codes.h"
#include "store/hv_ticket_events.h"
#include "store/hv_webhook_payload.h"
#include "tests/support/hv_fault_store_test.h"
#include "tests/support/hv_mariadb_server.h"

namespace {

using hvtest::FaultAction;
using hvtest::FaultKind;
using hvtest::FaultRule;

// Passed in as the event's time and expected back unchanged in adddate, in a delivery's and a
// notification's nextattempt and in the body's "timestamp". The golden body spells the number out,
// so changing it here means changing it there too.
const int64_t kEventTime = 1773617400;
const char kTag[] = "TPY-H0V95-260315";
// Serves both to aim a fault at the event insert and to count how often that insert was tried. It
// must match the start of the store's own statement: with a stale prefix the faults would not fire
// and the counts would read 0.
const char kEventInsert[] = "INSERT INTO helvn_s_queryevent";

// The rule hits statements of the given kind that begin with the prefix, by default once, so a
// repeat of the same statement gets through. The code matters for FaultAction::DriverCode; the
// callback is left unset, and the killed-connection test fills it in itself.
FaultRule Rule(FaultKind kind, const std::string& prefix, FaultAction action, int times = 1, int32_t code = 0)
{
    FaultRule r;
    r.kind = kind;
    r.sqlPrefix = prefix;
    r.action = action;
    r.times = times;
    r.driverCode = code;
    return r;
}

// The seven bits 1, 2, 4, 8, 16, 32 and 64 add up to 127, the mask the fixture gives a webhook
// that wants every event. A code with bit 0 matches no mask and shares the name "ticket.event"
// with unknown codes such as 999. The four breach codes keep separate names but share bit 64, so a
// webhook takes all of them or none.
TEST(TicketEventCodes, OneTableDrivesNamesBitsAndBreaches)
{
    struct Case {
        int32_t code;
        const char* name;
        uint32_t bit;
        int32_t breach;
    } cases[] = {
        {100, "ticket.created", 1, 0},
        {200, "ticket.asker_reply", 4, 0},
        {250, "ticket.event", 0, 0},
        {280, "ticket.rated", 32, 0},
        {300, "ticket.agent_reply", 2, 0},
        {350, "ticket.event", 0, 0},
        {400, "ticket.status_changed", 8, 0},
        {500, "ticket.assigned", 16, 0},
        {600, "ticket.event", 0, 0},
        {650, "ticket.event", 0, 0},
        {700, "ticket.event", 0, 0},
        {710, "ticket.event", 0, 0},
        {720, "ticket.event", 0, 0},
        {730, "ticket.event", 0, 0},
        {740, "ticket.event", 0, 0},
        {800, "ticket.sla_breach_first_response", 64, 1},
        {810, "ticket.sla_breach_next_response", 64, 1},
        {820, "ticket.sla_breach_update", 64, 1},
        {850, "ticket.sla_breach_resolution", 64, 1},
        {999, "ticket.event", 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(c.name, TicketEventName(c.code)) << c.code;
        EXPECT_EQ(c.bit, WebhookEventBitOf(c.code)) << c.code;
        EXPECT_EQ(c.breach, IsSlaBreachEvent(c.code)) << c.code;
    }
    EXPECT_STREQ("ticket event", TicketEventAuditWords(999));
}

// Runs each typed test once per back end in StoreBackends. SetUp stores one requester and four
// webhooks that differ in activity, mask and department; the tests then record events on the
// ticket built by Ticket() and compare rows and log lines. Members of the base need this-> because
// the base class depends on B.
template <class B> class TicketEvents : public hvtest::FaultStoreTest<B> {
protected:
    void SetUp() override
    {
        hvtest::FaultStoreTest<B>::SetUp();
        // A skip or fatal failure inside the base SetUp returns from that function alone, so it
        // has to be checked here; otherwise the inserts below would run without a working store.
        if (this->IsSkipped() || this->HasFatalFailure()) return;
        ASSERT_TRUE(this->Db().Exec(
            "INSERT INTO helvn_s_asker (adddate, isnotactive, firstname, lastname, adesc, loginemail, displayorder, "
            "aflags) VALUES (1, 0, 'Ann', 'Lee', '', 'ann@x.org', 0, 0)"));
        // The id is read back because the back end assigns it. Ticket() puts it on the ticket, and
        // it is the ticket's one link to Ann Lee's name and address.
        aid_ = std::stoull(this->Db().Value("SELECT MAX(aid) FROM helvn_s_asker"));
        // all: every event, any department; status: mask 8; dept7: every event of
        // department 7; off: inactive.
        AddWebhook("all", 0, 127, 0);
        AddWebhook("status", 0, 8, 0);
        AddWebhook("dept7", 0, 127, 7);
        AddWebhook("off", 1, 127, 0);
        // Drops the statement counts and log lines that setup itself produced, so that a test
        // starts from zero.
        this->Faults().Clear();
        this->ClearLines();
    }
    void TearDown() override
    {
        // Runs even when SetUp left early or the test built no ticket; ticket_ starts out zeroed,
        // so there is a valid empty row to release.
        FreeQueryRowStrings(&ticket_);
        hvtest::FaultStoreTest<B>::TearDown();
    }

    // The name goes into the SQL text as it stands, so it must hold no quote. An ASSERT here ends
    // this helper alone, not the SetUp that called it.
    void AddWebhook(const std::string& name, int inactive, int mask, int dept)
    {
        ASSERT_TRUE(this->Db().Exec("INSERT INTO helvn_s_webhook (adddate, isnotactive, name, url, secret, eventmask, "
                                    "deptid) VALUES (1, " +
                                    std::to_string(inactive) + ", '" + name + "', 'https://h.example/', 's', " +
                                    std::to_string(mask) + ", " + std::to_string(dept) + ")"));
        // The key is the id as the database prints it, the same text that Deliveries() gets from
        // its query, so no number conversion is needed on either side.
        hooks_[this->Db().Value("SELECT MAX(whid) FROM helvn_s_webhook")] = name;
    }

    // Ticket 42 of Ann Lee, "Printer", opened by web form, status 1, priority 2, department 3.
    QueryRow* Ticket()
    {
        // The strings are released before the row is cleared, since Ticket() is called many times
        // in one test. Every call resets and returns the same row, so changes made through an
        // earlier pointer are lost, and that pointer now shows the fresh ticket.
        FreeQueryRowStrings(&ticket_);
        ClearQueryRow(&ticket_);
        ticket_.qid = 42;
        AssignCStringToBuffer(&ticket_.qtag, kTag);
        ticket_.aid = aid_;
        AssignCStringToBuffer(&ticket_.subject, "Printer");
        ticket_.statusid = 1;
        ticket_.priorityid = 2;
        ticket_.deptid = 3;
        ticket_.openchtype = 1;
        return &ticket_;
    }

    // Names of the webhooks that got a delivery, in delivery order.
    std::vector<std::string> Deliveries()
    {
        std::vector<std::string> names;
        // An id that SetUp did not register yields an empty name from the map, which shows up as a
        // mismatch in the compared list.
        for (auto& row : this->Db().Query("SELECT whid FROM helvn_s_webhookdelivery ORDER BY wdid"))
            names.push_back(hooks_[row[0]]);
        return names;
    }
    // This prefix also matches failure lines such as "AUDIT ticket event 100 for ticket 42 ...".
    // Comparing the result with a single expected line therefore also proves that no failure was
    // logged.
    std::vector<std::string> AuditTicketLines() { return this->LinesStarting("AUDIT ticket "); }

    uint64_t aid_ = 0;
    QueryRow ticket_ = {};
    std::map<std::string, std::string> hooks_;
};
TYPED_TEST_SUITE(TicketEvents, hvtest::StoreBackends, hvtest::StoreBackendNames);

// Holds the tag and qid that Ticket() sets; the two must change together.
const char kPrefix[] = "AUDIT ticket TPY-H0V95-260315 (qid 42) - ";

TYPED_TEST(TicketEvents, RowsLinesDeliveriesAndNotifications)
{
    // The three agent numbers are kept apart on purpose: sid is whom the ticket belongs to,
    // agentId is what the event row stores as solverid, and acting is who did it. An assignment to
    // 6 by 5 has agentId 6 and acting 5, while an unassignment has agentId 0 and still names the
    // acting agent as actor.
    struct Case {
        const char* name;
        int32_t code;
        uint32_t deptid, statusid, rating;
        uint64_t sid;      // the ticket's agent
        uint64_t agentId;  // the event's agent
        bool agentTexts;   // "Bo", "Ek", "bo@x.org"
        uint64_t acting;
        std::string line;  // after the prefix
        std::vector<std::string> deliveries;
        uint64_t notified;  // 0 none
        const char* actor;  // the body's actor object
    };
    const std::string printer = "  \"Printer\"";
    const char* requester = R"({"kind":"requester","name":"Ann Lee","email":"ann@x.org"})";
    const char* agent = R"({"kind":"agent","name":"Bo Ek","email":"bo@x.org"})";
    const char* system = R"({"kind":"system","name":"SLA monitor","email":""})";
    // Notifications go to the agent concerned unless that agent acted: assigning to 6 by 5
    // notifies 6, assigning to 5 by 5 notifies nobody. A breach notifies the ticket's agent, here
    // 9, and nobody when there is none. The note, priority, escalation, transfer and unlink cases
    // use department 7, where both "all" and "dept7" would otherwise match, to show that a code
    // without a bit queues nothing. "off" appears in no expected list.
    const Case cases[] = {
        {"created, told from the requester's side",
         100,
         3,
         1,
         0,
         0,
         0,
         false,
         0,
         "ticket created by Ann Lee <ann@x.org>" + printer,
         {"all"},
         0,
         requester},
        {"created in department 7",
         100,
         7,
         1,
         0,
         0,
         0,
         false,
         0,
         "ticket created by Ann Lee <ann@x.org>" + printer,
         {"all", "dept7"},
         0,
         requester},
        {"unassigned",
         500,
         3,
         1,
         0,
         0,
         0,
         true,
         5,
         "assignment changed by Bo Ek <bo@x.org> -> unassigned" + printer,
         {"all"},
         0,
         agent},
        {"assigned to the acting agent",
         500,
         3,
         1,
         0,
         5,
         5,
         true,
         5,
         "assignment changed by Bo Ek <bo@x.org> -> agent sid 5" + printer,
         {"all"},
         0,
         agent},
        {"assigned to another agent",
         500,
         3,
         1,
         0,
         6,
         6,
         true,
         5,
         "assignment changed by Bo Ek <bo@x.org> -> agent sid 6" + printer,
         {"all"},
         6,
         agent},
        {"breach, unassigned",
         810,
         3,
         1,
         0,
         0,
         0,
         false,
         0,
         "SLA violation recorded by the SLA monitor" + printer,
         {"all"},
         0,
         system},
        {"breach, assigned",
         810,
         3,
         1,
         0,
         9,
         0,
         false,
         0,
         "SLA violation recorded by the SLA monitor" + printer,
         {"all"},
         9,
         system},
        {"rated",
         280,
         3,
         1,
         7,
         0,
         0,
         false,
         0,
         "rating submitted by Ann Lee <ann@x.org> -> 7 of 10" + printer,
         {"all"},
         0,
         requester},
        {"status from the cache",
         400,
         3,
         1,
         0,
         0,
         5,
         true,
         5,
         "status changed by Bo Ek <bo@x.org> -> Opened" + printer,
         {"all", "status"},
         0,
         agent},
        {"status not cached",
         400,
         3,
         9999,
         0,
         0,
         0,
         false,
         0,
         "status changed by Ann Lee <ann@x.org> -> status 9999" + printer,
         {"all", "status"},
         0,
         requester},
        {"agent reply without agent texts",
         300,
         3,
         1,
         0,
         0,
         5,
         false,
         5,
         "agent replied by an agent" + printer,
         {"all"},
         0,
         R"({"kind":"agent","name":"","email":""})"},
        {"note", 350, 7, 1, 0, 0, 5, true, 5, "internal note added by Bo Ek <bo@x.org>" + printer, {}, 0, nullptr},
        {"priority",
         600,
         7,
         1,
         0,
         0,
         5,
         true,
         5,
         "priority changed by Bo Ek <bo@x.org> -> Medium" + printer,
         {},
         0,
         nullptr},
        {"escalation",
         650,
         7,
         1,
         0,
         0,
         5,
         true,
         5,
         "escalation changed by Bo Ek <bo@x.org> -> level 0" + printer,
         {},
         0,
         nullptr},
        {"transfer",
         700,
         7,
         1,
         0,
         0,
         5,
         true,
         5,
         "department transferred by Bo Ek <bo@x.org>" + printer,
         {},
         0,
         nullptr},
        {"unlinked",
         740,
         7,
         1,
         0,
         0,
         5,
         true,
         5,
         "removed from a link tag by Bo Ek <bo@x.org>" + printer,
         {},
         0,
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp runs once for the whole test, not once per case, so the tables are emptied here;
        // otherwise rows of earlier cases would be counted again.
        for (const char* table : {"helvn_s_queryevent", "helvn_s_webhookdelivery", "helvn_s_agentnotify"})
            ASSERT_TRUE(this->Db().Exec(TypeParam::EmptyTableSql(table)));
        this->ClearLines();
        QueryRow* t = this->Ticket();
        t->deptid = c.deptid;
        t->statusid = c.statusid;
        t->rating = c.rating;
        t->sid = c.sid;
        // Null, not an empty string, stands for missing agent texts. In the reply case without
        // them the audit line falls back to "an agent" and the body carries empty strings, while
        // the kind stays "agent".
        const char* first = c.agentTexts ? "Bo" : nullptr;
        const char* last = c.agentTexts ? "Ek" : nullptr;
        const char* email = c.agentTexts ? "bo@x.org" : nullptr;
        ASSERT_EQ(1, this->Store()->RecordTicketEvent(c.code, t, kEventTime, c.agentId, first, last, email, nullptr,
                                                      nullptr, nullptr, c.acting));

        EXPECT_EQ(std::vector<std::string>{kPrefix + c.line}, this->AuditTicketLines());
        auto events = this->Db().Query("SELECT qid, adddate, eventcode, status, rating, deptid, solverid, askerid, "
                                       "sfirstname, afirstname, alastname, aemail FROM helvn_s_queryevent");
        ASSERT_EQ(1u, events.size());
        // solverid must equal the event's agent, not the ticket's: the assigned breach has sid 9
        // and stores 0. The requester columns are expected to hold Ann Lee although the ticket
        // carries only her aid, so they have to come from the stored asker row.
        EXPECT_EQ((std::vector<std::string>{
                      "42", std::to_string(kEventTime), std::to_string(c.code), std::to_string(c.statusid),
                      std::to_string(c.rating), std::to_string(c.deptid), std::to_string(c.agentId),
                      std::to_string(this->aid_), c.agentTexts ? "Bo" : "", "Ann", "Lee", "ann@x.org"}),
                  events[0]);

        EXPECT_EQ(c.deliveries, this->Deliveries());
        for (auto& row : this->Db().Query("SELECT qid, eventcode, wstatus, attempts, lastcode, lasterr, payload, "
                                          "adddate, nextattempt FROM helvn_s_webhookdelivery")) {
            EXPECT_EQ("42", row[0]);
            EXPECT_EQ(std::to_string(c.code), row[1]);
            // Columns 2 to 5, the end being exclusive: wstatus, attempts, lastcode and lasterr of
            // a delivery that has not been tried yet.
            EXPECT_EQ((std::vector<std::string>{"0", "0", "0", ""}),
                      std::vector<std::string>(row.begin() + 2, row.begin() + 6));
            EXPECT_EQ(row[7], row[8]);  // due at once
            // Cases that expect no delivery have a null actor, and building a string from null is
            // undefined, so an unexpected delivery must stop the test here.
            ASSERT_NE(nullptr, c.actor);
            // The extra closing brace ends the whole body, which pins the actor as the last member
            // of the outer object.
            EXPECT_NE(std::string::npos, row[6].find(std::string(",\"actor\":") + c.actor + "}"));
            // A status missing from the cache is shown in two ways: the audit line falls back to
            // "status 9999", while the body keeps the number and leaves the name empty.
            if (c.statusid == 9999) EXPECT_NE(std::string::npos, row[6].find("\"statusid\":9999,\"status\":\"\","));
        }

        auto notes = this->Db().Query(
            "SELECT sid, eventcode, nstatus, attempts, nextattempt, adddate, qtag, subject FROM helvn_s_agentnotify");
        if (c.notified == 0) {
            EXPECT_TRUE(notes.empty());
        } else {
            ASSERT_EQ(1u, notes.size());
            std::string when = std::to_string(kEventTime);
            // The row carries its own copy of the tag and subject, and its first attempt is due at
            // the event time itself.
            EXPECT_EQ((std::vector<std::string>{std::to_string(c.notified), std::to_string(c.code), "0", "0", when,
                                                when, kTag, "Printer"}),
                      notes[0]);
        }
    }
}

TYPED_TEST(TicketEvents, GoldenBodyLongAndControlSubjects)
{
    QueryRow* t = this->Ticket();
    ASSERT_EQ(1, this->Store()->RecordTicketEvent(100, t, kEventTime, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                  nullptr, 0));
    // Pins the order of the keys, the lack of blanks and the numbers without quotes. The query
    // needs no WHERE because, of the four webhooks, only "all" takes code 100 in department 3, so
    // a single row exists.
    EXPECT_EQ("{\"event\":\"ticket.created\",\"eventcode\":100,\"timestamp\":1773617400,\"ticket\":{\"qid\":42,"
              "\"tag\":\"TPY-H0V95-260315\",\"subject\":\"Printer\",\"statusid\":1,\"status\":\"Opened\","
              "\"priorityid\":2,\"deptid\":3,\"channel\":\"webform\",\"rating\":0},\"actor\":{\"kind\":\"requester\","
              "\"name\":\"Ann Lee\",\"email\":\"ann@x.org\"}}",
              this->Db().Value("SELECT payload FROM helvn_s_webhookdelivery"));

    // 1,200 bytes of three-byte characters (byte 990 falls inside one), then a
    // tab: the notification keeps whole characters up to 990 bytes, the line
    // 120 bytes with the tab as a blank, the body all of it with \t.
    std::string subject = "A\t";
    // 2 bytes for "A" and the tab, 399 * 3 = 1197 for the euro signs and 1 for the "z" make the
    // 1,200 checked below.
    for (int i = 0; i < 399; i++) subject += "\xE2\x82\xAC";
    subject += "z";
    ASSERT_EQ(1200u, subject.size());
    AssignCStringToBuffer(&t->subject, subject.c_str());
    this->ClearLines();
    // Ticket() sets no sid, so the 6 in the audit line and the notification follow from the
    // event's agent argument. Acting agent 5 differs from 6, without which no notification would
    // be stored.
    ASSERT_EQ(1, this->Store()->RecordTicketEvent(500, t, kEventTime, 6, "Bo", "Ek", "bo@x.org", nullptr, nullptr,
                                                  nullptr, 5));
    std::string stored = this->Db().Value("SELECT subject FROM helvn_s_agentnotify");
    // 2 + 329 * 3 = 989. One more character would end at byte 992, past the limit of 990, so it is
    // dropped whole.
    EXPECT_EQ(subject.substr(0, 989), stored);  // 2 + 329 characters of 3 bytes
    // The line is cut by bytes, unlike the notification: "A", a blank and 118 more bytes make 120.
    // As 118 is 39 characters and one byte, the expected text ends with the first byte of the
    // fortieth euro sign.
    std::string lineSubject = "A " + subject.substr(2, 118);
    EXPECT_EQ(std::vector<std::string>{std::string(kPrefix) +
                                       "assignment changed by Bo Ek <bo@x.org> -> agent sid 6  \"" + lineSubject +
                                       "\""},
              this->AuditTicketLines());
    // The delivery of the earlier event 100 is still in the table, so the code picks the right
    // row.
    std::string body = this->Db().Value("SELECT payload FROM helvn_s_webhookdelivery WHERE eventcode = 500");
    // The doubled backslash in the source is one backslash in the body, so the tab must appear as
    // the two characters \t. The search includes the final "z" and the closing quote, which proves
    // that the subject was not shortened.
    EXPECT_NE(std::string::npos, body.find("\"subject\":\"A\\t" + subject.substr(2) + "\""));
}

TYPED_TEST(TicketEvents, Failures)
{
    const std::string mayNot = "AUDIT ticket event 100 for ticket 42 may not have been stored - the database "
                               "connection was lost and the check failed";
    const std::string refused = "AUDIT ticket event 100 for ticket 42 was not stored - the database refused it";
    const std::string notQueued = "AUDIT ticket event 100 for ticket 42: its webhook deliveries could not be queued";
    const std::string already =
        "DB insert: the row was already stored before the connection was lost - not inserted again";
    // The result tells whether the event row was stored, nothing more: a failed delivery still
    // gives 1. eventInserts counts attempts, also those that were lost or refused, so it can
    // exceed the number of rows.
    struct Case {
        const char* name;
        std::vector<FaultRule> rules;
        int result;
        int events, deliveries, eventInserts;
        std::vector<std::string> lines;  // AUDIT and "DB insert:" lines, in order
    };
    const std::string audit = std::string(kPrefix) + "ticket created by Ann Lee <ann@x.org>  \"Printer\"";
    // After a lost connection the store looks for the row before it inserts again. If the row is
    // there, one attempt is enough; if not, a second follows; if the look-up itself fails, the
    // result is -1 and the line says "may not have been stored". The SELECT rules fire twice so
    // that a repeated read fails as well. In the delivery cases the audit line comes first,
    // because it is written before the webhooks are handled.
    const Case cases[] = {
        {"event lost after it was stored",
         {Rule(FaultKind::Insert, kEventInsert, FaultAction::RunThenLose)},
         1,
         1,
         1,
         1,
         {already, audit}},
        {"event lost before it was stored",
         {Rule(FaultKind::Insert, kEventInsert, FaultAction::LoseUnrun)},
         1,
         1,
         1,
         2,
         {audit}},
        {"event lost, the re-check fails",
         {Rule(FaultKind::Insert, kEventInsert, FaultAction::LoseUnrun),
          Rule(FaultKind::Select, "SELECT qeid", FaultAction::LoseUnrun, 2)},
         -1,
         0,
         0,
         1,
         {mayNot}},
        {"event refused",
         {Rule(FaultKind::Insert, kEventInsert, FaultAction::DriverCode, 1, 1062)},
         -1,
         0,
         0,
         1,
         {refused}},
        {"webhooks cannot be read",
         {Rule(FaultKind::Select, "SELECT whid", FaultAction::LoseUnrun, 2)},
         1,
         1,
         0,
         1,
         {audit, notQueued}},
        {"a delivery is refused",
         {Rule(FaultKind::Insert, "INSERT INTO helvn_s_webhookdelivery", FaultAction::DriverCode, 1, 1062)},
         1,
         1,
         0,
         1,
         {audit, notQueued}},
        {"a delivery lost after it was stored",
         {Rule(FaultKind::Insert, "INSERT INTO helvn_s_webhookdelivery", FaultAction::RunThenLose)},
         1,
         1,
         1,
         1,
         {audit, already}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* table : {"helvn_s_queryevent", "helvn_s_webhookdelivery", "helvn_s_agentnotify"})
            ASSERT_TRUE(this->Db().Exec(TypeParam::EmptyTableSql(table)));
        // Resets the counts along with the rules. Without it the second case would also count the
        // first case's insert and find 3 instead of 2. Rules are added only after the tables are
        // emptied.
        this->Faults().Clear();
        this->ClearLines();
        for (const FaultRule& r : c.rules) this->Faults().Add(r);
        EXPECT_EQ(c.result, this->Store()->RecordTicketEvent(100, this->Ticket(), kEventTime, 0, nullptr, nullptr,
                                                             nullptr, nullptr, nullptr, nullptr, 0));
        EXPECT_EQ(c.events, this->Db().Count("helvn_s_queryevent"));
        EXPECT_EQ(c.deliveries, this->Db().Count("helvn_s_webhookdelivery"));
        EXPECT_EQ(c.eventInserts, this->Faults().Count(FaultKind::Insert, kEventInsert));
        std::vector<std::string> lines;
        for (auto& line : this->Lines())
            if (line.rfind("AUDIT ", 0) == 0 || line.rfind("DB insert:", 0) == 0) lines.push_back(line);
        EXPECT_EQ(c.lines, lines);
    }

    // A notification that is not stored is named; the event stays recorded.
    this->Faults().Clear();
    this->ClearLines();
    // Event 500 for agent 6 with 5 acting is used because code 100 stores no notification, so the
    // rule would have nothing to hit.
    this->Faults().Add(Rule(FaultKind::Insert, "INSERT INTO helvn_s_agentnotify", FaultAction::DriverCode, 1, 1062));
    EXPECT_EQ(1, this->Store()->RecordTicketEvent(500, this->Ticket(), kEventTime, 6, "Bo", "Ek", "", nullptr, nullptr,
                                                  nullptr, 5));
    EXPECT_EQ(1, this->LinesEqual("AUDIT ticket event 500 for ticket 42: its agent notification could not be queued"));
}

// The real driver: the store's own connection is killed on the server just
// before the event insert; the insert fails as a lost connection (class 1),
// the re-check on the reopened connection finds no row and the event is
// inserted once more.
TYPED_TEST(TicketEvents, KilledConnectionOnTheRealDriver)
{
    if (this->kBackEnd != DBBackEndMySQL) GTEST_SKIP() << "MariaDB only";
    // Must be read before the event is recorded: it names the connection to kill, and the last
    // check compares it with the id after the reconnect.
    uint32_t threadId = MySQLStateOf(*this->Connection())->connectionId;
    FaultRule kill = Rule(FaultKind::Insert, kEventInsert, FaultAction::CallbackFirst);
    // The id is captured by value because the rule is copied and the callback runs later, inside
    // RecordTicketEvent. KILL goes through the server's admin access, not through the store's
    // connection that it ends.
    kill.callback = [threadId] {
        std::string output;
        EXPECT_EQ(0, hvtest::SharedMariaDbAdminSql("KILL " + std::to_string(threadId), &output));
    };
    this->Faults().Add(kill);
    EXPECT_EQ(1, this->Store()->RecordTicketEvent(100, this->Ticket(), kEventTime, 0, nullptr, nullptr, nullptr,
                                                  nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(1, this->Db().Count("helvn_s_queryevent"));
    // Two attempts and one look-up for a single stored row: the killed insert, the check that
    // finds nothing, and the repeat.
    EXPECT_EQ(2, this->Faults().Count(FaultKind::Insert, kEventInsert));
    EXPECT_EQ(1, this->Faults().Count(FaultKind::Select, "SELECT qeid"));
    EXPECT_EQ(1u, this->LinesStarting("DB insert failed: the connection to the database server was lost").size());
    EXPECT_NE(threadId, MySQLStateOf(*this->Connection())->connectionId);
}

TYPED_TEST(TicketEvents, EventAndCustomFieldReads)
{
    // Stored out of time order, so a list sorted by insertion would start with the later event and
    // fail. Of the three, kEventTime - 5 is left out and kEventTime itself is kept, which makes
    // the lower bound inclusive.
    for (int64_t when : {kEventTime + 5, kEventTime - 5, kEventTime})
        ASSERT_EQ(1, this->Store()->RecordTicketEvent(600, this->Ticket(), when, 0, nullptr, nullptr, nullptr, "", "",
                                                      "", 0));
    QueryEventRowList events;
    EXPECT_EQ(2, this->Store()->ListTicketEventsSince(kEventTime, &events));
    ASSERT_EQ(2, events.count);
    EXPECT_EQ(kEventTime, events.first->adddate);
    EXPECT_EQ(kEventTime + 5, events.last->adddate);
    FreeQueryEventRowList(&events);

    // "Model" is inserted first but has the higher displayorder, so "Site" must lead the list. The
    // field of ticket 43 has order 0 and would come first if the ticket filter were missing.
    ASSERT_TRUE(this->Db().Exec("INSERT INTO helvn_s_query_cfield (adddate, queryid, name, value, displayorder) VALUES "
                                "(1, 42, 'Model', 'X1', 2), (1, 42, 'Site', 'Oslo', 1), (1, 43, 'Other', 'y', 0)"));
    QueryCFieldRowList fields;
    EXPECT_EQ(2, this->Store()->ListTicketCustomFields(42, &fields));
    ASSERT_EQ(2, fields.count);
    EXPECT_STREQ("Site", fields.first->name.CStr());
    FreeQueryCFieldRowList(&fields);
    this->Faults().Add(Rule(FaultKind::Select, "SELECT cfieldvalueid", FaultAction::DriverCode, 1, 1146));
    // A refused read returns 0, the same as a ticket without fields, so a caller cannot tell the
    // two apart by the result. The list must come back empty.
    EXPECT_EQ(0, this->Store()->ListTicketCustomFields(42, &fields));
    EXPECT_EQ(0, fields.count);
}

}  // namespace
