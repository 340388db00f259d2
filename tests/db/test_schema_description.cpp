// The table description against the published layout of the support database:
// every table with its column count and field kinds in column order, the
// upgrade columns, the unique columns and indexes, and the parameter kinds the
// named insert builders bind.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "db/hv_param_builders.h"
#include "db/hv_row_types.h"

namespace {

// This layout is written out by hand and not derived from the description, so a changed column has
// to be changed here too before the test passes. The length of kinds equals columns, and its first
// letter belongs to the key: U for a 64-bit key, u for a 32-bit one.
struct ExpectedTable {
    const char* name;
    int columns;
    const char* kinds;  // U uint64, I int64, u uint32, i int32, T text
};

// Rows are looked up by name, so their order here is free, but the letters inside a row follow
// column order. For helvn_s_dept, "uIiTTiu" stands for deptid, adddate, isnotactive, deptname,
// deptdesc, displayorder and deptflags.
const ExpectedTable kExpected[] = {
    {"helvn_s_asker", 9, "UIiTTTTiu"},
    {"helvn_s_solver_email", 8, "UUIiiiTT"},
    {"helvn_s_solver_phone", 8, "UUIiiiTT"},
    {"helvn_s_asker_email", 8, "UUIiiiTT"},
    {"helvn_s_asker_phone", 8, "UUIiiiTT"},
    {"helvn_s_solver_residence", 16, "UUIiiiTTTTTTTTTT"},
    {"helvn_s_asker_residence", 16, "UUIiiiTTTTTTTTTT"},
    {"helvn_s_dept", 7, "uIiTTiu"},
    {"helvn_s_solver", 11, "UIiTTTTTiui"},
    {"helvn_s_permissions", 34, "uIiiUuiIIiiTTTiiiiiiiiiiiiiiiiiiiu"},
    {"helvn_s_supervision", 10, "uIiiuUUiiu"},
    {"helvn_s_priority", 7, "uIiiTiT"},
    {"helvn_s_status", 7, "uIiiTiT"},
    {"helvn_s_message", 17, "UUUuUTTTuuuTuTTuU"},
    {"helvn_s_attachment", 11, "UUUUTUTTTUu"},
    {"helvn_s_attachmentblock", 4, "UUuT"},
    {"helvn_s_queryevent", 17, "UUIiiiiiuUTTTUTTT"},
    {"helvn_s_query", 25, "UTIUTuuuuuUUIiUTTTuuTiuuU"},
    {"helvn_s_query_listener", 4, "UIUU"},
    {"helvn_s_linktag", 4, "UITU"},
    {"helvn_s_query_linktag", 5, "UIUUU"},
    {"helvn_s_query_splittag", 6, "UIUTUU"},
    {"helvn_s_cfield_def", 11, "uIuTTiTiiii"},
    {"helvn_s_cfield_seloptdef", 7, "uIuTTii"},
    {"helvn_s_cfield_groupname", 12, "uITTiiiiiiiu"},
    {"helvn_s_query_cfield", 6, "UIUTTi"},
    {"helvn_s_kbcategory", 7, "uIuiTii"},
    {"helvn_s_kbarticle", 16, "UIIuUTTTTiiiuuii"},
    {"helvn_s_cannedreplyfolder", 6, "uIiiuT"},
    {"helvn_s_cannedreply", 9, "uIiiuUuTT"},
    {"helvn_s_aihook", 14, "uIiiTiTTTiTTiT"},
    {"helvn_s_solveraiprompt", 8, "UIIUuITT"},
    {"helvn_s_aiknowfile", 12, "UIITTUITiIiT"},
    {"helvn_s_emailmsgid", 6, "UIUUiT"},
    {"helvn_s_emailsent", 7, "UIUUUTT"},
    {"helvn_s_mailrule", 8, "uIiiiiTi"},
    {"helvn_s_droppedmail", 5, "UITTT"},
    {"helvn_s_heldmail", 12, "UIUiuuTTTTTT"},
    {"helvn_s_appstate", 4, "UITT"},
    {"helvn_s_heldattach", 8, "UUITUTTi"},
    {"helvn_s_heldattachblock", 4, "UUuT"},
    {"helvn_s_heldmailhtml", 3, "UUT"},
    {"helvn_s_csatinvite", 6, "UIUUiT"},
    {"helvn_s_chatsession", 12, "UIITUUuUiTTI"},
    {"helvn_s_agentpresence", 5, "UIUIi"},
    {"helvn_s_socialchannel", 12, "uIiiiTTTTTiu"},
    {"helvn_s_socialpollstate", 5, "uIuTI"},
    {"helvn_s_socialroute", 6, "uIiiTu"},
    {"helvn_s_slastate", 19, "UIUuiIIIIIIIIIIIIII"},
    {"helvn_s_slarunstate", 3, "uIU"},
    {"helvn_s_agentgame", 27, "UIUiiiIIiIiiiiuuUiIiIIIiiIU"},
    {"helvn_s_gamerunstate", 4, "uIUI"},
    {"helvn_s_socialthread", 7, "UIuUTTT"},
    {"helvn_s_socialmsgid", 7, "UIuUUTT"},
    {"helvn_s_webhook", 8, "UIiTTTuu"},
    {"helvn_s_apitoken", 7, "UIiTTiu"},
    {"helvn_s_authconf", 7, "uIiTiiT"},
    {"helvn_s_webhookdelivery", 11, "UIUUiiiIiTT"},
    {"helvn_s_agentnotify", 11, "UIUUiiiITTT"},
    {"helvn_s_branding", 23, "UIiTTTTTTTTTTTTTTTTiTii"},
    {"helvn_s_channel_email", 19, "uIuiiuTITTiiTTTITTu"},
    {"helvn_s_autoreply", 19, "uIuiTiiTiTiTiiTiTiT"},
    {"helvn_s_slalot", 6, "uIiiTT"},
    {"helvn_s_slacond", 16, "uIuiiiiiiiiiiiii"},
    {"helvn_s_slasched", 35, "uIiuiiiiiiiiiiiiiiiiiiiiiiiiiiiiiii"},
    {"helvn_s_slaschedexc", 13, "uIiiuiiiiTiii"},
    {"helvn_s_dept_sla", 10, "uIiiuuuTTT"},
};

// Builds the string that is compared with ExpectedTable::kinds, one character per column in
// description order.
std::string KindsOf(const TableDesc& t)
{
    std::string k;
    // The cast works because the FieldKind values are themselves the letter codes U, I, u, i and
    // T. Renumbering that enum would break the comparison for every table.
    for (int32_t i = 0; i < t.columnCount; i++) k += static_cast<char>(FieldKindOf(t.columns[i].type));
    return k;
}

TEST(SchemaDescription, EveryTableHasItsColumnsAndKindsInOrder)
{
    // kExpected also has 67 rows with distinct names, so finding each of them below covers the
    // whole description. A new table fails here until the count, a row in kExpected and the column
    // total are all updated.
    ASSERT_EQ(HvTableCount, 67);
    int columns = 0;
    for (const ExpectedTable& e : kExpected) {
        const TableDesc* t = FindTableDesc(e.name);
        // An assertion and not an expectation, because the following lines dereference t.
        ASSERT_NE(t, nullptr) << e.name;
        EXPECT_EQ(t->columnCount, e.columns) << e.name;
        EXPECT_EQ(KindsOf(*t), e.kinds) << e.name;
        // The key must be column 0 and no other column may be a key. The insert builders depend on
        // this: they leave out the key and bind the rest, so 7 columns of helvn_s_priority give 6
        // values.
        EXPECT_TRUE(IsKeyColumn(t->columns[0].type)) << e.name;
        for (int32_t i = 1; i < t->columnCount; i++) EXPECT_FALSE(IsKeyColumn(t->columns[i].type)) << e.name;
        columns += t->columnCount;
    }
    // The per-table counts are already checked, so this sum guards the list itself: a row that was
    // dropped from kExpected or entered twice would leave the loop happy but change the total.
    EXPECT_EQ(columns, 705);
}

TEST(SchemaDescription, FieldsLieInsideTheirRowInColumnOrder)
{
    // Walks the description directly, without kExpected, so a new table is covered with no change
    // here.
    for (const TableDesc& t : kHvTables) {
        uint32_t previous = 0;
        for (int32_t i = 0; i < t.columnCount; i++) {
            // Strictly rising offsets mean that no two columns point at the same field and that
            // the row struct declares its fields in column order. Column 0 is skipped because it
            // has no predecessor, and its offset may be 0, which is not greater than the starting
            // value.
            if (i > 0) EXPECT_GT(t.columns[i].offset, previous) << t.name << "." << t.columns[i].name;
            previous = t.columns[i].offset;
            // A text column occupies a whole TextBuffer inside the row, 64-bit kinds take 8 bytes
            // and the remaining kinds 4.
            uint32_t width =
                IsTextColumn(t.columns[i].type) ? sizeof(TextBuffer)
                : (FieldKindOf(t.columns[i].type) == FieldKindU64 || FieldKindOf(t.columns[i].type) == FieldKindI64)
                    ? 8
                    : 4;
            // Equality is allowed, since the last field may end exactly at the end of the row.
            EXPECT_LE(t.columns[i].offset + width, t.rowSize) << t.name << "." << t.columns[i].name;
        }
    }
}

TEST(SchemaDescription, UpgradeColumnsUniqueColumnsAndIndexes)
{
    // Keyed by step number, so the final comparison does not depend on the order of the tables or
    // of the columns in them.
    std::map<int, std::string> upgrades;
    std::set<std::string> unique;
    for (const TableDesc& t : kHvTables)
        for (int32_t i = 0; i < t.columnCount; i++) {
            const ColumnDesc& c = t.columns[i];
            // Step 0 means that the column is not added by an upgrade. emplace reports false when
            // the step is already taken, so two columns sharing a number fail here and not only in
            // the map comparison.
            if (c.upgradeStep) {
                EXPECT_TRUE(upgrades.emplace(c.upgradeStep, std::string(t.name) + "." + c.name).second)
                    << c.upgradeStep;
            }
            if (c.modifier == ColumnModUnique) unique.insert(std::string(t.name) + "." + c.name);
            // Every column with a default is one an upgrade adds.
            if (c.modifier == ColumnModDefault0 || c.modifier == ColumnModDefault1 ||
                c.modifier == ColumnModDefaultEmpty)
                EXPECT_NE(c.upgradeStep, 0) << t.name << "." << c.name;
        }
    // Steps 5 and 7 belong to no column, so giving either number to a column fails the comparison.
    // A new upgrade column needs a step of its own and a line here.
    const std::map<int, std::string> expected = {
        {1, "helvn_s_solver.authsource"},
        {2, "helvn_s_socialchannel.deptid"},
        {3, "helvn_s_webhook.deptid"},
        {4, "helvn_s_apitoken.deptid"},
        {6, "helvn_s_slalot.sladesc"},
        {8, "helvn_s_branding.themeprimary"},
        {9, "helvn_s_branding.themeaccent"},
        {10, "helvn_s_branding.themebg"},
        {11, "helvn_s_branding.themeband"},
        {12, "helvn_s_branding.customheadhtml"},
        {13, "helvn_s_branding.customheaderhtml"},
        {14, "helvn_s_branding.customfooterhtml"},
        {15, "helvn_s_aihook.groundctx"},
        {16, "helvn_s_aihook.productbrief"},
        {17, "helvn_s_solveraiprompt.productbrief"},
        {18, "helvn_s_attachment.contentid"},
        {19, "helvn_s_attachment.sha256"},
        {20, "helvn_s_attachment.blobid"},
        {21, "helvn_s_attachment.attrole"},
        {22, "helvn_s_heldattach.srccid"},
        {23, "helvn_s_heldattach.isinline"},
        {24, "helvn_s_agentgame.foldqeid"},
        {25, "helvn_s_chatsession.botturnat"},
        {26, "helvn_s_branding.custompagemode"},
        {27, "helvn_s_branding.custompagehtml"},
        {28, "helvn_s_branding.showbreadcrumb"},
        {29, "helvn_s_branding.showchat"},
    };
    EXPECT_EQ(upgrades, expected);
    // The whole set is compared, so a unique mark that is lost fails just as one that is added.
    EXPECT_EQ(unique,
              (std::set<std::string>{"helvn_s_slastate.qid", "helvn_s_agentgame.sid", "helvn_s_socialmsgid.msgkey"}));
    // Asserted before the loop, which takes its bound from the same count.
    ASSERT_EQ(kHvIndexCount, 6);
    std::set<std::string> indexes;
    for (int32_t i = 0; i < kHvIndexCount; i++) {
        indexes.insert(kHvIndexes[i].name);
        // An index has to name a described table, otherwise it would be created on a table this
        // schema does not have.
        EXPECT_NE(FindTableDesc(kHvIndexes[i].table), nullptr) << kHvIndexes[i].name;
    }
    // A set drops repeats, so a size of 6 after six inserts shows that the index names are
    // distinct.
    EXPECT_EQ(indexes.size(), 6u);
}

TEST(SchemaDescription, CreationOrderBeginsWithTheConfigurationTables)
{
    // Position in kHvTables matters here, unlike in the tests that look tables up by name. Putting
    // a new table among the first four or after helvn_s_aiknowfile fails this test.
    const char* first[] = {"helvn_s_dept", "helvn_s_priority", "helvn_s_status", "helvn_s_solver"};
    for (int i = 0; i < 4; i++) EXPECT_STREQ(kHvTables[i].name, first[i]);
    EXPECT_STREQ(kHvTables[HvTableCount - 1].name, "helvn_s_aiknowfile");
    // The HvTable_ enumerators serve as indexes into kHvTables, so the enum and the array must
    // stay in the same order. This samples one entry from between the two ends.
    EXPECT_STREQ(kHvTables[HvTable_BrandingRow].name, "helvn_s_branding");
}

// ---- parameter kinds of the named insert builders ----

struct ExpectedBuilder {
    // Must match a key in Builders() exactly, since the test finds the function by this text.
    const char* builder;
    const char* table;
    // Number of bound parameters. For an insert it is one less than the table's column count,
    // because the key is left out; the update of helvn_s_agentgame binds all 27.
    int values;
    const char* kinds;  // ParamKind digits in column order
};

const ExpectedBuilder kBuilders[] = {
    {"BuildPriorityRowInsertParams", "helvn_s_priority", 6, "533131"},
    {"BuildAskerRowInsertParams", "helvn_s_asker", 8, "53111134"},
    {"BuildAskerResidenceRowInsertParams", "helvn_s_asker_residence", 15, "653331111111111"},
    {"BuildDeptRowInsertParams", "helvn_s_dept", 6, "531134"},
    {"BuildMessageRowInsertParams", "helvn_s_message", 16, "6646111444141146"},
    {"BuildAttachmentRowInsertParams", "helvn_s_attachment", 10, "6661611164"},
    {"BuildQueryEventRowInsertParams", "helvn_s_queryevent", 16, "6533333461116111"},
    {"BuildQueryRowInsertParams", "helvn_s_query", 24, "156144444665361114413446"},
    {"BuildCFieldGroupNameRowInsertParams", "helvn_s_cfield_groupname", 11, "51133333334"},
    {"BuildKBCategoryRowInsertParams", "helvn_s_kbcategory", 6, "543133"},
    {"BuildKBArticleRowInsertParams", "helvn_s_kbarticle", 15, "554611113334433"},
    {"BuildCannedReplyFolderRowInsertParams", "helvn_s_cannedreplyfolder", 5, "53341"},
    {"BuildCannedReplyRowInsertParams", "helvn_s_cannedreply", 8, "53346411"},
    {"BuildAIHookRowInsertParams", "helvn_s_aihook", 13, "5331311131131"},
    {"BuildAIKnowFileRowInsertParams", "helvn_s_aiknowfile", 11, "55116513531"},
    {"BuildHeldMailRowInsertParams", "helvn_s_heldmail", 11, "56344111111"},
    {"BuildChatSessionRowInsertParams", "helvn_s_chatsession", 11, "55166463115"},
    {"BuildAgentGameRowInsertParams", "helvn_s_agentgame", 26, "56333553533334463535553356"},
    {"BuildAgentGameRowUpdateParams", "helvn_s_agentgame", 27, "563335535333344635355533566"},
    {"BuildAuthConfRowInsertParams", "helvn_s_authconf", 6, "531331"},
    {"BuildAgentNotifyRowInsertParams", "helvn_s_agentnotify", 10, "5663335111"},
    {"BuildBrandingRowInsertParams", "helvn_s_branding", 22, "5311111111111111113133"},
    {"BuildChannelEmailRowInsertParams", "helvn_s_channel_email", 18, "543341511331115114"},
    {"BuildAutoReplyRowInsertParams", "helvn_s_autoreply", 18, "543133131313313131"},
    {"BuildSLALotRowInsertParams", "helvn_s_slalot", 5, "53311"},
    {"BuildSLACondRowInsertParams", "helvn_s_slacond", 15, "543333333333333"},
    {"BuildSLASchedRowInsertParams", "helvn_s_slasched", 34, "5343333333333333333333333333333333"},
    {"BuildDeptSLARowInsertParams", "helvn_s_dept_sla", 9, "533444111"},
    // Its own table's columns, not those of the ticket events.
    {"BuildWebhookDeliveryRowInsertParams", "helvn_s_webhookdelivery", 10, "5663335311"},
};

// Common signature that lets builders for different row types share one map.
typedef int (*ErasedBuilder)(ParamList*, const void*);

// Each instantiation is a real function with the erased signature, and it converts the pointer
// back before calling Build. Casting the builder's own function pointer to ErasedBuilder and
// calling through that would be undefined behavior. Row and Build are checked against each other
// at compile time, so a mismatched pair in the map does not compile.
template <class Row, int (*Build)(ParamList*, const Row*)> int Erase(ParamList* p, const void* row)
{
    return Build(p, static_cast<const Row*>(row));
}

const std::map<std::string, ErasedBuilder>& Builders()
{
    // Built once on the first call and shared afterwards. A builder added to kBuilders needs an
    // entry here as well, or the lookup in the test below fails with its name.
    static const std::map<std::string, ErasedBuilder> m = {
        {"BuildPriorityRowInsertParams", &Erase<PriorityRow, &BuildPriorityRowInsertParams>},
        {"BuildAskerRowInsertParams", &Erase<AskerRow, &BuildAskerRowInsertParams>},
        {"BuildAskerResidenceRowInsertParams", &Erase<AskerResidenceRow, &BuildAskerResidenceRowInsertParams>},
        {"BuildDeptRowInsertParams", &Erase<DeptRow, &BuildDeptRowInsertParams>},
        {"BuildMessageRowInsertParams", &Erase<MessageRow, &BuildMessageRowInsertParams>},
        {"BuildAttachmentRowInsertParams", &Erase<AttachmentRow, &BuildAttachmentRowInsertParams>},
        {"BuildQueryEventRowInsertParams", &Erase<QueryEventRow, &BuildQueryEventRowInsertParams>},
        {"BuildQueryRowInsertParams", &Erase<QueryRow, &BuildQueryRowInsertParams>},
        {"BuildCFieldGroupNameRowInsertParams", &Erase<CFieldGroupNameRow, &BuildCFieldGroupNameRowInsertParams>},
        {"BuildKBCategoryRowInsertParams", &Erase<KBCategoryRow, &BuildKBCategoryRowInsertParams>},
        {"BuildKBArticleRowInsertParams", &Erase<KBArticleRow, &BuildKBArticleRowInsertParams>},
        {"BuildCannedReplyFolderRowInsertParams", &Erase<CannedReplyFolderRow, &BuildCannedReplyFolderRowInsertParams>},
        {"BuildCannedReplyRowInsertParams", &Erase<CannedReplyRow, &BuildCannedReplyRowInsertParams>},
        {"BuildAIHookRowInsertParams", &Erase<AIHookRow, &BuildAIHookRowInsertParams>},
        {"BuildAIKnowFileRowInsertParams", &Erase<AIKnowFileRow, &BuildAIKnowFileRowInsertParams>},
        {"BuildHeldMailRowInsertParams", &Erase<HeldMailRow, &BuildHeldMailRowInsertParams>},
        {"BuildChatSessionRowInsertParams", &Erase<ChatSessionRow, &BuildChatSessionRowInsertParams>},
        {"BuildAgentGameRowInsertParams", &Erase<AgentGameRow, &BuildAgentGameRowInsertParams>},
        {"BuildAgentGameRowUpdateParams", &Erase<AgentGameRow, &BuildAgentGameRowUpdateParams>},
        {"BuildAuthConfRowInsertParams", &Erase<AuthConfRow, &BuildAuthConfRowInsertParams>},
        {"BuildAgentNotifyRowInsertParams", &Erase<AgentNotifyRow, &BuildAgentNotifyRowInsertParams>},
        {"BuildBrandingRowInsertParams", &Erase<BrandingRow, &BuildBrandingRowInsertParams>},
        {"BuildChannelEmailRowInsertParams", &Erase<ChannelEmailRow, &BuildChannelEmailRowInsertParams>},
        {"BuildAutoReplyRowInsertParams", &Erase<AutoReplyRow, &BuildAutoReplyRowInsertParams>},
        {"BuildSLALotRowInsertParams", &Erase<SLALotRow, &BuildSLALotRowInsertParams>},
        {"BuildSLACondRowInsertParams", &Erase<SLACondRow, &BuildSLACondRowInsertParams>},
        {"BuildSLASchedRowInsertParams", &Erase<SLASchedRow, &BuildSLASchedRowInsertParams>},
        {"BuildDeptSLARowInsertParams", &Erase<DeptSLARow, &BuildDeptSLARowInsertParams>},
        {"BuildWebhookDeliveryRowInsertParams", &Erase<WebhookDeliveryRow, &BuildWebhookDeliveryRowInsertParams>},
    };
    return m;
}

TEST(SchemaDescription, NamedBuildersBindTheirTableInColumnOrder)
{
    alignas(16) unsigned char zero[4096] = {};  // a zero row of any type
    for (const ExpectedBuilder& e : kBuilders) {
        auto it = Builders().find(e.builder);
        // Stops before the iterator is dereferenced if the name has no function in the map.
        ASSERT_NE(it, Builders().end()) << e.builder;
        // The builder reads the buffer as a full row, so a row type larger than 4096 bytes has to
        // stop here before the call reads past the array.
        ASSERT_LE(FindTableDesc(e.table)->rowSize, sizeof zero);
        // Declared inside the loop, so each builder starts with an empty list and nothing from the
        // previous one can hide a missing parameter.
        ScopedParamList params;
        // Builders return 0 on success. On anything else the list may be incomplete, so its
        // contents are not examined.
        ASSERT_EQ(it->second(params.get(), zero), 0) << e.builder;
        std::string kinds;
        // Turns the kind number into one character, which works while the ParamKind values stay
        // below 10.
        for (ParamNode* n = params.list.first; n; n = n->next) kinds += static_cast<char>('0' + n->kind);
        EXPECT_EQ(params.list.count, e.values) << e.builder;
        EXPECT_EQ(kinds, e.kinds) << e.builder;
    }
}

// Flattens a parameter list to numbers in binding order. Text parameters become -999, which keeps
// their position visible without comparing their content; no numeric value expected in these tests
// is -999.
std::vector<int64_t> Numbers(ParamList* params)
{
    std::vector<int64_t> n;
    for (ParamNode* p = params->first; p; p = p->next) n.push_back(p->kind == ParamKindText ? -999 : p->number);
    return n;
}

TEST(SchemaDescription, BuildersPinTheValuesANewRowStartsWith)
{
    // One list is used for all the builders in this test, so every comparison after the first also
    // depends on a builder replacing what the list held.
    ScopedParamList params;
    // A ticket: whatever the caller's row holds, the new one is unassigned and fresh.
    QueryRow q;
    ClearQueryRow(&q);
    // These values differ from one another and from the ones set below, so the result shows which
    // fields were taken from the row.
    q.adddate = 11;
    q.aid = 12;
    q.deptid = 13;
    // Set to values that must not come out again. If the builder copied one of these fields, a 9
    // or 99 would appear in the list where 0 is expected.
    q.escalationlevel = q.reopencount = q.rating = q.openchid = q.qflags = 9;
    q.sid = q.prevsid = q.mergedto = 99;
    q.updatertype = 7;
    q.openchtype = 3;
    ASSERT_EQ(BuildQueryRowInsertParams(params.get(), &q), 0);
    // Of the values set above, only 11, 12, 13 and the openchtype of 3 come through. The 7 of
    // updatertype is gone, and the thirteenth value is 1 although no field was given 1 here.
    EXPECT_EQ(Numbers(params.get()), (std::vector<int64_t>{-999, 11, 12,   -999, 13,   0, 0, 0,    0, 0, 0, 0,
                                                           1,    0,  -999, -999, -999, 0, 0, -999, 3, 0, 0, 0}));
    // A requester, a knowledge-base category, a schedule.
    AskerRow a;
    ClearAskerRow(&a);
    a.isnotactive = a.displayorder = 5;
    a.aflags = 5;
    ASSERT_EQ(BuildAskerRowInsertParams(params.get(), &a), 0);
    // All three fields set to 5 are bound as 0, so a new requester does not inherit flags, order
    // or inactive state from the caller's row.
    EXPECT_EQ(Numbers(params.get()), (std::vector<int64_t>{0, 0, -999, -999, -999, -999, 0, 0}));
    KBCategoryRow k;
    ClearKBCategoryRow(&k);
    k.displayorder = 3;
    k.isnotactive = 1;
    k.parentid = 4;
    ASSERT_EQ(BuildKBCategoryRowInsertParams(params.get(), &k), 0);
    // Only the parentid of 4 is kept. The displayorder of 3 and the isnotactive of 1 are dropped,
    // and the third value is 10, which the caller did not supply.
    EXPECT_EQ(Numbers(params.get()), (std::vector<int64_t>{0, 4, 10, -999, 0, 0}));
    SLASchedRow sched;
    ClearSLASchedRow(&sched);
    sched.slalotid = 2;
    ASSERT_EQ(BuildSLASchedRowInsertParams(params.get(), &sched), 0);
    std::vector<int64_t> expected = {0, 0, 2, 1, 1, 0};
    // Fills the list up to the 34 values of the insert, so the 28 after the first six are all -1.
    // Only slalotid, the 2 in third place, comes from the row.
    expected.resize(34, -1);
    EXPECT_EQ(Numbers(params.get()), expected);
    // A list still holding an earlier statement's values gets only the new ones.
    ASSERT_EQ(BuildKBCategoryRowInsertParams(params.get(), &k), 0);
    // The list held the 34 schedule values before this call. A builder that appended would leave
    // 40 parameters, and the statement's markers would no longer match them.
    EXPECT_EQ(params.list.count, 6);
}

}  // namespace
