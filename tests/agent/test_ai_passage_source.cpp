// The drafts' passage search: SearchDocs over a real knowledge folder and
// index, handed to the grounding as name key, title line and passage text,
// the passage that matches best first.
#include <gtest/gtest.h>

#include <vector>

#include "agent/hv_ai_passage_source.h"
#include "knowledge/hv_knowledge_names.h"
#include "search/hv_feed_host.h"
#include "search/hv_knowledge_index.h"
#include "search/hv_knowledge_scan.h"
#include "tests/search/hv_knowledge_test_env.h"

namespace {

// Both tests write one Markdown file into the reset knowledge folder, open the index on a fresh
// SearchService, feed the folder in through a feed host and query with SearchDocsForGrounding,
// whose return value is checked as the number of hits. The service is initialised before the index
// is opened and destroyed after the last query. The hits show that each heading section becomes a
// passage of its own, named after its heading.
TEST(AiPassageSource, DraftsGetTheIndexedPassages)
{
    ASSERT_TRUE(hvtest::KnowledgeData::Get().ready);
    hvtest::KnowledgeData::Get().Reset();
    hvtest::WriteKnowledgeFile("Guide.md",
                               "# Install\nInstall the printer driver.\n\n# Reset\nHold the reset button.\n");
    SearchService service;
    InitSearchService(&service);
    OpenKnowledgeFileIndex(&service, nullptr);
    std::vector<GroundingPassage> hits;
    EXPECT_EQ(0, SearchDocsForGrounding(&service, "reset", &hits));  // building: none yet
    {
        // The inner block ends the feed host's life before the query below runs.
        hv_search_feedhost host(&service, nullptr);
        ASSERT_EQ(0, ScanKnowledgeFolder(&host));
    }
    // The file has two sections, but only the second holds these words, so one hit proves that the
    // file was split at its headings.
    ASSERT_EQ(1, SearchDocsForGrounding(&service, "reset button", &hits));
    char key[HV_KNOWLEDGE_KEY_SIZE];
    KnowledgeNameKey("Guide.md", key);
    EXPECT_EQ(key, hits[0].fkey);
    EXPECT_EQ("Reset", hits[0].name);
    EXPECT_NE(std::string::npos, hits[0].text.find("Hold the reset button."));
    DestroySearchService(&service);
}

TEST(AiPassageSource, TheBestMatchingPassageComesFirst)
{
    ASSERT_TRUE(hvtest::KnowledgeData::Get().ready);
    hvtest::KnowledgeData::Get().Reset();
    hvtest::WriteKnowledgeFile("Manual.md",
                               "# Install\nInstall the printer driver from the disc.\n\n"
                               "# Network\nConnect the printer to the office network.\n\n"
                               "# Reset\nHold the reset button for ten seconds to reset the network settings.\n");
    SearchService service;
    InitSearchService(&service);
    OpenKnowledgeFileIndex(&service, nullptr);
    {
        hv_search_feedhost host(&service, nullptr);
        ASSERT_EQ(0, ScanKnowledgeFolder(&host));
    }
    std::vector<GroundingPassage> hits;
    // Install shares no word with the query and is left out. Network holds one of the three words
    // and Reset holds them all, so a partial match still counts but ranks lower.
    ASSERT_EQ(2, SearchDocsForGrounding(&service, "reset network settings", &hits));
    EXPECT_EQ("Reset", hits[0].name);
    EXPECT_EQ("Network", hits[1].name);
    DestroySearchService(&service);
}

}  // namespace
