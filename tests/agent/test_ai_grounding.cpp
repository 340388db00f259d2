// test_ai_grounding.cpp - the reference material of AI drafts: which
// articles, knowledge-file passages and resolved tickets a ticket finds (on a
// real SQLite store and real index folders), the byte budget that fits them,
// and the instructions step with the product brief.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/hv_ai_grounding.h"
#include "core/hv_text_buffer.h"
#include "db/hv_support_store.h"
#include "search/hv_kb_index.h"
#include "search/hv_search_engine.h"
#include "tests/search/hv_search_store_test.h"

namespace {

std::string Str(const TextBuffer& t)
{
    return std::string(t.CStr(), (size_t)t.Length());
}

std::vector<GroundingPassage> g_passages;
// The hits are returned whatever the service or the query text, so all filtering seen in the
// results is done by the code under test. They are copied, which lets several runs use the same
// list.
int FakePassageSearch(SearchService*, const char*, std::vector<GroundingPassage>* hits)
{
    *hits = g_passages;
    return (int)hits->size();
}

const char kKeyA[] = "0123456789abcdef";
const char kKeyB[] = "fedcba9876543210";
const char kKeyOff[] = "00000000000000aa";

class Grounding : public hvtest::SearchStoreTest<hvtest::SqliteBackend> {
protected:
    void SetUp() override
    {
        hvtest::SearchStoreTest<hvtest::SqliteBackend>::SetUp();
        // A failed ASSERT in the base SetUp returns only from that function. Without this check
        // the code would go on to use a store that may not be there.
        if (HasFatalFailure()) return;
        // Status ids come from the store, so they are looked up by code: the first with code 600
        // serves as resolved and the first below 400 as open. The zero test keeps the first match.
        for (const StatusRowNode* s = Store()->statusList.first; s; s = s->next) {
            if (s->code == 600 && !resolved_) resolved_ = s->statusid;
            if (s->code < 400 && !open_) open_ = s->statusid;
        }
        ASSERT_NE(0u, resolved_);
        ASSERT_NE(0u, open_);
        InitSearchService(&service_);
        Store()->searchService = &service_;
        SetGroundingPassageSearch(FakePassageSearch);
        g_passages.clear();
    }
    void TearDown() override
    {
        // The hook and the store's pointer are taken back before the service is destroyed, so
        // nothing refers to it afterwards. The base class comes last because it takes down the
        // store.
        SetGroundingPassageSearch(nullptr);
        Store()->searchService = nullptr;
        DestroySearchService(&service_);
        QueryRowFree();
        hvtest::SearchStoreTest<hvtest::SqliteBackend>::TearDown();
    }
    // Runs before each load and once more in TearDown, so that a second Run in a test does not
    // leak the ticket and messages of the first.
    void QueryRowFree()
    {
        FreeQueryRowStrings(&ticket_);
        FreeMessageRowList(&messages_);
    }
    // ASSERT_TRUE leaves only this helper. A failing statement marks the test as failed, but the
    // steps after the call still run.
    void Exec(const std::string& sql) { ASSERT_TRUE(Db().Exec(sql)) << sql; }
    void Ticket(uint64_t qid, const std::string& subject, uint32_t dept, uint32_t status, uint64_t sid,
                uint64_t mergedto = 0)
    {
        AddTicket(qid, "HV-" + std::to_string(qid), subject, dept);
        Exec("UPDATE helvn_s_query SET statusid = " + std::to_string(status) + ", sid = " + std::to_string(sid) +
             ", mergedto = " + std::to_string(mergedto) + " WHERE qid = " + std::to_string(qid));
    }
    // The type decides the use of a message: the texts quoted as a resolution below are all of
    // type 200, while type 100 is never quoted.
    void Message(uint64_t mid, uint64_t qid, int type, const std::string& text)
    {
        AddMessage(mid, qid, mid, text);
        Exec("UPDATE helvn_s_message SET msgtype = " + std::to_string(type) + " WHERE mid = " + std::to_string(mid));
    }
    void KnowFile(const std::string& key, const std::string& name, int status)
    {
        Exec("INSERT INTO helvn_s_aiknowfile (adddate, lastupdated, namekey, name, filesize, mtime, sha256, nchunks, "
             "lastseen, status, statusnote) VALUES (1, 1, '" +
             key + "', '" + name + "', 1, 1, '', 1, 1, " + std::to_string(status) + ", '')");
    }
    // The ticket index holds one document per (mid, qid, text).
    void TicketIndex(const std::vector<std::tuple<uint64_t, uint64_t, std::string>>& docs)
    {
        hvtest::BuildTicketIndex(Data().File("hvtindex"), 1, 1, 1, [&](SearchIndexEnvironment* env) {
            for (const auto& d : docs) hvtest::AddMessageDoc(env, std::get<0>(d), std::get<1>(d), std::get<2>(d));
        });
        // Building the folder is not enough, as the retrieval goes by this state. The tests set it
        // by hand because no indexer runs here.
        service_.ticketIndexState.exchange(kSearchIndexReady);
    }
    // The article index as the rows say (the store may say otherwise later).
    void KbIndex(const KBArticleRowList& rows)
    {
        std::string folder = Data().File("hvkbindex");
        SearchIndexEnvironment env;
        ConfigureTicketIndexEnvironment(&env, HV_INDEX_MEMORY_BYTES);
        SearchEngineError error;
        ASSERT_EQ(0, env.Create(folder.c_str(), &error)) << error.text;
        // An empty index is created and closed first, so that BuildKBIndexFromDB finds a folder it
        // can open and fill.
        ASSERT_EQ(0, env.Close(&error)) << error.text;
        int failed = 0;
        // The row count as result means that every article went in; a shortfall would make later
        // results hard to explain.
        ASSERT_EQ(rows.count, BuildKBIndexFromDB(folder.c_str(), rows, &failed));
        service_.kbIndexState.exchange(kSearchIndexReady);
    }
    int32_t Run(uint64_t qid, uint64_t sid, std::string* context, std::string* sources)
    {
        QueryRowFree();
        // Freeing the strings is not a reset. Clearing the row keeps values of the last ticket
        // from showing through in the next one.
        ClearQueryRow(&ticket_);
        EXPECT_EQ(1, Store()->FindTicketById(qid, &ticket_));
        EXPECT_LE(0, Store()->ListTicketMessages(qid, &messages_));
        TextBuffer c{}, s{};
        int32_t r = RetrieveGroundingContext(&c, Store(), sid, &ticket_, &messages_, &s);
        *context = Str(c);
        *sources = Str(s);
        c.Release();
        s.Release();
        return r;
    }

public:
    // Public because AddRankedArticles is a free function and could not call a protected member.
    void Article(const std::string& title, const std::string& content, int internal)
    {
        AddArticle(title, content, internal, 0);
    }

protected:
    SearchService service_;
    QueryRow ticket_{};
    MessageRowList messages_;
    uint32_t resolved_ = 0, open_ = 0;
};

// Printer articles ranked by how often they say "printer": kbid 1 best.
void AddRankedArticles(Grounding* g, KBArticleRowList* rows, int n)
{
    // Each article has 14 words, so length does not affect the ranking: number 1 has 12 times
    // printer and 2 times widget, number 5 has 4 and 10. From 7 on no printer would be left. The
    // store must number its articles from 1 for kbid to agree with i.
    for (int i = 1; i <= n; i++) {
        std::string content;
        for (int k = 0; k < 14 - 2 * i; k++) content += "printer ";
        for (int k = 0; k < 2 * i; k++) content += "widget ";
        g->Article("Article " + std::to_string(i), content, i == 4 ? 1 : 0);
        KBArticleRowNode* row = AppendKBArticleRow(rows);
        row->kbid = (uint64_t)i;
        row->title.AppendCStr(("Article " + std::to_string(i)).c_str());
        row->content.AppendCStr(content.c_str());
        row->isinternal = i == 4 ? 1 : 0;
    }
}

TEST_F(Grounding, EachKindFindsWhatTheRulesAllowAndNothingElse)
{
    // Agent 9 sees department 1 only where assigned, department 2 fully.
    for (const char* row : {"9, 1, 1, 1", "9, 2, 1, 0"}) {
        // The four values are sid, deptid, allowview and viewonlyassigned, which start the column
        // list behind the first three constants.
        std::string v = row;
        Exec("INSERT INTO helvn_s_permissions (adddate, isnotactive, displayorder, sid, deptid, allowview, "
             "viewonlyassigned, viewonlyfrom, viewonlyto, viewonlyorg, viewonlycf, viewonlyorgname, viewonlycfname, "
             "viewonlycfvalue, allowassign, allowreply, allownote, changepriority, allowescalation, changestatus, "
             "changedept, changesla, dolink, dosplit, domerge, domove, dodelete, addkb, editkb, publishkb, deletekb, "
             "publishpredef, miscperms) VALUES (0, 0, 1, " +
             v + ", 0, 0, 0, 0, '', '', '', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0)");
    }
    // Permissions are read from the store's cached lists, so rows inserted by SQL take effect only
    // after this reload.
    ASSERT_EQ(0, Store()->LoadConfiguration());
    Ticket(1, "Printer jam", 1, open_, 9);
    Message(1, 1, 100, "printer jam again");
    Ticket(2, "Printer fixed", 1, resolved_, 9);
    // Ticket 2 has two replies, and the expected context quotes this one, the first, and not the
    // later one.
    Message(2, 2, 100, "printer");
    Message(3, 2, 200, "Clean the roller.");
    Message(4, 2, 200, "Second reply");
    // Agent 9 may view department 2 without limits, yet this ticket must stay out, so being
    // visible is not enough: the department has to be that of the current ticket.
    Ticket(3, "Other department", 2, resolved_, 9);
    Message(5, 3, 200, "Other dept reply");
    Ticket(4, "Still open", 1, open_, 9);
    Message(6, 4, 200, "Open reply");
    Ticket(5, "Merged away", 1, resolved_, 9, 2);
    Ticket(6, "Not yours", 1, resolved_, 8);
    Message(7, 6, 200, "Hidden reply");
    // This ticket is resolved and the agent's own, but it has no message of type 200 and so no
    // resolution to offer.
    Ticket(7, "No reply", 1, resolved_, 9);
    Message(8, 7, 100, "printer");
    Ticket(8, "Toner", 1, resolved_, 9);
    Message(9, 8, 200, "Replace\tthe toner.");
    // Best first: the current ticket, the merged one, then the others.
    TicketIndex({{1, 1, "printer jam printer jam"},
                 {10, 5, "printer jam printer"},
                 {11, 2, "printer jam"},
                 {12, 3, "printer jam widget"},
                 {13, 4, "printer jam widget widget"},
                 {14, 6, "printer jam widget widget widget"},
                 {15, 7, "printer widget widget widget"},
                 {16, 8, "printer widget widget widget widget"}});
    KBArticleRowList rows;
    AddRankedArticles(this, &rows, 5);
    // The index below is built from the rows, which know nothing of the drafts. It therefore still
    // offers its two best articles, and the store's word must keep them out.
    Exec("UPDATE helvn_s_kbarticle SET isdraft = 1 WHERE kbid IN (1, 2)");
    KbIndex(rows);
    FreeKBArticleRowList(&rows);
    KnowFile(kKeyA, "Guide.md", 0);
    KnowFile(kKeyB, "Manual.html", 4);
    KnowFile(kKeyOff, "Refused.md", 1);
    std::string big(5000, 'p');
    // The passages are in ranking order. Those with no key, a refused file or an empty text drop
    // out. Guide.md yields only its first two, so Three, Four and Five are passed over and
    // Manual.html still gets its turn.
    g_passages = {
        {kKeyA, "Intro", "a1"}, {"", "x", "no key"},   {kKeyOff, "R", "refused file"}, {kKeyA, "", big},
        {kKeyA, "Three", "a3"}, {kKeyA, "Four", "a4"}, {kKeyA, "Five", "a5"},          {kKeyB, "Setup (part 2)", "b1"},
        {kKeyB, "Empty", ""}};
    service_.knowledgeFileIndexState.exchange(kSearchIndexReady);

    std::string context, sources;
    EXPECT_EQ(kGroundingOn, Run(1, 9, &context, &sources));
    // Each source is one line of tab-separated fields, the kind first. A passage without a heading
    // keeps its last tab, so the number of fields stays the same.
    EXPECT_EQ("kb\t3\tArticle 3\nkb\t4\tArticle 4\nkb\t5\tArticle 5\n"
              "doc\tGuide.md\tIntro\ndoc\tGuide.md\t\ndoc\tManual.html\tSetup (part 2)\n"
              "ticket\tHV-2\tPrinter fixed\nticket\tHV-8\tToner\n",
              sources);
    // Article 3 has 14 - 6 = 8 times printer and 6 times widget. It is internal article 4 that
    // follows, so agents' drafts may draw on internal articles too.
    std::string expected = "=== RELEVANT ARTICLE: Article 3 ===\nprinter printer printer printer printer printer "
                           "printer printer widget widget widget widget widget widget \n\n";
    EXPECT_EQ(0u, context.find(expected));
    // The passage of 5,000 bytes is cut to 3,072 and marked. A passage without a heading is titled
    // by its file name alone, and the tab in the toner reply is kept as it was.
    EXPECT_NE(std::string::npos, context.find("=== DOCUMENT PASSAGE: Guide.md > Intro ===\na1\n\n"
                                              "=== DOCUMENT PASSAGE: Guide.md ===\n" +
                                              std::string(3072, 'p') +
                                              " [...]\n\n"
                                              "=== DOCUMENT PASSAGE: Manual.html > Setup (part 2) ===\nb1\n\n"
                                              "=== SIMILAR RESOLVED TICKET: Printer fixed ===\nResolution:\n"
                                              "Clean the roller.\n\n"
                                              "=== SIMILAR RESOLVED TICKET: Toner ===\nResolution:\nReplace\tthe "
                                              "toner.\n\n"));
    EXPECT_EQ(context.size() - 2, context.rfind("\n\n"));

    // The store hides an article the index still offers: it is skipped.
    Exec("UPDATE helvn_s_kbarticle SET ishidden = 1 WHERE kbid = 3");
    EXPECT_EQ(kGroundingOn, Run(1, 9, &context, &sources));
    EXPECT_EQ(0u, sources.find("kb\t4\tArticle 4\nkb\t5\tArticle 5\ndoc\t"));
}

TEST_F(Grounding, ResultFollowsTheIndexStatesWhenNothingIsFound)
{
    // Both tickets must find nothing: the index holds just ticket 1 itself, and ticket 2 has
    // neither subject nor messages to search with.
    Ticket(1, "Printer", 1, open_, 0);
    Ticket(2, "", 1, open_, 0);
    // State 1 in any index gives not ready, even beside a 0. Without a 1, a single 0 gives off,
    // and only 2 for all three gives on. Ticket 2 has nothing to search for, yet it follows the
    // same rule.
    struct Case {
        int ticket, kb, files;
        uint64_t qid;
        int32_t result;
    } cases[] = {
        {0, 0, 0, 1, kGroundingOff},      {1, 0, 0, 1, kGroundingNotReady}, {1, 2, 0, 1, kGroundingNotReady},
        {2, 2, 2, 1, kGroundingOn},       {2, 2, 0, 1, kGroundingOff},      {2, 2, 2, 2, kGroundingOn},
        {1, 2, 1, 2, kGroundingNotReady},
    };
    TicketIndex({{1, 1, "printer"}});
    KBArticleRowList none;
    KbIndex(none);
    for (const Case& c : cases) {
        // The index helpers have just set two of these states to ready, so each case must set all
        // three again.
        service_.ticketIndexState.exchange(c.ticket);
        service_.kbIndexState.exchange(c.kb);
        service_.knowledgeFileIndexState.exchange(c.files);
        std::string context = "x", sources = "x";
        EXPECT_EQ(c.result, Run(c.qid, 9, &context, &sources)) << c.ticket << c.kb << c.files << " " << c.qid;
        EXPECT_EQ("", context);
        EXPECT_EQ("", sources);
    }
}

// The header length includes its line break, so it must be at least 1. A block costs header, body
// and 2 bytes for the blank line: Block(30, 3000) takes 3,032.
GroundingBlock Block(int header, int body, bool cutWhenBuilt = false, const std::string& source = "s")
{
    GroundingBlock b;
    b.header = std::string(header - 1, 'h') + "\n";
    b.body = std::string(body, 'b');
    b.cutWhenBuilt = cutWhenBuilt;
    b.source = source;
    return b;
}

TEST(GroundingBudget, PassesTakeWholeBlocksThenCutOneOrSkipBelowTheSmallestCut)
{
    // Each pass takes one block of every kind. In the first case two passes use 18,336 bytes and
    // the third article brings it to 21,368. Of the 2,632 left, header, cut mark and blank line
    // take 30 + 6 + 2, so 2,594 bytes of the passage remain. Of the budget of 24,000, 700 left is
    // too little for a cut, but 1,000 is enough to try one.
    struct Case {
        const char* name;
        std::vector<GroundingBlock> a, p, t;
        std::vector<int32_t> taken;  // a..., p..., t...
        int32_t emitted;
        size_t length;
    } cases[] = {
        // 3 x 3,032 + 3 x 3,104 + 3 x 3,032: the third passage overflows with 2,632 left and is cut.
        {"cut",
         {Block(30, 3000), Block(30, 3000), Block(30, 3000)},
         {Block(30, 3072), Block(30, 3072), Block(30, 3072)},
         {Block(30, 3000), Block(30, 3000), Block(30, 3000)},
         {3000, 3000, 3000, 3072, 3072, 2594, 3000, 3000, -1},
         8,
         24000},
        // 700 bytes left: the passage is skipped, a smaller ticket block still fits whole.
        {"skip", {Block(1, 23297)}, {Block(1, 1000)}, {Block(1, 600)}, {23297, -1, 600}, 2, 23903},
        // A cut that would leave no byte ends the passes.
        {"nothing left", {Block(1, 22997)}, {Block(995, 100)}, {Block(1, 10)}, {22997, -1, -1}, 1, 23000},
        // A block cut when built costs 8 and keeps its mark.
        {"marked", {}, {Block(10, 3072, true)}, {}, {3072}, 1, 10 + 3072 + 8},
    };
    // The loop variable is not const because the emitter writes into each block how much of its
    // body it took, with -1 for a block left out.
    for (Case& c : cases) {
        TextBuffer context{}, sources{};
        EXPECT_EQ(c.emitted, EmitGroundingBlocks(&c.a, &c.p, &c.t, &context, &sources)) << c.name;
        std::vector<int32_t> taken;
        for (auto* k : {&c.a, &c.p, &c.t})
            for (const GroundingBlock& b : *k) taken.push_back(b.taken);
        EXPECT_EQ(c.taken, taken) << c.name;
        EXPECT_EQ(c.length, (size_t)context.Length()) << c.name;
        EXPECT_EQ(std::string((size_t)c.emitted * 2, 's').size(), (size_t)sources.Length()) << c.name;
        context.Release();
        sources.Release();
    }
    // The cut steps back before a continuation byte and says " [...]".
    std::vector<GroundingBlock> a = {Block(1, 23000)}, p = {Block(1, 0)}, t;
    p[0].body = std::string(987, 'x') + "\xE2\x82\xAC" + std::string(100, 't');  // the cut at 988 falls inside
    TextBuffer context{}, sources{};
    // The article uses 23,003 bytes and leaves 997. Without header, mark and blank line that is
    // 988, which would keep one byte of the three-byte character, so the cut moves back to 987.
    EXPECT_EQ(2, EmitGroundingBlocks(&a, &p, &t, &context, &sources));
    EXPECT_EQ(987, p[0].taken);
    EXPECT_EQ("\n" + std::string(987, 'x') + " [...]\n\n", Str(context).substr(Str(context).size() - 996));
    context.Release();
    sources.Release();
}

// The log hook is a plain function pointer and cannot carry an object, so the lines are collected
// in a static list that each case empties first.
struct Lines {
    static std::vector<std::string>& All()
    {
        static std::vector<std::string> lines;
        return lines;
    }
    static int Sink(const char* text)
    {
        All().push_back(text);
        return 1;
    }
};

TEST(DraftInstructions, GuidanceAndBriefWithTheBriefCut)
{
    const std::string guidance = std::string("\n\n") + kReferenceGuidance;
    const std::string section = "\n\n=== REFERENCE: WHAT WE SUPPORT (product brief) ===\n";
    // The emoji takes four bytes but counts as two characters in the warning: 4,095 + 2 + 2 =
    // 4,099. Only one character is left before the limit of 4,096, so the whole emoji is dropped.
    std::string longWell = std::string(4095, 'a') + "\xF0\x9F\x98\x80" + "zz";
    // The byte 0xFF cannot occur in UTF-8, so this brief is measured and cut in bytes: 4,094 + 1 +
    // 5 = 4,100, of which the first 4,096 are kept.
    std::string longBad = std::string(4094, 'a') + "\xFF" + std::string(5, 'b');
    // An own brief replaces the standard one even when it holds only white space, which then means
    // no brief at all. The guidance is added when there is either a brief or context, so it can
    // appear without the section.
    struct Case {
        std::string own, hook;
        bool context;
        int32_t kind;
        std::string added;
        std::string line;
    } cases[] = {
        {"", "", false, kBriefNone, "", ""},
        {"", "", true, kBriefNone, guidance, ""},
        {"", "We sell X.", false, kBriefStandard, guidance + section + "We sell X.\n", ""},
        {"Mine", "We sell X.", true, kBriefOwn, guidance + section + "Mine\n", ""},
        {" \n\t", "We sell X.", false, kBriefNone, "", ""},
        {"", longWell, false, kBriefStandard, guidance + section + std::string(4095, 'a') + "\n",
         "WARNING: AI drafting: the standard product brief for AI connection 7 is 4099 characters, over the 4096 "
         "limit - only its first 4095 characters were sent"},
        {longBad, "", false, kBriefOwn, guidance + section + longBad.substr(0, 4096) + "\n",
         "WARNING: AI drafting: the agent's own product brief for AI connection 7 is 4100 bytes of ill-formed UTF-8, "
         "over the 4096 limit - only its first 4096 bytes were sent"},
    };
    SetLogSink(&Lines::Sink);
    for (const Case& c : cases) {
        Lines::All().clear();
        TextBuffer ins{}, own{}, hook{};
        ins.AppendCStr("Be kind.");
        own.Assign(c.own.data(), (int32_t)c.own.size());
        hook.Assign(c.hook.data(), (int32_t)c.hook.size());
        EXPECT_EQ(c.kind, ApplyDraftInstructions(&ins, 7, &own, &hook, c.context)) << c.own << "|" << c.hook.size();
        EXPECT_EQ("Be kind." + c.added, Str(ins)) << c.own << "|" << c.hook.size();
        // Compares the whole list, so a second warning or one in a case that expects none fails as
        // well.
        EXPECT_EQ(c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line}, Lines::All());
        for (TextBuffer* t : {&ins, &own, &hook}) t->Release();
    }
    // The sink is global to the process, so it is taken out again before other tests write to the
    // log.
    SetLogSink(nullptr);
    EXPECT_STREQ("none", BriefKindName(kBriefNone));
    EXPECT_STREQ("standard", BriefKindName(kBriefStandard));
    EXPECT_STREQ("own", BriefKindName(kBriefOwn));
}

}  // namespace
