// test_ticket_prompt.cpp - the ticket prompt: its blocks in order, the
// conversation weight that drops the oldest messages, and one oversized
// message cut at a character boundary.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "core/hv_text_buffer.h"
#include "db/hv_row_types.h"
#include "search/hv_prompt_text.h"
#include "search/hv_ticket_prompt.h"

namespace {

// Checks the ticket prompt as one finished string, and the short excerpts and titles built from
// the same text helpers. Conversation collects message rows in a list that it frees itself, Build
// turns a ticket and that list into a prompt and copies the result out, and the tests then search
// the copy or compare it whole. Excerpt does the same for one line of text. Size limits are tested
// with texts just over them, so the expected strings show both what is kept and where the cut
// falls.
struct Conversation {
    MessageRowList list;
    void Add(uint32_t type, const std::string& first, const std::string& last, const std::string& text)
    {
        MessageRowNode* m = AppendMessageRow(&list);
        m->msgtype = type;
        m->adddate = 0;  // a valid local time; the format is checked by shape only
        m->firstname.Assign(first.data(), (int32_t)first.size());
        m->lastname.Assign(last.data(), (int32_t)last.size());
        m->textcontent.Assign(text.data(), (int32_t)text.size());
    }
    ~Conversation() { FreeMessageRowList(&list); }
};

// Copies the prompt by its stored length before releasing the buffer, so the returned string stays
// valid and a zero byte inside would not shorten it. The ticket, the leading text, the task and
// the reference may each be null; the tests use this to get the defaults.
std::string Build(const QueryRow* ticket, const Conversation& c, const char* leading, const char* task,
                  const char* reference)
{
    TextBuffer prompt{};
    BuildTicketPrompt(&prompt, nullptr, ticket, &c.list, leading, task, reference);
    EXPECT_FALSE(prompt.Failed());
    std::string out(prompt.CStr(), (size_t)prompt.Length());
    prompt.Release();
    return out;
}

TEST(TicketPrompt, BlocksLabelsAndTask)
{
    QueryRow ticket;
    ClearQueryRow(&ticket);
    ticket.qtag.AppendCStr("HV-7");
    ticket.subject.AppendCStr("Cannot sign in");
    Conversation c;
    c.Add(100, "Rita", "", "Help");
    c.Add(300, "", "Lee", "Check the logs");
    c.Add(200, "Ann", "Lee", "Fixed");
    std::string p = Build(&ticket, c, "Lead", "Do it.", "ref\n");
    // Position 0 proves that nothing precedes the leading text. An empty last name still leaves
    // its separating space ("Rita  - " has two), while an empty first name adds none ("Lee - ").
    EXPECT_EQ(0u, p.find("Lead\n\n=== TICKET ===\nTag: HV-7\nSubject: Cannot sign in\nStatus: \nPriority: \n"
                         "Department: \n\n=== CONVERSATION (oldest first) ===\n[Requester] Rita  - "));
    EXPECT_NE(std::string::npos, p.find("\nHelp\n\n[Internal note] Lee - "));
    EXPECT_NE(std::string::npos, p.find("\nCheck the logs\n\n[Agent] Ann Lee - "));
    EXPECT_NE(std::string::npos,
              p.find("\nFixed\n\n=== REFERENCE (retrieved for this ticket - verify before relying on it) ===\nref\n"
                     "=== TASK ===\nDo it.\n"));
    // No leading text, no reference, the default task.
    std::string bare = Build(&ticket, c, "", nullptr, nullptr);
    EXPECT_EQ(0u, bare.find("=== TICKET ===\n"));
    EXPECT_EQ(std::string::npos, bare.find("REFERENCE"));
    // The default task must be the last thing in the prompt, followed by exactly one newline; that
    // newline is the extra 1 subtracted from the size.
    EXPECT_EQ(bare.size() - strlen(kDefaultPromptTask) - 1, bare.rfind(kDefaultPromptTask));
    FreeQueryRowStrings(&ticket);
}

TEST(TicketPrompt, ConversationWeightDropsOldestAndCutsALoneGiant)
{
    Conversation many;
    // The number at the start of each text identifies the message, so the searches below can tell
    // which ones survived.
    for (int i = 0; i < 40; i++) many.Add(100, "R", "", "m" + std::to_string(i) + std::string(1998, 'x'));
    std::string p = Build(nullptr, many, nullptr, nullptr, nullptr);
    // 40 x 2,096 = 83,840; dropping 17 leaves 23 x 2,096 = 48,208 <= 49,152.
    EXPECT_NE(std::string::npos, p.find("(17 earlier messages omitted)\n\n"));
    // The leading newline ties the match to the start of a message text and the x ends the number.
    // With 16 dropped, 24 messages would remain, at least 24 x 2,096 = 50,304 and over 49,152, so
    // message 16 has to go and 17 is the first one kept.
    EXPECT_EQ(std::string::npos, p.find("\nm16x"));
    EXPECT_NE(std::string::npos, p.find("\nm17x"));
    EXPECT_NE(std::string::npos, p.find("\nm39x"));

    Conversation giant;
    // The two-byte character occupies offsets 49,047 and 49,048. Keeping 49,048 bytes would split
    // it, so the cut moves back to 49,047 and the whole character is lost.
    std::string text(49047, 'a');
    text += "\xC3\xA9";  // a two-byte character across the 49,048-byte cut
    text += std::string(50000, 'b');
    giant.Add(100, "R", "", text);
    p = Build(nullptr, giant, nullptr, nullptr, nullptr);
    // A single message is shortened and never dropped, so no line about omitted messages may
    // appear.
    EXPECT_EQ(std::string::npos, p.find("omitted"));
    EXPECT_NE(std::string::npos, p.find(std::string(49047, 'a') + " [...]\n\n=== TASK ==="));
}

// Message times in the server's zone, daylight saving included; names as stored.
TEST(TicketPrompt, GoldenConversationInBerlinTime)
{
    const char* old = getenv("TZ");
    // The value is copied because setenv may invalidate the pointer from getenv. Afterwards the
    // old pointer only tells whether TZ was set at all, which an empty string could not.
    std::string saved = old ? old : "";
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    Conversation c;
    c.Add(100, "Rita", "Ro", "Hello");
    // Add stores time 0, so the real time is set on the node just appended. Berlin is one hour
    // ahead of UTC in winter, giving 21:53 here, and two hours ahead in summer, giving 06:26 for
    // the next message.
    c.list.last->adddate = 1679000000;  // 2023-03-16 20:53:20 UTC, winter time
    c.Add(300, "", "Lee", "Look");
    c.list.last->adddate = 1690000000;  // 2023-07-22 04:26:40 UTC, summer time
    c.Add(200, "Ann", "", "Done");
    c.list.last->adddate = 1700000000;  // 2023-11-14 22:13:20 UTC
    c.Add(250, "Sys", "Tem", "Closed");
    c.list.last->adddate = 1700000060;
    QueryRow ticket;
    ClearQueryRow(&ticket);
    ticket.qtag.AppendCStr("HV-1");
    ticket.subject.AppendCStr("Sub");
    std::string p = Build(&ticket, c, nullptr, nullptr, nullptr);
    // EXPECT lets the test go on after a mismatch, so the time zone below is restored for later
    // tests in the same process. Type 250 is labelled Agent just like type 200.
    EXPECT_EQ("=== TICKET ===\nTag: HV-1\nSubject: Sub\nStatus: \nPriority: \nDepartment: \n\n"
              "=== CONVERSATION (oldest first) ===\n"
              "[Requester] Rita Ro - Mar 16, 2023 21:53\nHello\n\n"
              "[Internal note] Lee - Jul 22, 2023 06:26\nLook\n\n"
              "[Agent] Ann  - Nov 14, 2023 23:13\nDone\n\n"
              "[Agent] Sys Tem - Nov 14, 2023 23:14\nClosed\n\n"
              "=== TASK ===\nWrite the next reply from the support agent to the requester.\n",
              p);
    FreeQueryRowStrings(&ticket);
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(TicketPrompt, LeadingInstructionsAndAHundredThousandByteMessageAreCut)
{
    std::string leading(262144, 'L');
    leading += "TAIL";
    Conversation c;
    c.Add(100, "R", "", std::string(100000, 'm'));
    std::string p = Build(nullptr, c, leading.c_str(), nullptr, nullptr);
    // The leading text ends after 262,144 bytes without a " [...]" mark, unlike a cut message. The
    // ticket heading is written even though the ticket is null.
    EXPECT_EQ(0u, p.find(std::string(262144, 'L') + "\n\n=== TICKET ===\n"));
    EXPECT_EQ(std::string::npos, p.find("TAIL"));
    EXPECT_NE(std::string::npos, p.find("\n" + std::string(49048, 'm') + " [...]\n\n=== TASK ==="));
    // A run of 49,049 would mean one byte too many was kept; together with the line above this
    // fixes the cut at exactly 49,048.
    EXPECT_EQ(std::string::npos, p.find(std::string(49049, 'm')));
}

std::string Excerpt(const std::string& text, bool title)
{
    TextBuffer out{};
    if (title)
        AppendTitleExcerpt(&out, text.data(), (int32_t)text.size());
    else
        AppendExcerptLine(&out, text.data(), (int32_t)text.size());
    std::string s(out.CStr(), (size_t)out.Length());
    out.Release();
    return s;
}

TEST(PromptText, ExcerptLinesAndTitlesKeepingTheirPartNumber)
{
    // The limit is 160 bytes. A title ending in " (part 12)" gives those 10 bytes priority and
    // keeps 150 of the rest. With " (part 3)" 151 remain, but 149 plus a three-byte character is
    // 152, so that character goes. A suffix without digits or without its leading space is cut
    // like ordinary text, and so is one too long to fit: 7 bytes of " (part " plus 153 nines make
    // 160.
    struct Case {
        std::string text;
        bool title;
        std::string expected;
    } cases[] = {
        {std::string("a\tb\nc\rd\0e", 9), false, "a b c d e"},
        {std::string(159, 'x') + "\xC3\xA9" + "yy", false, std::string(159, 'x')},
        {std::string(160, 'x') + "zz", false, std::string(160, 'x')},
        {std::string(300, 't') + " (part 12)", true, std::string(150, 't') + " (part 12)"},
        {std::string(149, 't') + "\xE2\x82\xAC" + std::string(200, 't') + " (part 3)", true,
         std::string(149, 't') + " (part 3)"},
        {"Short (part 2)", true, "Short (part 2)"},
        {std::string(300, 't') + " (part x)", true, std::string(160, 't')},
        {std::string(300, 't') + "(part 1)", true, std::string(160, 't')},
        {" (part " + std::string(200, '9') + ")", true, " (part " + std::string(153, '9')},
    };
    for (const Case& c : cases) {
        std::string got = Excerpt(c.text, c.title);
        EXPECT_EQ(c.expected, got) << c.text.substr(0, 40);
        EXPECT_LE(got.size(), 160u);
    }
}

}  // namespace
