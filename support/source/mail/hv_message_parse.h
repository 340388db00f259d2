// hv_message_parse.h - FetchedMessageParse, what parsing a message leaves with it:
// the parser's message, the part tree and the collected attachment list.
#pragma once

#include <cstdint>
#include <vector>

#include "mail/hv_mime_part.h"

struct FetchedMessageParse {
    void* message = nullptr;          // the parser's message, owned
    MimePart* root = nullptr;         // the main part
    std::vector<MimePart*> nodes;     // every node of the tree, owned
    std::vector<MimePart*> attached;  // the attachment list once collected
    int32_t partsUnsplit = 0;         // leaves of kind kMimeRawUnsplit
    int32_t partsTooDeep = 0;         // leaves of kind kMimeRawTooDeep
};
