// hv_ai_grounding.h - the reference material of an AI reply draft: articles,
// knowledge-file passages and replies of similar resolved tickets found for
// the ticket and fitted into a fixed budget, the source lines that name them,
// and the instructions step that adds the reference rules and the product
// brief. Everything runs on the calling thread and keeps no state.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "db/hv_row_types.h"

struct SearchService;
struct TextBuffer;
class SupportStore;

// The rules sent with reference material; the reply composer shows the same text.
extern const char kReferenceGuidance[];

enum GroundingResult : int32_t {
    kGroundingOff = 0,
    kGroundingNotReady = 1,
    kGroundingOn = 2,
};

constexpr int32_t kGroundingBudget = 24000;
constexpr int32_t kGroundingSmallestCut = 800;
constexpr int32_t kGroundingArticleBody = 3000;
constexpr int32_t kGroundingPassageBody = 3072;
constexpr int32_t kGroundingTicketBody = 3000;
constexpr int32_t kProductBriefLimit = 4096;

// One piece of reference material.
struct GroundingBlock {
    std::string header;
    std::string body;
    std::string source;
    int32_t taken = -1;  // body bytes taken by the budget; -1 not taken
    bool cutByBudget = false;
    bool cutWhenBuilt = false;
};

// One passage hit of the knowledge-file index: the file's name key, the
// section's title line and the passage text.
struct GroundingPassage {
    std::string fkey;
    std::string name;
    std::string text;
};
// The knowledge-file passage search (best first). The search layer installs
// it where the index offers one; without it no passages are found.
typedef int (*GroundingPassageSearch)(SearchService* service, const char* query, std::vector<GroundingPassage>* hits);
void SetGroundingPassageSearch(GroundingPassageSearch search);

// Fits the blocks into the budget pass by pass (article i, passage i, ticket
// i) and writes the taken ones by kind into context, their source lines into
// sources. Returns the number of blocks emitted, -1 when an output ran out of
// memory (both are then empty).
int32_t EmitGroundingBlocks(std::vector<GroundingBlock>* articles, std::vector<GroundingBlock>* passages,
                            std::vector<GroundingBlock>* tickets, TextBuffer* context, TextBuffer* sources);

// Searches the three indexes for the ticket as the agent sid may see it;
// empties both outputs first. Returns a GroundingResult.
int32_t RetrieveGroundingContext(TextBuffer* context, SupportStore* store, uint64_t sid, const QueryRow* ticket,
                                 const MessageRowList* messages, TextBuffer* sources);

// Brief kinds reported in the draft's sources section.
enum BriefKind : int32_t {
    kBriefNone = 0,
    kBriefStandard = 1,
    kBriefOwn = 2,
};
const char* BriefKindName(int32_t kind);

// Adds to instructions the reference rules (when a brief remains or the
// context is not empty) and the product brief section. The brief is the
// agent's own when not empty, else the hook's; cut to 4,096 UTF-16 units with
// a logged warning. Returns the BriefKind; an allocation failure shows as
// instructions->Failed().
int32_t ApplyDraftInstructions(TextBuffer* instructions, uint32_t hookid, const TextBuffer* ownBrief,
                               const TextBuffer* hookBrief, bool haveContext);
