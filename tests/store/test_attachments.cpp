// Attachment storage in blocks on SQLite files and MariaDB: the block format
// at its edges, the size ceiling, digests, reuse of an earlier copy, the
// block check, and the clean-up after failures (through the fault seam).
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "db/hv_support_store.h"
#include "store/hv_attachment_blocks.h"
#include "store/hv_attachment_store.h"
#include "tests/support/hv_fault_store_test.h"

namespace {

using hvtest::FaultAction;
using hvtest::FaultKind;
using hvtest::FaultRule;

const uint64_t kMid = 11, kQid = 42;
const int64_t kWhen = 1773617400;

std::string Bytes(size_t size)
{
    std::string s(size, '\0');
    uint32_t x = 2463534242u;
    for (size_t i = 0; i < size; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = static_cast<char>(x);
    }
    return s;
}

std::string Sha256Hex(const std::string& bytes)
{
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < length; i++) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// A part that frees its texts.
struct Part {
    AttachmentPart p;
    Part(const std::string& name, const std::string& bytes, const std::string& sha256, uint64_t candidate = 0,
         int32_t isinline = 0)
    {
        ClearAttachmentPart(&p);
        AssignCStringToBuffer(&p.filename, name.c_str());
        AssignCStringToBuffer(&p.contenttype, "application/octet-stream");
        p.content.Assign(bytes.data(), static_cast<int32_t>(bytes.size()));
        AssignCStringToBuffer(&p.sha256, sha256.c_str());
        p.blobid = candidate;
        p.isinline = isinline;
    }
    ~Part() { FreeAttachmentPartStrings(&p); }
};

TEST(AttachmentBlocks, SqlServerMeasuresWithDatalength)
{
    TextBuffer sql = {};
    BuildAttachmentBlockCheckSelect(DBBackEndMSSQL, &sql);
    EXPECT_STREQ("SELECT DATALENGTH(attachblock), attachid, sequence, '' FROM helvn_s_attachmentblock WHERE attachid = "
                 "? ORDER BY sequence;",
                 sql.CStr());
    BuildAttachmentBlockCheckSelect(DBBackEndMySQL, &sql);
    EXPECT_EQ(0, strncmp(sql.CStr(), "SELECT LENGTH(attachblock), ", 28));
    sql.Release();
}

template <class B> class Attachments : public hvtest::FaultStoreTest<B> {
protected:
    // StoreAttachment for message kMid of ticket kQid; the new id or 0.
    uint64_t Store(const Part& part, uint64_t* last = nullptr)
    {
        uint64_t unusedLast = 0, id = 99;
        int32_t stored = StoreAttachment(this->Store(), this->Connection(), kMid, kQid, kWhen, &part.p,
                                         last ? last : &unusedLast, &id);
        EXPECT_EQ(stored == 1, id != 0);
        return id;
    }
    using hvtest::FaultStoreTest<B>::Store;

    // Decoded bytes, or "<-1>" / "<0>".
    std::string Read(uint64_t id)
    {
        TextBuffer bytes = {};
        AttachmentRow row;
        ClearAttachmentRow(&row);
        int32_t result = this->Store()->ReadAttachmentContent(id, &row, &bytes);
        std::string out = result == 1 ? std::string(bytes.data ? bytes.data : "", static_cast<size_t>(bytes.length))
                                      : "<" + std::to_string(result) + ">";
        if (result == 1) EXPECT_EQ(row.filesize, static_cast<uint64_t>(bytes.length));
        FreeAttachmentRowStrings(&row);
        bytes.Release();
        return out;
    }
    std::string Value(const std::string& sql) { return this->Db().Value(sql); }
    std::string RowOf(uint64_t id, const char* column)
    {
        return Value(std::string("SELECT ") + column +
                     " FROM helvn_s_attachment WHERE attachid = " + std::to_string(id));
    }
    long long Blocks(uint64_t id)
    {
        return std::stoll(Value("SELECT COUNT(*) FROM helvn_s_attachmentblock WHERE attachid = " + std::to_string(id)));
    }
};
TYPED_TEST_SUITE(Attachments, hvtest::StoreBackends, hvtest::StoreBackendNames);

TYPED_TEST(Attachments, BlockEdgesRoundTrip)
{
    struct Case {
        size_t size;
        long long blocks;
        const char* lastBlockLength;
    } cases[] = {
        {0, 0, ""},
        {589824, 1, "786432"},
        {589825, 2, "4"},
        {27262976, 47, "174764"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        std::string bytes = Bytes(c.size), digest = Sha256Hex(bytes);
        Part part("file.bin", bytes, digest);
        uint64_t id = this->Store(part);
        ASSERT_NE(0u, id);
        EXPECT_EQ(c.blocks, this->Blocks(id));
        EXPECT_EQ(digest, this->RowOf(id, "sha256"));  // kept for an empty file, set after the blocks otherwise
        EXPECT_EQ("0", this->RowOf(id, "attrole"));
        if (c.lastBlockLength && c.blocks > 0)
            EXPECT_EQ(c.lastBlockLength, this->Value("SELECT LENGTH(attachblock) FROM helvn_s_attachmentblock WHERE "
                                                     "attachid = " +
                                                     std::to_string(id) + " ORDER BY sequence DESC LIMIT 1"));
        EXPECT_EQ(1, CheckAttachmentBlocks(this->Connection(), id, c.size));
        EXPECT_TRUE(this->Read(id) == bytes);
    }
}

TYPED_TEST(Attachments, FilesTooLargeToReadAreNotStored)
{
    Part part("big.bin", Bytes(27262977), "");
    EXPECT_EQ(0u, this->Store(part));
    EXPECT_EQ(0, this->Db().Count("helvn_s_attachment"));
    EXPECT_EQ(0, this->Faults().Count(FaultKind::Insert, ""));
    EXPECT_EQ(1, this->LinesEqual("AUDIT ticket 42: a file of 27262977 bytes was not stored - files over 27262976 "
                                  "bytes cannot be read back"));

    // Such a row planted directly is refused by the read.
    ASSERT_TRUE(this->Db().Exec("INSERT INTO helvn_s_attachment (mid, qid, adddate, filename, filesize, filetype, "
                                "contentid, sha256, blobid, attrole) VALUES (11, 42, 1, 'p', 27262977, 't', '', '', 0, "
                                "0)"));
    EXPECT_EQ("<-1>", this->Read(std::stoull(this->Value("SELECT MAX(attachid) FROM helvn_s_attachment"))));
    EXPECT_EQ("<0>", this->Read(987654));
}

TYPED_TEST(Attachments, DigestsAndReuse)
{
    std::string bytes = Bytes(1000), digest = Sha256Hex(bytes);
    std::string upper = digest;
    for (char& ch : upper) ch = static_cast<char>(toupper(ch));

    // An upper-case digest is not kept, and such a copy is never reused.
    Part shouted("a.bin", bytes, upper);
    uint64_t noDigest = this->Store(shouted);
    EXPECT_EQ("", this->RowOf(noDigest, "sha256"));
    uint64_t found = 5;
    EXPECT_EQ(0, this->Store()->FindTicketAttachmentBySha256(kQid, digest.c_str(), bytes.size(), &found));
    EXPECT_EQ(0u, found);
    Part upperAgain("a.bin", bytes, upper, noDigest);
    uint64_t own = this->Store(upperAgain);
    EXPECT_EQ("0", this->RowOf(own, "blobid"));
    EXPECT_EQ(1, this->Blocks(own));

    // A same-ticket copy with the digest is reused: a reference, no blocks.
    Part original("b.bin", bytes, digest);
    uint64_t owner = this->Store(original);
    ASSERT_EQ(1, this->Store()->FindTicketAttachmentBySha256(kQid, digest.c_str(), bytes.size(), &found));
    EXPECT_EQ(owner, found);
    Part copy("c.bin", bytes, digest, owner);
    uint64_t reuse = this->Store(copy);
    EXPECT_EQ(std::to_string(owner), this->RowOf(reuse, "blobid"));
    EXPECT_EQ(0, this->Blocks(reuse));
    EXPECT_EQ(digest, this->RowOf(reuse, "sha256"));
    EXPECT_TRUE(this->Read(reuse) == bytes);

    // An inline picture with the same candidate gets its own blocks.
    Part picture("p.png", bytes, digest, owner, 1);
    uint64_t inlineId = this->Store(picture);
    EXPECT_EQ("0", this->RowOf(inlineId, "blobid"));
    EXPECT_EQ("0", this->RowOf(inlineId, "attrole"));
    EXPECT_EQ(1, this->Blocks(inlineId));

    // The role is the part's own (the source copy of a mail), never the inline flag.
    Part source("mail.eml", bytes, digest);
    source.p.role = 1;
    EXPECT_EQ("1", this->RowOf(this->Store(source), "attrole"));

    // Requester files: role 0 rows only, a reference counts with its own size.
    uint64_t total = 0;
    EXPECT_EQ(5, this->Store()->CountRequesterFiles(kQid, &total));
    EXPECT_EQ(5000u, total);
    AttachmentRowList listed;
    EXPECT_EQ(6, this->Store()->ListMessageAttachments(kMid, &listed));
    FreeAttachmentRowList(&listed);

    // The owner gone, the reference cannot be read.
    EXPECT_EQ(1, DeleteAttachmentWithBlocks(this->Connection(), owner));
    EXPECT_EQ("<-1>", this->Read(reuse));
}

TYPED_TEST(Attachments, FailuresLeaveNothingHalfStored)
{
    std::string bytes = Bytes(589825), digest = Sha256Hex(bytes);

    // The second block fails: the row and the first block go again.
    FaultRule block;
    block.kind = FaultKind::Insert;
    block.sqlPrefix = "INSERT INTO helvn_s_attachmentblock";
    block.occurrence = 2;
    block.action = FaultAction::DriverCode;
    block.driverCode = 1062;
    this->Faults().Add(block);
    Part part("f.bin", bytes, digest);
    EXPECT_EQ(0u, this->Store(part));
    EXPECT_EQ(0, this->Db().Count("helvn_s_attachment"));
    EXPECT_EQ(0, this->Db().Count("helvn_s_attachmentblock"));

    // The row insert is lost after it was stored: it is removed, and storing
    // the part again leaves exactly one.
    this->Faults().Clear();
    uint64_t last = 0;
    Part first("e.bin", Bytes(10), "");
    ASSERT_NE(0u, this->Store(first, &last));
    FaultRule lost;
    lost.kind = FaultKind::Insert;
    lost.sqlPrefix = "INSERT INTO helvn_s_attachment (";
    lost.action = FaultAction::RunThenLose;
    this->Faults().Add(lost);
    EXPECT_EQ(0u, this->Store(part, &last));
    EXPECT_EQ(1, this->Db().Count("helvn_s_attachment"));
    uint64_t again = this->Store(part, &last);
    ASSERT_NE(0u, again);
    EXPECT_EQ(last, again);
    EXPECT_EQ(2, this->Db().Count("helvn_s_attachment"));
    EXPECT_EQ(3, this->Db().Count("helvn_s_attachmentblock"));
    EXPECT_TRUE(this->Read(again) == bytes);
}

TYPED_TEST(Attachments, BlockCheckFindsGapsExtrasAndShortBlocks)
{
    std::string bytes = Bytes(589825);
    struct Case {
        const char* name;
        const char* change;  // run on the blocks of the stored attachment (%ID%)
    } cases[] = {
        {"gap", "UPDATE helvn_s_attachmentblock SET sequence = 2 WHERE sequence = 1 AND attachid = %ID%"},
        {"extra", "INSERT INTO helvn_s_attachmentblock (attachid, sequence, attachblock) VALUES (%ID%, 2, 'AAAA')"},
        {"short", "UPDATE helvn_s_attachmentblock SET attachblock = 'AA' WHERE sequence = 1 AND attachid = %ID%"},
        {"missing", "DELETE FROM helvn_s_attachmentblock WHERE sequence = 1 AND attachid = %ID%"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Part part("g.bin", bytes, Sha256Hex(bytes));
        uint64_t id = this->Store(part);
        ASSERT_EQ(1, CheckAttachmentBlocks(this->Connection(), id, bytes.size()));
        std::string sql = c.change;
        sql.replace(sql.find("%ID%"), 4, std::to_string(id));
        ASSERT_TRUE(this->Db().Exec(sql));
        EXPECT_EQ(0, CheckAttachmentBlocks(this->Connection(), id, bytes.size()));
        EXPECT_EQ("<-1>", this->Read(id));
        // Neither is it offered for reuse any more.
        uint64_t found = 0;
        EXPECT_EQ(0, this->Store()->FindTicketAttachmentBySha256(kQid, Sha256Hex(bytes).c_str(), bytes.size(), &found));
        EXPECT_EQ(1, DeleteAttachmentWithBlocks(this->Connection(), id));
    }
    EXPECT_EQ(0, CheckAttachmentBlocks(this->Connection(), 0, 10));
    EXPECT_EQ(1, CheckAttachmentBlocks(this->Connection(), 12345, 0));
}

// A receiver that keeps what it is handed and can refuse the row or stop
// after a number of pieces.
struct Collector final : AttachmentReceiver {
    bool refuse = false;
    int stopAfter = -1;  // pieces taken before Take answers false (-1: never)
    int begun = 0, pieces = 0;
    uint64_t size = 0;
    std::string bytes;
    bool Begin(const AttachmentRow* row, uint64_t total) override
    {
        begun++;
        size = total;
        EXPECT_EQ(total, row->filesize);
        return !refuse;
    }
    bool Take(const char* b, size_t n) override
    {
        if (pieces == stopAfter) return false;
        pieces++;
        bytes.append(b, n);
        return true;
    }
};

// The block-by-block send: the same checks as the whole read before the first
// byte (a refusal hands nothing over), one select per block under the select
// retry rule, and a block that fails on the way cuts the file short after the
// blocks already handed over.
TYPED_TEST(Attachments, SendingBlockByBlockChecksFirstAndStopsShortOnABadBlock)
{
    const size_t kSize = 5 * 589824 + 1000;  // six blocks, the last short
    std::string bytes = Bytes(kSize);
    const std::string oneBlock = "SELECT attachblockid, attachid, sequence, attachblock FROM helvn_s_attachmentblock";
    struct Case {
        const char* name;
        const char* change;       // run on the stored blocks (%ID%), or null
        int lostSelects;          // block 3's select is lost this many times in a row
        bool refuse;              // the receiver refuses the row
        int stopAfter;            // the receiver stops after this many pieces
        int32_t result;
        size_t delivered;         // bytes handed over
        int begun;
    } cases[] = {
        {"whole", nullptr, 0, false, -1, 1, kSize, 1},
        {"refused row", nullptr, 0, true, -1, 0, 0, 1},
        {"one lost select is retried", nullptr, 1, false, -1, 1, kSize, 1},
        {"two lost selects", nullptr, 2, false, -1, -2, 3 * 589824, 1},
        {"receiver gone", nullptr, 0, false, 2, -2, 2 * 589824, 1},
        {"missing block", "DELETE FROM helvn_s_attachmentblock WHERE sequence = 4 AND attachid = %ID%", 0, false, -1, -1,
         0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Part part("s.bin", bytes, Sha256Hex(bytes));
        uint64_t id = this->Store(part);
        ASSERT_NE(0u, id);
        if (c.change) {
            std::string sql = c.change;
            sql.replace(sql.find("%ID%"), 4, std::to_string(id));
            ASSERT_TRUE(this->Db().Exec(sql));
        }
        if (c.lostSelects) {
            FaultRule lost;
            lost.kind = FaultKind::Select;
            lost.sqlPrefix = oneBlock;
            lost.occurrence = 4;
            lost.times = c.lostSelects;
            lost.action = FaultAction::LoseUnrun;
            this->Faults().Add(lost);
        }
        Collector got;
        got.refuse = c.refuse;
        got.stopAfter = c.stopAfter;
        EXPECT_EQ(c.result, this->Store()->SendAttachmentContent(id, &got));
        this->Faults().Clear();
        EXPECT_EQ(c.begun, got.begun);
        ASSERT_EQ(c.delivered, got.bytes.size());
        EXPECT_TRUE(got.bytes == bytes.substr(0, c.delivered));
        EXPECT_EQ(1, DeleteAttachmentWithBlocks(this->Connection(), id));
    }
    // A block whose text no longer decodes to its share of the file stops the
    // send after the blocks before it.
    Part part("t.bin", bytes, Sha256Hex(bytes));
    uint64_t id = this->Store(part);
    std::string padding(786432, '=');
    ScopedParamList params;
    ParamListAppendBytes(params.get(), ParamKindBinary, padding.data(), static_cast<int32_t>(padding.size()));
    ParamListAppendNumber(params.get(), ParamKindUInt64, static_cast<int64_t>(id));
    ASSERT_EQ(1, this->Connection()->Update("UPDATE helvn_s_attachmentblock SET attachblock = ? WHERE sequence = 2 AND "
                                            "attachid = ?;",
                                            -1, params.get(), nullptr));
    EXPECT_EQ(1, CheckAttachmentBlocks(this->Connection(), id, kSize));
    Collector got;
    EXPECT_EQ(-2, this->Store()->SendAttachmentContent(id, &got));
    EXPECT_TRUE(got.bytes == bytes.substr(0, 2 * 589824));
    // An unknown attachment is no row to begin with.
    Collector none;
    EXPECT_EQ(0, this->Store()->SendAttachmentContent(id + 1000, &none));
    EXPECT_EQ(0, none.begun);
}

TYPED_TEST(Attachments, IncompleteMessageRemoval)
{
    ASSERT_TRUE(
        this->Db().Exec("INSERT INTO helvn_s_message (qid, adddate, msgtype, authorid, firstname, lastname, "
                        "email, chtype, chid, langid, subject, format, content, textcontent, attachcount, overflowmid) "
                        "VALUES (42, 1, 100, 0, '', '', '', 1, 0, 0, '', 1, 'x', 'x', 0, 0)"));
    uint64_t mid = std::stoull(this->Value("SELECT MAX(mid) FROM helvn_s_message"));
    AttachmentPartList parts;
    for (const char* name : {"one.txt", "two.txt"}) {
        AttachmentPartNode* node = AppendAttachmentPart(&parts);
        AssignCStringToBuffer(&node->filename, name);
        AssignCStringToBuffer(&node->content, "hello");
    }
    uint64_t firstId = 0;
    EXPECT_EQ(2, this->Store()->StoreMessageAttachments(mid, kQid, kWhen, &parts, &firstId));
    EXPECT_EQ(this->Value("SELECT MIN(attachid) FROM helvn_s_attachment"), std::to_string(firstId));
    EXPECT_EQ(0, this->Store()->StoreMessageAttachments(0, kQid, kWhen, &parts, &firstId));
    FreeAttachmentPartList(&parts);
    EXPECT_EQ(1, RemoveIncompleteMessage(this->Connection(), mid));
    EXPECT_EQ(0, this->Db().Count("helvn_s_message"));
    EXPECT_EQ(0, this->Db().Count("helvn_s_attachment"));
    EXPECT_EQ(0, this->Db().Count("helvn_s_attachmentblock"));
}

}  // namespace
