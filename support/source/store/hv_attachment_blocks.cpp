// hv_attachment_blocks.cpp - write, check and read the Base64 blocks of one attachment.
#include "store/hv_attachment_blocks.h"

#include <cstdlib>
#include <cstring>

#include "core/hv_text_convert.h"
#include "db/hv_db_failure.h"
#include "db/hv_select_retry.h"
#include "platform/hv_kill_point.h"
#include "store/hv_store_statements.h"

namespace {

// Turns the bytes of one attachment into numbered rows of Base64 text and back, and can measure
// those rows without fetching their content. Writing encodes the whole file once, inserts it
// segment by segment and deletes the blocks again when an insert fails. Reading either copies each
// arriving row into one buffer and decodes at the end, or fetches, decodes and hands on one block
// per select. Both directions rely on the same length arithmetic. The id passed in must be that of
// the row owning the blocks; a reference to an earlier copy is not followed here.
const char kBlockInsert[] = "INSERT INTO helvn_s_attachmentblock (attachid, sequence, attachblock) VALUES (?, ?, ?);";
const char kBlockDelete[] = "DELETE FROM helvn_s_attachmentblock WHERE attachid = ?;";
const char kDigestUpdate[] = "UPDATE helvn_s_attachment SET sha256 = ? WHERE attachid = ?;";
const char kBlockSelect[] =
    "SELECT attachblockid, attachid, sequence, attachblock FROM helvn_s_attachmentblock WHERE attachid = ? ORDER BY "
    "sequence;";
// One block by the (attachid, sequence) index: each select is short, so a slow
// receiver never holds the connection, which other requests share.
const char kOneBlockSelect[] =
    "SELECT attachblockid, attachid, sequence, attachblock FROM helvn_s_attachmentblock WHERE attachid = ? AND "
    "sequence = ?;";

bool DeleteBlocks(CDBU* connection, uint64_t attachid)
{
    ScopedParamList params;
    if (!ParamListAppendNumber(params.get(), ParamKindUInt64, static_cast<int64_t>(attachid))) return false;
    return DeleteWithRetry(connection, kBlockDelete, params.get()) >= 0;
}

// Parameters are bound by position, so they go in the column order of kBlockInsert. A block counts
// as written only when the insert also gave back a new id.
bool InsertBlock(CDBU* connection, uint64_t attachid, uint32_t sequence, const char* segment, int32_t length)
{
    ScopedParamList params;
    if (!ParamListAppendNumber(params.get(), ParamKindUInt64, static_cast<int64_t>(attachid)) ||
        !ParamListAppendNumber(params.get(), ParamKindUInt32, sequence) ||
        !ParamListAppendBytes(params.get(), ParamKindBinary, segment, length))
        return false;
    int64_t newId = 0;
    int32_t failureClass = 0;
    return InsertWithRetry(connection, kBlockInsert, -1, params.get(), &newId, &failureClass, 0) >= 0 && newId != 0;
}

// ---- streaming read: each block goes into the output as its row arrives ----

struct BlockStream {
    AttachmentBlockRowList rows;  // holds the row read last, not yet taken
    uint64_t ownerId;
    char* text;  // encodedLength + 1 bytes
    int64_t encodedLength;
    // Characters copied so far, which is also the offset in text where the next block goes.
    int64_t used;
    // Rows taken so far, which is also the sequence the next row must carry.
    int32_t blocks;
    bool broken;  // wrong owner, a gap, or more text than expected
};

// Moves the waiting row into text. With no row waiting it does nothing, so the call made before
// the first row arrives is harmless to the count.
void TakeBlock(BlockStream* stream)
{
    AttachmentBlockRowNode* row = stream->rows.last;
    if (!row) return;
    int64_t length = row->attachblock.data ? row->attachblock.length : 0;
    // Comparing with the space left keeps the memcpy inside text: with 786436 characters expected
    // and 786432 used, a block of 5 is refused. A repeated sequence fails too, since blocks has
    // already moved on.
    if (row->attachid != stream->ownerId || row->sequence != static_cast<uint32_t>(stream->blocks) ||
        length > stream->encodedLength - stream->used) {
        // The select is not stopped here; later rows are still read, and ReadAttachmentBlocks
        // discards the whole text at the end.
        stream->broken = true;
    } else if (length > 0) {
        memcpy(stream->text + stream->used, row->attachblock.data, static_cast<size_t>(length));
        stream->used += length;
    }
    stream->blocks++;
    FreeAttachmentBlockRowList(&stream->rows);
}

// Some back ends fill a row's long values only after its reader returned, so
// each row is taken when the next one arrives, and the last after the select.
template <int BackEnd> int ReadBlockRow(void* context, void* rowSource, int32_t reserved, int32_t columnCount)
{
    auto* stream = static_cast<BlockStream*>(context);
    TakeBlock(stream);
    RowReaders base = DefaultRowReaders<AttachmentBlockRow>();
    // The numbers 1, 2 and 3 match the order in which ReadAttachmentBlocks fills its RowReaders.
    querypostrowcopyfunc reader = BackEnd == 1 ? base.sqlite : (BackEnd == 2 ? base.mysql : base.mssql);
    return reader(&stream->rows, rowSource, reserved, columnCount);
}

// Lets the shared select loop work on a BlockStream instead of a row list. The count leaves out
// the row still waiting, and there is no row to hand out because each one is dropped once copied.
const SelectListOps kStreamOps = {
    [](void* s) -> int32_t { return static_cast<BlockStream*>(s)->blocks; },
    [](void* s, int32_t keep) {
        // A retry starts the text again from its first block.
        auto* stream = static_cast<BlockStream*>(s);
        if (keep != 0) return;
        FreeAttachmentBlockRowList(&stream->rows);
        stream->used = 0;
        stream->blocks = 0;
        // Without this, a bad row in an abandoned attempt would also condemn a retry that reads
        // well.
        stream->broken = false;
    },
    [](void*) -> void* { return nullptr; },
};

}  // namespace

// Each started group of 3 bytes takes 4 characters: 4 bytes give 4 * (6 / 3) = 8.
int64_t AttachmentEncodedLength(uint64_t size)
{
    return static_cast<int64_t>(4 * ((size + 2) / 3));
}

// Rounds up: 589824 bytes encode to 786432 characters, one block; one byte more gives 786436
// characters and a second block of 4. A size of 0 gives 0 blocks.
int64_t AttachmentBlockCount(uint64_t size)
{
    int64_t encoded = AttachmentEncodedLength(size);
    return (encoded + kAttachmentBlockChars - 1) / kAttachmentBlockChars;
}

int32_t WriteAttachmentBlocks(CDBU* connection, uint64_t attachid, const AttachmentPart* part, int32_t size,
                              const TextBuffer* sha256)
{
    // Nothing has been inserted yet, so this 0 needs no clean-up. The size may be smaller than the
    // content, in which case only the first size bytes are stored.
    if (!connection || !part || size < 0 || size > part->content.length) return 0;
    int64_t encodedLength = AttachmentEncodedLength(static_cast<uint64_t>(size));
    char* text = static_cast<char*>(malloc(static_cast<size_t>(encodedLength) + 4));
    bool written = text != nullptr;
    if (written) {
        Base64Encode(part->content.data, size, text, nullptr);
        uint32_t sequence = 0;
        // An empty file skips the loop and still counts as written. A full segment is a multiple
        // of 4 characters, which lets StreamAttachmentBlocks decode each block by itself.
        for (int64_t offset = 0; written && offset < encodedLength; offset += kAttachmentBlockChars, sequence++) {
            int64_t length =
                encodedLength - offset < kAttachmentBlockChars ? encodedLength - offset : kAttachmentBlockChars;
            written = InsertBlock(connection, attachid, sequence, text + offset, static_cast<int32_t>(length));
            if (written) KillPoint("file-block");
        }
        free(text);
    }
    if (!written) {
        // The outcome is not looked at: StoreAttachment answers the 0 by deleting the blocks once
        // more, together with the row.
        DeleteBlocks(connection, attachid);
        return 0;
    }
    KillPoint("file-blocks");
    if (sha256 && sha256->length == 64) {
        // The digest marks the bytes complete; a failure only costs later reuse.
        ScopedParamList params;
        if (ParamListAppendText(params.get(), sha256) &&
            ParamListAppendNumber(params.get(), ParamKindUInt64, static_cast<int64_t>(attachid)))
            UpdateWithRetry(connection, kDigestUpdate, -1, params.get(), HV_DB_RETRY_AFTER_LOST, nullptr, nullptr);
    }
    return 1;
}

// The columns keep the order of kBlockSelect, so the ordinary AttachmentBlockRow reader can take
// the result.
void BuildAttachmentBlockCheckSelect(int32_t backEnd, TextBuffer* out)
{
    out->Free();
    out->AppendCStr("SELECT ");
    out->AppendCStr(backEnd == DBBackEndMSSQL ? "DATALENGTH" : "LENGTH");
    out->AppendCStr("(attachblock), attachid, sequence, '' FROM helvn_s_attachmentblock WHERE attachid = ? ORDER BY "
                    "sequence;");
}

// Compares only row count, numbering and summed lengths; the text is not decoded, so altered
// characters of the same length go unnoticed here. Size 0 is answered before the connection is
// looked at.
int32_t CheckAttachmentBlocks(CDBU* connection, uint64_t attachid, uint64_t size)
{
    if (attachid == 0) return 0;
    if (size == 0) return 1;
    if (!connection) return -1;
    const int64_t encodedLength = AttachmentEncodedLength(size);
    const int64_t blockCount = AttachmentBlockCount(size);
    ScopedTextBuffer sql;
    BuildAttachmentBlockCheckSelect(connection->GetBackEndType(), sql.get());
    ScopedParamList params;
    if (!ParamListAppendNumber(params.get(), ParamKindUInt64, static_cast<int64_t>(attachid))) return -1;
    AttachmentBlockRowList rows;
    // The length stands where the block's id would be; the data column is empty.
    int32_t n = SelectRowsWithRetry<AttachmentBlockRow>(connection, sql.get(), params.get(), &rows);
    if (n < 0) return -1;
    int64_t total = 0, seen = 0;
    bool complete = true;
    for (AttachmentBlockRowNode* row = rows.first; row; row = row->next, seen++) {
        // The position in the result must equal the sequence, so a gap or a repeat ends the loop:
        // for 0, 1, 1 the third row is at position 2 but says 1.
        if (row->attachid != attachid || row->sequence != static_cast<uint64_t>(seen) || seen >= blockCount) {
            complete = false;
            break;
        }
        total += static_cast<int64_t>(row->attachblockid);
    }
    FreeAttachmentBlockRowList(&rows);
    // The count catches missing blocks at the end, which leave no gap: 589825 bytes need two rows
    // totalling 786436, and block 0 alone gives seen = 1.
    return complete && seen == blockCount && total == encodedLength ? 1 : 0;
}

int32_t ReadAttachmentBlocks(CDBU* connection, uint64_t ownerId, uint64_t size, TextBuffer* bytes)
{
    bytes->Free();
    if (size == 0) return 1;
    // The limit also keeps the int32_t casts below in range: the largest file encodes to 36350636
    // characters.
    if (!connection || size > static_cast<uint64_t>(kAttachmentSizeLimit)) return -1;
    BlockStream stream = {};
    stream.ownerId = ownerId;
    stream.encodedLength = AttachmentEncodedLength(size);
    stream.text = static_cast<char*>(malloc(static_cast<size_t>(stream.encodedLength) + 1));
    if (!stream.text) return -1;
    ScopedTextBuffer sql(kBlockSelect);
    ScopedParamList params;
    int32_t n = -1;
    if (ParamListAppendNumber(params.get(), ParamKindUInt64, static_cast<int64_t>(ownerId))) {
        RowReaders readers = {&ReadBlockRow<1>, &ReadBlockRow<2>, &ReadBlockRow<3>};
        n = SelectWithRetryErased(kStreamOps, connection, sql.get(), params.get(), &stream, readers);
    }
    // No further row arrives to push the last one into text, so it is taken here.
    if (n >= 0) TakeBlock(&stream);
    FreeAttachmentBlockRowList(&stream.rows);
    if (n < 0 || stream.broken || stream.used != stream.encodedLength) {
        free(stream.text);
        return -1;
    }
    stream.text[stream.used] = 0;
    int32_t decoded = Base64DecodeInPlace(stream.text, static_cast<int32_t>(stream.used));
    // The encoded length alone cannot settle the size: files of 1, 2 and 3 bytes all take 4
    // characters.
    if (decoded < 0 || static_cast<uint64_t>(decoded) != size) {
        free(stream.text);
        return -1;
    }
    // The buffer belongs to bytes from here on, so the path below does not free it.
    bytes->Adopt(stream.text, decoded);
    if (bytes->Failed() || bytes->length != decoded) return -1;
    return 1;
}

// A size of 0 has no blocks, so it returns 1 without calling Take.
int32_t StreamAttachmentBlocks(CDBU* connection, uint64_t ownerId, uint64_t size, AttachmentReceiver* receiver)
{
    if (!connection || !receiver || size > static_cast<uint64_t>(kAttachmentSizeLimit)) return -1;
    const int64_t encodedLength = AttachmentEncodedLength(size);
    const int64_t blockCount = AttachmentBlockCount(size);
    ScopedTextBuffer sql(kOneBlockSelect);
    uint64_t delivered = 0;
    for (int64_t sequence = 0; sequence < blockCount; sequence++) {
        const int64_t offset = sequence * kAttachmentBlockChars;
        const int64_t expected =
            encodedLength - offset < kAttachmentBlockChars ? encodedLength - offset : kAttachmentBlockChars;
        ScopedParamList params;
        if (!ParamListAppendNumber(params.get(), ParamKindUInt64, static_cast<int64_t>(ownerId)) ||
            !ParamListAppendNumber(params.get(), ParamKindUInt32, sequence))
            return -1;
        AttachmentBlockRowList rows;
        int32_t n = SelectRowsWithRetry<AttachmentBlockRow>(connection, sql.get(), params.get(), &rows);
        AttachmentBlockRowNode* row = rows.first;
        int32_t decoded = -1;
        // Exactly one row of exactly the expected length is accepted; a missing, doubled or
        // shortened block leaves decoded at -1.
        if (n == 1 && row && row->attachid == ownerId && row->sequence == static_cast<uint64_t>(sequence) &&
            row->attachblock.data && row->attachblock.length == expected)
            decoded = Base64DecodeInPlace(row->attachblock.data, row->attachblock.length);
        // Every block but the last decodes to three quarters of its length.
        bool sound = decoded >= 0 && static_cast<uint64_t>(decoded) <= size - delivered &&
                     (sequence + 1 == blockCount || decoded == expected / 4 * 3);
        // The receiver gets a pointer into the row, valid only during the call, since the list is
        // freed right after it.
        bool taken = sound && (decoded == 0 || receiver->Take(row->attachblock.data, static_cast<size_t>(decoded)));
        FreeAttachmentBlockRowList(&rows);
        if (!taken) return -1;
        delivered += static_cast<uint64_t>(decoded);
    }
    return delivered == size ? 1 : -1;
}
