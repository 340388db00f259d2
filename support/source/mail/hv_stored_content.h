// hv_stored_content.h - showing stored rich messages: their "cid:" pictures become
// download links of the page that shows them, and the attachments shown inline are
// reported so the page can leave them out of its attachment list.
#pragma once

#include <cstdint>

#include "db/hv_row_types.h"

struct IdList;
struct TextBuffer;

enum AttachmentLinkKind : int32_t {
    kAgentLink = 1,   // "/agent/57?qid=..&attid=.."
    kPortalLink = 2,  // "/?oid=16&attdl=..&atok=<token>"
};

constexpr int32_t kAgentAttachmentPage = 57;
constexpr int32_t kPortalStatusPage = 16;
constexpr int32_t kDownloadTokenMax = 256;

// Replaces out with the attachment's link; 1, or 0 with nothing written (another kind,
// a zero ticket id for kind 1, a token that is not 1 to 256 ASCII letters and digits
// for kind 2).
int BuildAttachmentLink(TextBuffer* out, int32_t kind, uint64_t qid, uint64_t attid, const char* token);

// What the picture callback of one rendering works with.
struct StoredContentWork {
    const MessageRow* message;
    const AttachmentRowList* attachments;
    int32_t kind;
    uint64_t qid;
    const char* token;
    IdList* resolved;
};

// The rendering's resolve_cid callback: the first attachment row of this message with
// attrole 0 and exactly this contentid becomes a link; its id is noted once.
int ResolveAttachmentPicture(void* work, const char* contentId, TextBuffer* src, int* width, int* height,
                             TextBuffer* alt);

// Appends the message's content sanitized for display, pictures linked; on a sanitizer
// failure the escaped textcontent instead. `attachments` and `shown` may be null.
// Returns the number of attachments whose links appear in the result (each added to
// shown once); 0 for a null message, an empty content, or the fallback.
int RenderStoredContent(TextBuffer* out, const MessageRow* message, const AttachmentRowList* attachments, int32_t kind,
                        uint64_t qid, const char* token, IdList* shown);
