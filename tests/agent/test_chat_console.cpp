// The agent chat console (page 46) over helvnd -console on SQLite and on a
// private MariaDB: the line protocol act by act, department visibility, claims
// (racing, for another department, of an ended chat), replies, the incremental
// conversation with notes and file chips, closing, and expiry at a heartbeat.
// The visitor's side runs through the store operations on the same database.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/agent/hv_agent_server.h"
#include "tests/agent/hv_chat_visitor.h"
#include "tests/agent/hv_report_fixture.h"

namespace {

// The fixture starts the server, signs in three agents and posts forms to the console page with
// their cookies, comparing the raw answer text. A visitor object on the same database creates the
// other side's chats and messages and reads back what the server stored. Start must run before the
// other helpers, because it opens the visitor's store and fills the cookies. ProtocolTable is one
// long sequence shared by the SQLite and MariaDB tests: later steps rely on the chats, message ids
// and states left by earlier ones. The last test backdates chats to see what a heartbeat expires.
class ChatConsole : public AgentServer {
protected:
    // Departments 7 and 8; Ann may see 7, Zoe 8, Bob has no permission rows.
    void Start()
    {
        // Ann is not seeded here; she is agent 1 of the base fixture. Having no permission rows
        // leaves Bob unrestricted rather than shut out, as his count of three waiting chats in
        // ProtocolTable shows.
        std::vector<std::string> seed = {
            hvtest::DeptSql(7, "Sales"), hvtest::DeptSql(8, "Billing"),
            "INSERT INTO helvn_s_solver (sid, adddate, isnotactive, firstname, lastname, sdesc, loginemail, password, "
            "displayorder, sflags, authsource) VALUES (4, 0, 0, 'Zoe', 'Park', '', 'zoe@x.org', '" +
                StoredPassword("secret123") + "', 4, 0, 0), (5, 0, 0, 'Bob', '', '', 'bob@x.org', '" +
                StoredPassword("secret123") + "', 5, 0, 0)",
            hvtest::PermissionSql(1, 7, 1, 0), hvtest::PermissionSql(4, 8, 1, 0)};
        StartServer({}, seed);
        // The visitor must use the database the server uses: the MariaDB settings when that
        // pointer is set, otherwise null settings and the SQLite path.
        ASSERT_TRUE(visitor.Open(DbPath(), mariadb ? &mariadb->Settings() : nullptr));
        ann = CookieOf(SignIn("ann@x.org", "secret123"));
        zoe = CookieOf(SignIn("zoe@x.org", "secret123"));
        bob = CookieOf(SignIn("bob@x.org", "secret123"));
        // A bare prefix means that the sign-in gave no session. Stopping here keeps later refusals
        // from being mistaken for protocol errors.
        ASSERT_NE("Cookie: helvn_ses=", ann);
        ASSERT_NE("Cookie: helvn_ses=", zoe);
        ASSERT_NE("Cookie: helvn_ses=", bob);
    }
    // Posts one act and returns the body. Refusals also come with status 200 and are told apart by
    // the CHAT-ERR first line, so the status and type checks hold for both outcomes. An empty
    // cookie sends no cookie header at all.
    std::string Chat(const std::string& cookie, const std::string& form)
    {
        Reply r = Send("/agent/46", form,
                       cookie.empty() ? std::vector<std::string>{} : std::vector<std::string>{cookie}, true);
        EXPECT_EQ(200, r.status) << form;
        EXPECT_EQ("text/html", r.Header("Content-Type").substr(0, 9)) << form;
        return r.body;
    }
    std::string Id(uint64_t id) { return std::to_string(id); }
    // Returns the status stored for the agent, or -1 when there is no row, which keeps "never
    // recorded" apart from a recorded 0.
    int PresenceOf(uint64_t sid)
    {
        AgentPresenceRowList rows = {};
        visitor.Store()->ListAgentPresence(&rows);
        int status = -1;
        for (AgentPresenceRowNode* n = rows.first; n; n = n->next)
            if (n->sid == sid) status = n->status;
        FreeAgentPresenceRowList(&rows);
        return status;
    }
    int Messages(uint64_t qid)
    {
        MessageRowList rows = {};
        int n = visitor.Store()->ListTicketMessages(qid, &rows);
        FreeMessageRowList(&rows);
        return n;
    }
    void ProtocolTable();

    hvtest::ChatVisitor visitor;
    // Complete Cookie header lines for agents 1, 4 and 5, in that order, filled by Start.
    std::string ann, zoe, bob;
};

void ChatConsole::ProtocolTable()
{
    // Without a session, and what is not an act.
    EXPECT_EQ("CHAT-ERR\nSession expired.", Chat("", "act=heartbeat"));
    EXPECT_EQ("CHAT-ERR\nSession expired.", Chat("Cookie: helvn_ses=0123456789abcdef", "act=list"));
    EXPECT_EQ("CHAT-ERR\nUnknown action.", Send("/agent/46", "", {ann}).body);
    // Act names are case-sensitive.
    EXPECT_EQ("CHAT-ERR\nUnknown action.", Chat(ann, "act=Heartbeat"));

    // Presence: what the heartbeat records.
    struct StatusCase {
        std::string form;
        // The value is read as a whole number and kept when it is 0, 1 or 2, so "002" records 2.
        // Out of range, negative, overflowing, non-numeric, empty or absent values record 1
        // instead of being refused.
        int recorded;
    } statuses[] = {{"act=heartbeat&status=7", 1},   {"act=heartbeat&status=x", 1},
                    {"act=heartbeat&status=2", 2},   {"act=heartbeat&status=", 1},
                    {"act=heartbeat&status=0", 0},   {"act=heartbeat&status=-1", 1},
                    {"act=heartbeat&status=002", 2}, {"act=heartbeat&status=99999999999999999999990", 1},
                    {"act=heartbeat&status=1.0", 1}, {"act=heartbeat", 1}};
    for (const StatusCase& c : statuses) {
        EXPECT_EQ(0u, Chat(ann, c.form).rfind("CHAT-OK\n", 0)) << c.form;
        EXPECT_EQ(c.recorded, PresenceOf(1)) << c.form;
    }
    // The last case left Ann at 1, and neither Zoe nor Bob has sent a heartbeat yet; signing in
    // alone does not make an agent count as online.
    EXPECT_EQ(1, visitor.Store()->CountOnlineAgents(time(nullptr)));

    // Visibility: a chat without a department is everyone's.
    uint64_t sales = visitor.Start("Sam <Sales>", "sam@x.org", 7);
    uint64_t billing = visitor.Start("Bea", "bea@x.org", 8);
    uint64_t open = visitor.Start("", "", 0);
    ASSERT_TRUE(sales && billing && open);
    // The number is the count of waiting chats this agent may see: Ann gets sales and open, Zoe
    // gets billing and open, and Bob gets all three.
    EXPECT_EQ("CHAT-OK\n2", Chat(ann, "act=heartbeat&status=1"));
    EXPECT_EQ("CHAT-OK\n2", Chat(zoe, "act=heartbeat&status=1"));
    EXPECT_EQ("CHAT-OK\n3", Chat(bob, "act=heartbeat&status=1"));
    // The chat started last stands first, an empty name is shown as "Visitor", an empty address
    // leaves its line out, and the name is escaped. Billing is missing because Ann has no right to
    // department 8.
    EXPECT_EQ("CHAT-OK\n<div class=\"hc-list-sec\"><h3>Waiting</h3><div class=\"hc-listrow\"><div "
              "class=\"hc-listrow-main\"><span class=\"hc-listrow-name\">Visitor</span></div><button type=\"button\" "
              "class=\"om-btn om-btn--sm om-btn--primary\" data-chatclaim=\"" +
                  Id(open) +
                  "\">Pick up</button></div><div class=\"hc-listrow\"><div class=\"hc-listrow-main\"><span "
                  "class=\"hc-listrow-name\">Sam &lt;Sales&gt;</span><span class=\"hc-listrow-sub\">sam@x.org</span>"
                  "</div><button type=\"button\" class=\"om-btn om-btn--sm om-btn--primary\" data-chatclaim=\"" +
                  Id(sales) +
                  "\">Pick up</button></div></div><div class=\"hc-list-sec\"><h3>Your chats</h3><p "
                  "class=\"hc-empty\">No active chats. Pick up a waiting visitor to start.</p></div>",
              Chat(ann, "act=list"));

    // Claims.
    EXPECT_EQ("CHAT-ERR\nThat chat is for another department.", Chat(ann, "act=claim&sessid=" + Id(billing)));
    // A refused claim must leave the chat waiting for an agent who may take it.
    EXPECT_EQ(0, visitor.State(billing));
    // A zero, unknown or absent id gets the same answer as a chat somebody else took, so the
    // caller cannot tell these cases apart.
    EXPECT_EQ("CHAT-ERR\nThat chat was already picked up.", Chat(ann, "act=claim&sessid=0"));
    EXPECT_EQ("CHAT-ERR\nThat chat was already picked up.", Chat(ann, "act=claim&sessid=987654"));
    EXPECT_EQ("CHAT-ERR\nThat chat was already picked up.", Chat(ann, "act=claim"));
    EXPECT_EQ("CHAT-OK", Chat(ann, "act=claim&sessid=" + Id(sales)));
    EXPECT_EQ(1, visitor.State(sales));
    EXPECT_EQ(1u, visitor.ClaimedBy(sales));
    // Bob may see this department, so the refusal comes from Ann's claim, which must also survive
    // the attempt.
    EXPECT_EQ("CHAT-ERR\nThat chat was already picked up.", Chat(bob, "act=claim&sessid=" + Id(sales)));
    EXPECT_EQ(1u, visitor.ClaimedBy(sales));
    {
        // Zoe and Bob may both see the chat without a department, so either can win. The checks
        // therefore ask for exactly one success and one refusal, and run after the join, when both
        // answers are written.
        std::string answers[2];
        std::thread other([&] { answers[1] = Chat(bob, "act=claim&sessid=" + Id(open)); });
        answers[0] = Chat(zoe, "act=claim&sessid=" + Id(open));
        other.join();
        EXPECT_EQ(1, (answers[0] == "CHAT-OK") + (answers[1] == "CHAT-OK")) << answers[0] << " / " << answers[1];
        EXPECT_EQ(1, (answers[0] == "CHAT-ERR\nThat chat was already picked up.") +
                         (answers[1] == "CHAT-ERR\nThat chat was already picked up."));
        // The stored owner must be the agent who was told CHAT-OK: answers[0] is Zoe's, agent 4,
        // and the other is Bob's, agent 5.
        EXPECT_EQ(answers[0] == "CHAT-OK" ? 4u : 5u, visitor.ClaimedBy(open));
    }
    // An ended chat stays ended whoever picks it up late.
    uint64_t left = visitor.Start("Lee", "", 7);
    EXPECT_EQ(1, visitor.End(left));
    EXPECT_EQ("CHAT-ERR\nThat chat has ended.", Chat(ann, "act=claim&sessid=" + Id(left)));
    EXPECT_EQ(3, visitor.State(left));
    EXPECT_EQ(0u, visitor.ClaimedBy(left));

    // Replies: only to one's own live chat with a ticket.
    EXPECT_EQ("CHAT-ERR\nYou are not handling this chat.", Chat(ann, "act=send&sessid=" + Id(sales) + "&msg=Hi"));
    uint64_t first = visitor.Say(sales, "Hi <b>");
    ASSERT_NE(0u, first);
    uint64_t qid = visitor.Ticket(sales);
    ASSERT_NE(0u, qid);
    // An empty message is acknowledged without being stored, so the count stays at one.
    EXPECT_EQ("CHAT-OK", Chat(ann, "act=send&sessid=" + Id(sales) + "&msg="));
    EXPECT_EQ(1, Messages(qid));
    // Setting the activity time far back makes the later check prove that the reply itself moved
    // it forward.
    visitor.Store()->TouchChatSession(sales, 1000);
    EXPECT_EQ("CHAT-OK", Chat(ann, "act=send&sessid=" + Id(sales) + "&msg=Hello+%26+welcome"));
    EXPECT_EQ(2, Messages(qid));
    EXPECT_LT(1000, visitor.LastActive(sales));
    MessageRowList rows = {};
    ASSERT_EQ(2, visitor.Store()->ListTicketMessages(qid, &rows));
    const MessageRowNode* reply = rows.last;
    EXPECT_EQ(200u, reply->msgtype);
    EXPECT_EQ(1u, reply->authorid);
    EXPECT_STREQ("Ann", reply->firstname.CStr());
    EXPECT_STREQ("Lee", reply->lastname.CStr());
    EXPECT_STREQ("ann@x.org", reply->email.CStr());
    EXPECT_EQ(3u, reply->chtype);
    // The form encoding is undone before storing, and the text is kept unescaped; escaping happens
    // when the conversation is rendered.
    EXPECT_STREQ("Hello & welcome", reply->textcontent.CStr());
    uint64_t replyMid = reply->mid;
    FreeMessageRowList(&rows);
    QueryEventRowList events = {};
    visitor.Store()->ListRecentTicketEvents(qid, 1, &events);
    ASSERT_NE(nullptr, events.first);
    EXPECT_EQ(300, events.first->eventcode);
    FreeQueryEventRowList(&events);
    // 4,100 bytes whose 4,000th byte sits inside a character: cut before it.
    std::string longText = std::string(3999, 'a') + "%C3%A9" + std::string(99, 'b');
    EXPECT_EQ("CHAT-OK", Chat(ann, "act=send&sessid=" + Id(sales) + "&msg=" + longText));
    MessageRow cut = {};
    // The long reply is the next message stored after the previous one, so its id is expected to
    // be one higher.
    ASSERT_EQ(1, visitor.Store()->ReadMessageById(replyMid + 1, &cut));
    // The two-byte character fills bytes 4,000 and 4,001. A plain cut at 4,000 would keep half of
    // it, so the text ends at 3,999.
    EXPECT_EQ(std::string(3999, 'a'), std::string(cut.textcontent.CStr()));
    FreeRowFieldStrings(TableDescOf<MessageRow>(), &cut);
    EXPECT_EQ("CHAT-ERR\nYou are not handling this chat.", Chat(bob, "act=send&sessid=" + Id(sales) + "&msg=Hi"));
    EXPECT_EQ("CHAT-ERR\nYou are not handling this chat.", Chat(ann, "act=send&sessid=0&msg=Hi"));
    // The visitor's greeting and Ann's two replies make three; the empty message and the refused
    // sends added nothing.
    EXPECT_EQ(3, Messages(qid));

    // The conversation: every type, notes too, with file chips; then nothing new.
    ASSERT_EQ(1, visitor.SendFile(sales, "notes.txt", "hello"));
    {
        ScopedTextBuffer note("Internal: check the order");
        // Type 300 is the note. It is rendered on the "them" side below even though Ann is its
        // author, unlike her type 200 replies.
        visitor.Store()->InsertTicketMessage(qid, 300, 1, "Ann", "Lee", "ann@x.org", note.get(), 0, 0, time(nullptr));
    }
    MessageRowList all = {};
    ASSERT_EQ(5, visitor.Store()->ListTicketMessages(qid, &all));
    // The list runs from oldest to newest: greeting, reply, cut reply, file, note. The file
    // message is therefore the fourth and the note the last.
    uint64_t fileMid = all.first->next->next->next->mid, noteMid = all.last->mid;
    FreeMessageRowList(&all);
    AttachmentRowList files = {};
    ASSERT_EQ(1, visitor.Store()->ListMessageAttachments(fileMid, &files));
    uint64_t attid = files.first->attachid;
    FreeAttachmentRowList(&files);
    // Bob may see the department but does not hold the chat, and billing has no holder. Polling
    // needs the claim, not just visibility.
    EXPECT_EQ("CHAT-ERR\nUnknown chat.", Chat(bob, "act=poll&sessid=" + Id(sales)));
    EXPECT_EQ("CHAT-ERR\nUnknown chat.", Chat(ann, "act=poll&sessid=" + Id(billing)));
    // The second line gives the newest message id and the chat's state, here 1 for claimed.
    // Messages with an id above "since" follow, so the greeting and the first reply are left out
    // and three remain.
    EXPECT_EQ("CHAT-OK\n" + Id(noteMid) + "|1\n<div class=\"hc-msg hc-msg--me\"><div class=\"hc-text\">" +
                  std::string(3999, 'a') +
                  "</div></div><div class=\"hc-msg hc-msg--them\"><div "
                  "class=\"hc-text\">Sent a file: notes.txt</div><div class=\"hc-files\"><a class=\"hc-file\" "
                  "data-navauth href=\"/agent/57?qid=" +
                  Id(qid) + "&amp;attid=" + Id(attid) +
                  "\" data-navdl=\"notes.txt\" download=\"notes.txt\"><span class=\"hc-file-n\">notes.txt</span><span "
                  "class=\"hc-file-s\">5 B</span></a></div></div><div class=\"hc-msg hc-msg--them\"><div "
                  "class=\"hc-text\">Internal: check the order</div></div>",
              Chat(ann, "act=poll&sessid=" + Id(sales) + "&since=" + Id(replyMid)));
    // With nothing new the newest id and the state are still sent, so a caller can pass the same
    // id again and still notice a change of state.
    EXPECT_EQ("CHAT-OK\n" + Id(noteMid) + "|1\n", Chat(ann, "act=poll&sessid=" + Id(sales) + "&since=" + Id(noteMid)));
    std::string whole = Chat(ann, "act=poll&sessid=" + Id(sales) + "&since=0");
    EXPECT_EQ(0u, whole.find("CHAT-OK\n" + Id(noteMid) +
                             "|1\n<div class=\"hc-msg hc-msg--them\"><div "
                             "class=\"hc-text\">Hi &lt;b&gt;</div></div><div "
                             "class=\"hc-msg hc-msg--me\"><div class=\"hc-text\">Hello "
                             "&amp; welcome</div></div>"));
    // A message whose files cannot be listed says how many it had.
    {
        ScopedTextBuffer lost("Two files that went missing");
        // The row claims two attachments but none are stored for it, which forces the fallback
        // from named chips to a plain count.
        uint64_t lostMid =
            visitor.Store()->InsertTicketMessage(qid, 100, 0, "Sam", "", "sam@x.org", lost.get(), 0, 2, time(nullptr));
        EXPECT_EQ(
            "CHAT-OK\n" + Id(lostMid) +
                "|1\n<div class=\"hc-msg hc-msg--them\"><div class=\"hc-text\">Two files that went missing</div>"
                "<div class=\"hc-files\"><span class=\"hc-file hc-file--none\">2 files attached</span></div></div>",
            Chat(ann, "act=poll&sessid=" + Id(sales) + "&since=" + Id(noteMid)));
        // The polls after closing expect the newest id, which is now this message's.
        noteMid = lostMid;
    }
    // The file chip leads to a download the agent may take.
    Reply file = Send("/agent/57?qid=" + Id(qid) + "&attid=" + Id(attid), "", {ann});
    EXPECT_EQ(200, file.status);
    EXPECT_EQ("hello", file.body);

    // Closing: another agent's or a missing chat changes nothing; one's own ends.
    EXPECT_EQ("CHAT-OK", Chat(bob, "act=close&sessid=" + Id(sales)));
    EXPECT_EQ(1, visitor.State(sales));
    EXPECT_EQ("CHAT-OK", Chat(ann, "act=close&sessid=987654"));
    EXPECT_EQ("CHAT-OK", Chat(ann, "act=close&sessid=" + Id(sales)));
    EXPECT_EQ(3, visitor.State(sales));
    EXPECT_EQ("CHAT-OK", Chat(ann, "act=close&sessid=" + Id(sales)));  // twice: still fine
    EXPECT_EQ("CHAT-ERR\nYou are not handling this chat.", Chat(ann, "act=send&sessid=" + Id(sales) + "&msg=Hi"));
    // Closing leaves the claim in place, so Ann can still poll and sees state 3. The unchanged id
    // shows that closing added no message to the conversation.
    EXPECT_EQ("CHAT-OK\n" + Id(noteMid) + "|3\n", Chat(ann, "act=poll&sessid=" + Id(sales) + "&since=" + Id(noteMid)));

    // The visitor ends the chat: the agent's next poll says so.
    uint64_t zoeChat = visitor.Start("Vic", "vic@x.org", 8);
    EXPECT_EQ("CHAT-OK", Chat(zoe, "act=claim&sessid=" + Id(zoeChat)));
    // The visitor has written nothing, so there are no messages and the newest id is 0.
    EXPECT_EQ("CHAT-OK\n0|1\n", Chat(zoe, "act=poll&sessid=" + Id(zoeChat)));
    EXPECT_EQ(1, visitor.End(zoeChat));
    EXPECT_EQ("CHAT-OK\n0|3\n", Chat(zoe, "act=poll&sessid=" + Id(zoeChat)));
    EXPECT_EQ("CHAT-ERR\nYou are not handling this chat.", Chat(zoe, "act=send&sessid=" + Id(zoeChat) + "&msg=x"));
    // An ended chat must also leave its agent's own list, where the open button carries its id.
    EXPECT_EQ(std::string::npos, Chat(zoe, "act=list").find("data-chatopen=\"" + Id(zoeChat) + "\""));
}

TEST_F(ChatConsole, ProtocolOnSqlite)
{
    Start();
    ProtocolTable();
}

TEST_F(ChatConsole, ProtocolOnMariaDb)
{
    if (!hvtest::MariaDbAvailable()) GTEST_SKIP() << "mariadbd absent";
    hvtest::MariaDbServer server;
    std::string error;
    ASSERT_TRUE(server.Start(&error)) << error;
    // Must be set before Start, which picks the database from this pointer.
    mariadb = &server;
    Start();
    ProtocolTable();
    // The database server is a local that dies with this test body, before the fixture is torn
    // down. helvnd is stopped while its database still runs, and the pointer is cleared so that it
    // does not dangle.
    proc->Stop(SIGINT);
    proc.reset();
    mariadb = nullptr;
}

// Expiry runs at any agent's heartbeat; the margins keep the seconds a slow
// run takes from deciding (the exact limits are in the in-process suite).
TEST_F(ChatConsole, HeartbeatExpiresIdleChatsAndOverdueAssistantTurns)
{
    Start();
    const int64_t now = time(nullptr);
    // Waiting chats idle for 330 seconds expire and those idle for 240 do not, so the limit lies
    // between the two with room on both sides.
    uint64_t idle = visitor.Start("Idle", "", 7, ChatStateWaiting, now - 330);
    uint64_t recent = visitor.Start("Recent", "", 7, ChatStateWaiting, now - 240);
    uint64_t claimed = visitor.Start("Claimed", "", 7, ChatStateWaiting, now - 240);
    EXPECT_EQ("CHAT-OK", Chat(ann, "act=claim&sessid=" + Id(claimed)));
    // This has to follow the claim, so that the old time is what the heartbeat finds. A claimed
    // chat is not ended for being idle, however long.
    visitor.Store()->TouchChatSession(claimed, now - 100000);
    // The last argument is when the assistant's turn began. After 150 seconds the chat returns to
    // waiting, while one at 60 seconds stays with the assistant.
    uint64_t overdue = visitor.Start("Bot", "", 7, ChatStateBotAnswering, now, now - 150);
    uint64_t running = visitor.Start("Bot2", "", 7, ChatStateBotAnswering, now, now - 60);
    // Expiry is done before the count: idle is already gone from it and overdue is already in it.
    // An agent who reports status 2 still triggers it.
    EXPECT_EQ("CHAT-OK\n2", Chat(bob, "act=heartbeat&status=2"));  // recent, and overdue back with the agents
    EXPECT_EQ(3, visitor.State(idle));
    EXPECT_EQ(0, visitor.State(recent));
    EXPECT_EQ(1, visitor.State(claimed));
    EXPECT_EQ(0, visitor.State(overdue));
    EXPECT_EQ(4, visitor.State(running));
    // Ann claimed a chat but sent no heartbeat, so she does not count as online either.
    EXPECT_EQ(0, visitor.Store()->CountOnlineAgents(time(nullptr)));  // Bob is away
    EXPECT_EQ("CHAT-OK\n2", Chat(bob, "act=heartbeat&status=1"));
    EXPECT_EQ(1, visitor.Store()->CountOnlineAgents(time(nullptr)));
    EXPECT_EQ(std::string::npos, Chat(bob, "act=list").find(">Idle<"));
}

}  // namespace
