// hv_mime_part.h - MimePart, one node of a parsed message's part tree, and the
// accessors the converter reads from it.
//
// The tree is built once when a message is parsed and belongs to the message's
// parse; nodes are never handed out beyond the message's life. A part's id is its
// MIME path ("1.2.1"), so two lists that name the same part can be merged.
//
// What cannot be walked as parts is not dropped: a multipart whose body holds no
// part (no boundary, or one that never occurs) and anything nested deeper than the
// walks go become a single text/plain leaf holding that body's raw text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/hv_text_buffer.h"

enum MimePartKind {
    kMimeSingle = 1,       // a leaf with data
    kMimeMessage = 2,      // an attached message (message/rfc822)
    kMimeMixed = 3,        // multipart/mixed and every multipart not named below
    kMimeRelated = 4,      // multipart/related
    kMimeAlternative = 5,  // multipart/alternative
    kMimeSigned = 6,       // multipart/signed
};

// Why a leaf holds raw text instead of the parts below it.
enum MimeRawText {
    kMimeRawNone = 0,
    kMimeRawUnsplit = 1,  // a multipart whose body could not be split into parts
    kMimeRawTooDeep = 2,  // a multipart or attached message deeper than the walks go
};

struct MimePart {
    int kind = kMimeSingle;
    void* object = nullptr;  // the parser's node, borrowed from the parse
    MimePart* parent = nullptr;
    std::vector<MimePart*> children;  // multiparts; a message part holds its main part here
    std::string type;                 // "type/subtype", lower-cased
    std::string filename;             // decoded (RFC 2047/2231), UTF-8
    std::string contentId;            // as written, angle brackets included
    std::string charset;              // declared charset parameter, as written
    std::string format;               // format parameter, lower-cased
    std::string delsp;                // delsp parameter, lower-cased
    std::string id;                   // MIME path
    int isAttachment = 0;             // Content-Disposition "attachment"
    int isInline = 0;                 // Content-Disposition "inline"
    int rawText = kMimeRawNone;       // a leaf made of a multipart's or a message's raw text
    int decoded = 0;                  // data below is filled
    TextBuffer data = {};             // the transfer-decoded bytes (single parts)
};

// The transfer-decoded bytes of a single part, decoded on first use and kept with the
// part; null for other kinds or when decoding ran out of memory.
const TextBuffer* MimePartData(MimePart* part);
