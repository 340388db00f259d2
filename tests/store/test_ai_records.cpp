// AI records on SQLite files and MariaDB: hooks stored with both credentials
// sealed and read back sealed, agents' prompts per hook version, and the
// knowledge-file register with its checks and duplicate clean-up.
#include <gtest/gtest.h>

#include <string>

#include "core/hv_sealing.h"
#include "db/hv_config_cache.h"
#include "db/hv_support_store.h"
#include "store/hv_ai_records.h"
#include "tests/store/hv_ticket_test_input.h"

namespace {

using hvtest::FaultAction;
using hvtest::FaultKind;
using hvtest::MakeRule;

// Tests the stored AI hooks, the agents' prompts and the knowledge-file register through the
// store, with direct SQL as the second view of each result. Opened unseals a copy of a credential,
// so a test can show that the database and the rows handed out hold sealed text that still leads
// back to the original. The fixture empties the hook table first and offers short builders for
// hooks and file rows. Return values matter throughout: -1 means refused input, 0 nothing found or
// changed, and a positive number success, a row count or a set of flags.
std::string Opened(const std::string& sealed)
{
    TextBuffer t = {};
    t.Assign(sealed.data(), static_cast<int32_t>(sealed.size()));
    std::string out = OpenSealedSecret(&t) == 0 ? std::string(t.CStr(), t.length) : "<unreadable>";
    t.Release();
    return out;
}

template <class B> class AIRecords : public hvtest::FaultStoreTest<B> {
protected:
    // The base set-up has to run first because it provides the database. After a skip or a fatal
    // failure there may be none to use, so the delete is left out.
    void SetUp() override
    {
        hvtest::FaultStoreTest<B>::SetUp();
        if (this->IsSkipped() || this->HasFatalFailure()) return;
        // The schema seeded its inactive hooks; start from none.
        this->Db().Exec("DELETE FROM helvn_s_aihook");
    }
    // The store takes an inactive flag, so active is inverted here: AddHook(1, ...) stores
    // isnotactive 0.
    uint32_t AddHook(int active, int order, const char* authheader, const char* key)
    {
        return static_cast<uint32_t>(this->Store()->InsertAIHook(
            active ? 0 : 1, order, "Hook", 1, "https://ai.example/v1", authheader, "Be brief.", 1, "m1", key));
    }
    // lastseen stays 0, which asks the save to fill in the current time. The caller must free the
    // row's strings.
    AIKnowFileRow File(const char* key, const char* sha, int32_t status, int32_t nchunks)
    {
        AIKnowFileRow f;
        ClearAIKnowFileRow(&f);
        AssignCStringToBuffer(&f.namekey, key);
        AssignCStringToBuffer(&f.sha256, sha);
        AssignCStringToBuffer(&f.name, "guide.pdf");
        f.status = status;
        f.nchunks = nchunks;
        f.filesize = 4096;
        return f;
    }
};
TYPED_TEST_SUITE(AIRecords, hvtest::StoreBackends, hvtest::StoreBackendNames);

TYPED_TEST(AIRecords, HookCredentialsAreStoredSealedAndReadSealed)
{
    uint32_t id = this->AddHook(1, 20, "X-Api-Token: tok-991", "sk-secret-123");
    ASSERT_NE(0u, id);
    auto row = this->Db().Query("SELECT apikey, authheader, isnotactive, hooktype FROM helvn_s_aihook");
    ASSERT_EQ(1u, row.size());
    // Searching the raw columns for part of the plain text shows that it was not stored in the
    // clear; opening them afterwards shows that nothing was lost.
    EXPECT_EQ(std::string::npos, row[0][0].find("sk-secret"));
    EXPECT_EQ(std::string::npos, row[0][1].find("tok-991"));
    EXPECT_EQ("sk-secret-123", Opened(row[0][0]));
    EXPECT_EQ("X-Api-Token: tok-991", Opened(row[0][1]));
    EXPECT_EQ("0", row[0][2]);
    EXPECT_EQ("1", row[0][3]);

    // Empty credentials stay empty; inactive hooks are not handed out.
    uint32_t plain = this->AddHook(1, 10, "", "");
    // Its display order of 5 is the lowest, so this hook would come first in the list if inactive
    // hooks were included.
    uint32_t off = this->AddHook(0, 5, "", "");
    ASSERT_NE(0u, off);
    AIHookRowList hooks;
    ASSERT_EQ(2, this->Store()->ListAIHooks(&hooks));
    EXPECT_EQ(plain, hooks.first->hookid);  // display order first
    EXPECT_EQ(0, hooks.first->apikey.length);
    EXPECT_EQ(0, hooks.first->authheader.length);
    // The order-20 hook comes last, and its header is still sealed in the row: reading leaves the
    // opening to the caller.
    EXPECT_EQ("X-Api-Token: tok-991", Opened(hooks.last->authheader.CStr()));
    FreeAIHookRowList(&hooks);

    AIHookRow one;
    ClearAIHookRow(&one);
    EXPECT_EQ(1, this->Store()->ReadAIHookById(id, &one));
    EXPECT_EQ("sk-secret-123", Opened(one.apikey.CStr()));
    FreeAIHookRowStrings(&one);
    // Neither an inactive hook nor an unknown id is found. With no row to fill, the null output is
    // acceptable here.
    EXPECT_EQ(0, this->Store()->ReadAIHookById(off, nullptr));
    EXPECT_EQ(0, this->Store()->ReadAIHookById(9999, nullptr));
}

TYPED_TEST(AIRecords, PromptsBelongToOneHookVersion)
{
    SupportStore* s = this->Store();
    ScopedTextBuffer ins, brief;
    // Refused in turn are an empty text, a prompt kind of 2 and agent 0. The count below confirms
    // that none of them left a row.
    EXPECT_EQ(-1, s->SaveAgentAIPrompt(4, 2, 100, "", 0, 0));
    EXPECT_EQ(-1, s->SaveAgentAIPrompt(4, 2, 100, "x", 1, 2));
    EXPECT_EQ(-1, s->SaveAgentAIPrompt(0, 2, 100, "x", 1, 0));
    EXPECT_EQ(0, this->Db().Count("helvn_s_solveraiprompt"));

    ASSERT_EQ(1, s->SaveAgentAIPrompt(4, 2, 100, "Our product", 11, AgentPromptProductBrief));
    // The result is a set of flags: 1 for instructions, 2 for the product brief. Only the brief is
    // stored so far, so it is 2, and 3 once both are.
    EXPECT_EQ(2, s->GetAgentAIPrompt(4, 2, 100, ins.get(), brief.get()));
    EXPECT_STREQ("Our product", brief.CStr());
    ASSERT_EQ(1, s->SaveAgentAIPrompt(4, 2, 100, "Be kind", 7, AgentPromptInstructions));
    EXPECT_EQ(1, this->Db().Count("helvn_s_solveraiprompt"));  // the same row
    EXPECT_EQ(3, s->GetAgentAIPrompt(4, 2, 100, ins.get(), brief.get()));
    EXPECT_STREQ("Be kind", ins.CStr());
    // The hook made anew (another adddate) starts without prompts.
    EXPECT_EQ(0, s->GetAgentAIPrompt(4, 2, 200, ins.get(), brief.get()));
    // The buffer held "Be kind" from the previous read; a read that finds nothing must clear it,
    // or the old prompt would appear to belong to the new hook version.
    EXPECT_EQ(0, ins.text.length);
    EXPECT_EQ(0, s->GetAgentAIPrompt(0, 2, 100, ins.get(), brief.get()));

    // Resetting one kind keeps the row while the other kind still has text, so the next read
    // returns 1. Once the second kind is cleared too, the row itself is removed.
    EXPECT_EQ(1, s->ResetAgentAIPrompt(4, 2, AgentPromptProductBrief));
    EXPECT_EQ(1, s->GetAgentAIPrompt(4, 2, 100, ins.get(), brief.get()));
    EXPECT_EQ(0, s->ResetAgentAIPrompt(4, 2, AgentPromptProductBrief));  // nothing left to clear
    EXPECT_EQ(1, s->ResetAgentAIPrompt(4, 2, AgentPromptInstructions));
    EXPECT_EQ(0, this->Db().Count("helvn_s_solveraiprompt"));
    // An unknown kind is refused with -1, distinct from the 0 for nothing to clear.
    EXPECT_EQ(-1, s->ResetAgentAIPrompt(4, 2, 5));

    // A reset reaches rows of older hook versions too.
    ASSERT_EQ(1, s->SaveAgentAIPrompt(4, 2, 100, "old", 3, AgentPromptInstructions));
    ASSERT_EQ(1, s->SaveAgentAIPrompt(4, 2, 200, "new", 3, AgentPromptInstructions));
    // The reset takes no hook version, so it clears the rows for 100 and 200 together and returns
    // 2.
    EXPECT_EQ(2, s->ResetAgentAIPrompt(4, 2, AgentPromptInstructions));
    EXPECT_EQ(0, this->Db().Count("helvn_s_solveraiprompt"));

    // An update lost after applying is repeated (the values are absolute).
    ASSERT_EQ(1, s->SaveAgentAIPrompt(4, 2, 100, "v1", 2, AgentPromptInstructions));
    this->Faults().Add(
        MakeRule(FaultKind::Update, "UPDATE helvn_s_solveraiprompt SET instructions = ?", FaultAction::RunThenLose));
    // The first attempt has already written v2 when its answer is lost. The repeat writes the same
    // value again, and the save must still report 1.
    EXPECT_EQ(1, s->SaveAgentAIPrompt(4, 2, 100, "v2", 2, AgentPromptInstructions));
    EXPECT_EQ("v2", this->Db().Value("SELECT instructions FROM helvn_s_solveraiprompt"));
}

TYPED_TEST(AIRecords, KnowledgeFileRegister)
{
    SupportStore* s = this->Store();
    const std::string hash(64, 'c');
    // A key must be exactly 16 lower-case hex characters, a hash either empty or 64 characters
    // long. Statuses -1 and 5 and a negative chunk count are refused.
    struct Case {
        const char* key;
        std::string sha;
        int32_t status, nchunks, expected;
    } cases[] = {
        {"0123456789abcdef", hash, 2, 3, 1},   {"0123456789ABCDEF", hash, 2, 3, -1},            // capital letters
        {"0123456789abcde", hash, 2, 3, -1},                                                    // 15 characters
        {"0123456789abcdef0", hash, 2, 3, -1}, {"0123456789abcdef", hash.substr(1), 2, 3, -1},  // a 63-character hash
        {"0123456789abcdef", "", 2, 3, 1},                                                      // no hash yet
        {"0123456789abcdef", hash, 5, 3, -1},  {"0123456789abcdef", hash, -1, 3, -1},
        {"0123456789abcdef", hash, 4, -1, -1},
    };
    for (const Case& c : cases) {
        AIKnowFileRow f = this->File(c.key, c.sha.c_str(), c.status, c.nchunks);
        EXPECT_EQ(c.expected, s->SaveKnowledgeFile(&f)) << c.key << " " << c.sha.size() << " " << c.status;
        FreeAIKnowFileRowStrings(&f);
    }
    // Two cases are accepted but share one key, so the second updated the row of the first.
    EXPECT_EQ(1, this->Db().Count("helvn_s_aiknowfile"));
    // lastseen 0 became the time of the save.
    EXPECT_LE(CurrentUnixTime() - 5, std::stoll(this->Db().Value("SELECT lastseen FROM helvn_s_aiknowfile")));

    // Two rows of one key (a lost insert's duplicate): the newer is updated, the older goes.
    ASSERT_TRUE(this->Db().Exec("INSERT INTO helvn_s_aiknowfile (adddate, lastupdated, namekey, name, filesize, "
                                "mtime, sha256, nchunks, lastseen, status, statusnote) VALUES (1, 1, "
                                "'0123456789abcdef', 'dup', 1, 1, '', 0, 1, 0, '')"));
    // The row just planted has the highest id, so it is the one expected to survive.
    std::string newer = this->Db().Value("SELECT MAX(fileid) FROM helvn_s_aiknowfile");
    AIKnowFileRow f = this->File("0123456789abcdef", "", 3, 9);
    // A lastseen that is already set is stored as given, in contrast to the 0 above.
    f.lastseen = 777;
    std::string note(700, 'n');
    AssignCStringToBuffer(&f.statusnote, note.c_str());
    EXPECT_EQ(1, s->SaveKnowledgeFile(&f));
    FreeAIKnowFileRowStrings(&f);
    auto rows = this->Db().Query("SELECT fileid, nchunks, lastseen, LENGTH(statusnote) FROM helvn_s_aiknowfile");
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ(newer, rows[0][0]);
    EXPECT_EQ("9", rows[0][1]);
    EXPECT_EQ("777", rows[0][2]);
    // The 700-byte note is shortened to 624 bytes when saved; its length does not make the save
    // fail.
    EXPECT_EQ("624", rows[0][3]);

    // A key with a capital letter is refused with -1 before the valid delete. Deleting the same
    // key twice gives 1 and then 0, so a missing row is not an error.
    EXPECT_EQ(-1, s->DeleteKnowledgeFile("0123456789abcdeF"));
    EXPECT_EQ(1, s->DeleteKnowledgeFile("0123456789abcdef"));
    EXPECT_EQ(0, s->DeleteKnowledgeFile("0123456789abcdef"));
}

}  // namespace
