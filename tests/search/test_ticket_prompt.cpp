// test_ticket_prompt.cpp - the ticket prompt: its blocks in order, the
// conversation weight that drops the oldest messages, and one oversized
// message cut at a character boundary.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/hv_text_buffer.h"
#include "db/hv_row_types.h"
#include "search/hv_ticket_prompt.h"

namespace {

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
    EXPECT_EQ(bare.size() - strlen(kDefaultPromptTask) - 1, bare.rfind(kDefaultPromptTask));
    FreeQueryRowStrings(&ticket);
}

TEST(TicketPrompt, ConversationWeightDropsOldestAndCutsALoneGiant)
{
    Conversation many;
    for (int i = 0; i < 40; i++) many.Add(100, "R", "", "m" + std::to_string(i) + std::string(1998, 'x'));
    std::string p = Build(nullptr, many, nullptr, nullptr, nullptr);
    // 40 x 2,096 = 83,840; dropping 17 leaves 23 x 2,096 = 48,208 <= 49,152.
    EXPECT_NE(std::string::npos, p.find("(17 earlier messages omitted)\n\n"));
    EXPECT_EQ(std::string::npos, p.find("\nm16x"));
    EXPECT_NE(std::string::npos, p.find("\nm17x"));
    EXPECT_NE(std::string::npos, p.find("\nm39x"));

    Conversation giant;
    std::string text(49047, 'a');
    text += "\xC3\xA9";  // a two-byte character across the 49,048-byte cut
    text += std::string(50000, 'b');
    giant.Add(100, "R", "", text);
    p = Build(nullptr, giant, nullptr, nullptr, nullptr);
    EXPECT_EQ(std::string::npos, p.find("omitted"));
    EXPECT_NE(std::string::npos, p.find(std::string(49047, 'a') + " [...]\n\n=== TASK ==="));
}

}  // namespace
