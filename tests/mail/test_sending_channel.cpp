// Department sending channels over a real SQLite store's cached lists: the
// lookups, the outgoing-mail state, and a sender set up from a channel that
// logs in to the test SMTP sink with the channel's sealed password.
#include <gtest/gtest.h>

#include <string>

#include "core/hv_sealing.h"
#include "mail/hv_mail_sender.h"
#include "mail/hv_sending_channel.h"
#include "tests/support/hv_schema_test_db.h"
#include "tests/support/hv_smtp_sink.h"

namespace {

// Fills a SQLite store with five departments and a mail channel for four of them, then asks the
// lookups which channel may send. The lookups answer from lists that LoadConfiguration fills, so a
// test that changes a table by SQL reloads before it asserts. The first test walks the states of
// each department and the choice made when none is named. The second replaces the channels with
// three that point at a local sink and carries them through SetUpSenderFromChannel, Connect and
// Send; its passwords come from Sealed(), which seals a text in place and returns a copy.
std::string Sealed(const std::string& plain)
{
    TextBuffer t = {};
    t.Assign(plain.data(), static_cast<int32_t>(plain.size()));
    // Sealing replaces the text within the same buffer, and 0 means it worked. EXPECT is used
    // because an ASSERT cannot stand in a function that returns a value.
    EXPECT_EQ(SealSecret(&t), 0);
    std::string out(t.CStr(), t.length);
    t.Release();
    return out;
}

// gtest builds a new fixture for each test, so both tests start from their own database and the
// rows of SetUp().
class SendingChannelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(db_.Ok());
        ASSERT_EQ(db_.Store()->CreateSchema(nullptr, nullptr), 0);
        // Both tables are emptied first, so the fixed ids 1 to 5 below cannot meet rows that
        // CreateSchema may have put there.
        ASSERT_TRUE(db_.Exec("DELETE FROM helvn_s_channel_email; DELETE FROM helvn_s_dept;"));
        // 1 no sender address, 2 usable, 3 sending off, 4 no channel, 5 no server.
        ASSERT_TRUE(
            db_.Exec("INSERT INTO helvn_s_dept (deptid, adddate, isnotactive, deptname, deptdesc, displayorder, "
                     "deptflags) VALUES (1,0,0,'A','',1,0), (2,0,0,'B','',2,0), (3,0,0,'C','',3,0), "
                     "(4,0,0,'D','',4,0), (5,0,0,'E','',5,0)"));
        // "userA" holds no "@" and the address is empty, so this channel has nothing to use as a
        // sender.
        AddChannel(1, 1, "smtp.a.test", "", "userA");
        AddChannel(2, 1, "smtp.b.test", "b@b.test", "userB");
        AddChannel(3, 0, "smtp.c.test", "c@c.test", "userC");
        // The address is fine here and only the server is missing; the state is then 0, the same
        // as for department 4, which has no row.
        AddChannel(5, 1, "", "e@e.test", "userE");
        ASSERT_EQ(db_.Store()->LoadConfiguration(), 0);
    }

    // The values are pasted between single quotes without escaping, so a text with a quote in it
    // would break the statement. The server comes before the address in the arguments, but after
    // it in the columns. A failed ASSERT leaves only this helper: SetUp() would go on, with the
    // test already marked as failed.
    void AddChannel(int dept, int issend, const std::string& server, const std::string& email, const std::string& user,
                    int method = 1, int port = 0, const std::string& name = "", const std::string& sealedPass = "")
    {
        ASSERT_TRUE(db_.Exec(
            "INSERT INTO helvn_s_channel_email (adddate, deptid, isretrieve, retrievemethod, defaultpriorityid, "
            "retrieveaddr, retrieveport, retrieveuser, retrievepass, issend, sendmethod, sendemail, sendname, "
            "sendaddr, "
            "sendport, senduser, sendpass, emailchflags) VALUES (0, " +
            std::to_string(dept) + ", 0, 0, 0, '', 0, '', '', " + std::to_string(issend) + ", " +
            std::to_string(method) + ", '" + email + "', '" + name + "', '" + server + "', " + std::to_string(port) +
            ", '" + user + "', '" + sealedPass + "', 0)"));
    }

    hvtest::SchemaTestDb db_;
};

TEST_F(SendingChannelTest, LookupsAndStates)
{
    SupportStore* store = db_.Store();
    const ChannelEmailRowNode* b = FindEmailChannelOfDept(store, 2);
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(b->sendaddr.CStr(), "smtp.b.test");
    EXPECT_EQ(FindEmailChannelOfDept(store, 4), nullptr);

    // State 1 goes with a channel that sends, -1 with a missing sender address and -2 with sending
    // switched off. No channel, no server and the unknown department 99 all give 0.
    struct {
        uint32_t dept;
        int state;
        bool sends;
    } cases[] = {{1, -1, false}, {2, 1, true}, {3, -2, false}, {4, 0, false}, {5, 0, false}, {99, 0, false}};
    for (const auto& c : cases) {
        EXPECT_EQ(DeptOutgoingMailState(store, c.dept), c.state) << c.dept;
        // A named department gets no substitute: 1 and 3 yield null although the channel of
        // department 2 could send.
        EXPECT_EQ(SelectSendingChannel(store, c.dept) != nullptr, c.sends) << c.dept;
    }
    // No department: the first active one (A) cannot send, so the first usable channel.
    EXPECT_EQ(SelectSendingChannel(store, 0), b);
    // With department 0 the state describes the channel that would be chosen, here that of
    // department 2.
    EXPECT_EQ(DeptOutgoingMailState(store, 0), 1);

    // A sender user with an "@" is a sender address too.
    ASSERT_TRUE(db_.Exec("UPDATE helvn_s_channel_email SET senduser = 'a@a.test' WHERE deptid = 1"));
    ASSERT_EQ(store->LoadConfiguration(), 0);
    // The address column is still empty, so the change from -1 to 1 comes from senduser alone.
    EXPECT_EQ(DeptOutgoingMailState(store, 1), 1);

    // The first active department's usable channel wins over earlier usable ones.
    ASSERT_TRUE(db_.Exec("UPDATE helvn_s_dept SET isnotactive = 1 WHERE deptid = 1"));
    ASSERT_EQ(store->LoadConfiguration(), 0);
    const ChannelEmailRowNode* chosen = SelectSendingChannel(store, 0);
    ASSERT_NE(chosen, nullptr);
    // Channel 1 became usable through the update above, so a plain search for the first usable
    // channel would give 1. The 2 shows that the first active department is tried before that
    // search.
    EXPECT_EQ(chosen->deptid, 2u);

    // Nothing usable anywhere.
    ASSERT_TRUE(db_.Exec("UPDATE helvn_s_channel_email SET issend = 0"));
    ASSERT_EQ(store->LoadConfiguration(), 0);
    EXPECT_EQ(SelectSendingChannel(store, 0), nullptr);
    // Every channel now has sending off, yet the answer is 0 and not the -2 that a named
    // department gets.
    EXPECT_EQ(DeptOutgoingMailState(store, 0), 0);
}

TEST_F(SendingChannelTest, SenderSetUpFromChannelLogsInAndCutsTexts)
{
    if (!hvtest::SmtpSinkAvailable()) GTEST_SKIP() << "python3-aiosmtpd absent";
    hvtest::SmtpSink sink;
    std::string error;
    ASSERT_TRUE(sink.Start(hvtest::SmtpSink::kPlain, "", "", "", &error)) << error;
    std::string longName;
    // Two bytes for each character, so that a cut at an odd length falls inside one.
    for (int i = 0; i < 200; i++) longName += "é";  // 400 bytes
    // 330 + 13 = 343 bytes, longer than the 319 that are kept below.
    std::string longEmail = std::string(330, 'x') + "@example.test";
    ASSERT_TRUE(db_.Exec("DELETE FROM helvn_s_channel_email"));
    AddChannel(2, 1, sink.Address(), "", sink.User(), 0, sink.Port(), longName, Sealed(sink.Password()));
    AddChannel(3, 1, sink.Address(), longEmail, sink.User(), 0, sink.Port(), "", Sealed("wrong"));
    // This text did not come from SealSecret, so it cannot be opened as a password.
    AddChannel(4, 1, sink.Address(), "d@d.test", sink.User(), 0, sink.Port(), "", "NOTASEALEDVALUE");
    ASSERT_EQ(db_.Store()->LoadConfiguration(), 0);

    // Both buffers serve several setups and are released once at the end. A setup replaces what
    // they held: the name goes from 254 bytes to 0 for the second channel.
    TextBuffer from = {}, name = {};
    MailSender sender;
    sender.Init();
    ASSERT_EQ(SetUpSenderFromChannel(&sender, FindEmailChannelOfDept(db_.Store(), 2), 10, &from, &name), 0);
    EXPECT_STREQ(from.CStr(), sink.User().c_str()) << "senduser with @ is the From address";
    // 255 is odd, so the cut would leave half of an "é"; 254 bytes are 127 whole ones.
    EXPECT_EQ(name.length, 254) << "255 bytes cut back to a character boundary";
    ASSERT_EQ(sender.Connect(), 0) << sender.lastError;
    ASSERT_EQ(sender.BeginMessage("channel"), 0);
    ASSERT_EQ(sender.SetFrom(name, from), 0);
    ASSERT_EQ(sender.AddTo("requester@example.test"), 0);
    ASSERT_EQ(sender.SetTextBody("hello"), 0);
    EXPECT_EQ(sender.Send(), 0);
    sender.Disconnect();
    EXPECT_EQ(sink.Messages().size(), 1u);

    MailSender wrong;
    wrong.Init();
    ASSERT_EQ(SetUpSenderFromChannel(&wrong, FindEmailChannelOfDept(db_.Store(), 3), 10, &from, &name), 0);
    EXPECT_EQ(from.length, 319);
    EXPECT_EQ(name.length, 0);
    // A wrong password still opens, so the setup returns 0 and the refusal shows only when the
    // sink checks the login.
    EXPECT_EQ(wrong.Connect(), 1) << "the opened wrong password was sent";

    MailSender unreadable;
    unreadable.Init();
    // Here the setup itself fails, before there is any connection to try.
    EXPECT_EQ(SetUpSenderFromChannel(&unreadable, FindEmailChannelOfDept(db_.Store(), 4), 10, &from, &name), 1);
    // A department without a channel gives a null row, which ends in the same 1 instead of a
    // crash.
    EXPECT_EQ(SetUpSenderFromChannel(&unreadable, nullptr, 10, &from, &name), 1);
    from.Release();
    name.Release();
}

}  // namespace
