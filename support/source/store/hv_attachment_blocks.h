// hv_attachment_blocks.h - the stored block format of attachment bytes: one
// standard Base64 text (no line breaks) cut into consecutive segments of
// 786,432 characters, segment i stored as helvn_s_attachmentblock row with
// sequence i.  An empty file has no blocks.  Writing, checking and reading the
// blocks of one attachment, whole or one block at a time.
#pragma once

#include <cstdint>

#include "core/hv_text_buffer.h"
#include "db/hv_dbu.h"
#include "db/hv_row_types.h"

// Characters of one full block (0xC0000).
inline constexpr int64_t kAttachmentBlockChars = 786432;
// Largest file the store keeps and reads back (26 MiB): the read holds the
// whole encoded text in one buffer.
inline constexpr int64_t kAttachmentSizeLimit = 27262976;

// 4 * ceil(size / 3) and ceil(encoded / 786,432), in 64 bits.
int64_t AttachmentEncodedLength(uint64_t size);
int64_t AttachmentBlockCount(uint64_t size);

// Writes the blocks of part's bytes (size bytes) for attachid, then sets the
// row's digest when sha256 has 64 characters (a failed digest update is only
// logged).  1 written; 0 failed, with the blocks written so far deleted.
int32_t WriteAttachmentBlocks(CDBU* connection, uint64_t attachid, const AttachmentPart* part, int32_t size,
                              const TextBuffer* sha256);

// The block-length select of CheckAttachmentBlocks for a back end (SQL Server
// measures with DATALENGTH, the others with LENGTH); replaces out.
void BuildAttachmentBlockCheckSelect(int32_t backEnd, TextBuffer* out);

// 1 when exactly the expected blocks exist (sequences 0.. without a gap, the
// lengths adding up to the encoded length), 0 when not (attachid 0 too), -1 the
// select failed.  Size 0 answers 1.
int32_t CheckAttachmentBlocks(CDBU* connection, uint64_t attachid, uint64_t size);

// Reads the blocks of ownerId and decodes them into bytes (replaced) for a file
// of size bytes; blocks are taken one by one as they arrive, so the read holds
// little more than the encoded text.  1 read, -1 the select failed or the
// blocks do not make up exactly size bytes.
int32_t ReadAttachmentBlocks(CDBU* connection, uint64_t ownerId, uint64_t size, TextBuffer* bytes);

// Receives an attachment block by block (SupportStore::SendAttachmentContent).
class AttachmentReceiver {
public:
    // The attachment's row (a reused block already followed, as
    // ReadAttachmentContent gives it) and its size, before any byte; false
    // refuses the attachment and nothing more is handed over.
    virtual bool Begin(const AttachmentRow* row, uint64_t size) = 0;
    // The next bytes, in order; false when they could not be delivered.
    virtual bool Take(const char* bytes, size_t n) = 0;

protected:
    ~AttachmentReceiver() = default;
};

// Hands the decoded blocks of ownerId (a file of size bytes whose blocks
// CheckAttachmentBlocks found complete) to receiver, reading one block per
// select and decoding it in place, so no more than one block is held.  1 every
// byte delivered; -1 a block was missing or changed (the bytes handed over so
// far stand) or the receiver stopped.
int32_t StreamAttachmentBlocks(CDBU* connection, uint64_t ownerId, uint64_t size, AttachmentReceiver* receiver);
