// hv_ai_records.h - the reads of the AI records that work on a bare
// connection: an agent's newest prompt row for a hook version, and the rows of
// a knowledge file's name key.  The other AI operations are SupportStore
// methods (store/hv_ai_records.cpp).
#pragma once

#include <cstdint>

#include "db/hv_dbu.h"
#include "db/hv_row_types.h"

// The text an agent prompt operation works on.
enum AgentPromptPart : int32_t {
    AgentPromptInstructions = 0,
    AgentPromptProductBrief = 1,
};

// The newest prompt row of the agent, hook and hook version appended to out;
// rows read (0 or 1), or -1.
int32_t FindAgentAIPromptRow(CDBU* connection, uint32_t aihookid, uint64_t sid, int64_t hookadddate,
                             SolverAIPromptRowList* out);

// The rows of a name key, newest first (only the newest with newestOnly);
// rows read, or -1.
int32_t FindKnowledgeFileRow(CDBU* connection, const char* namekey, int32_t newestOnly, AIKnowFileRowList* out);
