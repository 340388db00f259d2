// hv_param_builders.cpp - one generic builder over the table description, and
// the named builders that pin the columns a new row always starts with.
#include "db/hv_param_builders.h"

#include <cstring>

namespace {

// Binds one column of a row as one list entry. The storage kind (FieldKindOf) decides how many
// bytes are read, and the parameter kind (ParamKindOf) is stored in the node for the binder. A
// false result means the node was not allocated or the column type has no case here, and Finish
// then drops the whole list.
bool AppendColumn(ParamList* params, const ColumnDesc& c, const void* row)
{
    const void* field = FieldAt(row, c);
    int32_t kind = ParamKindOf(c.type);
    switch (FieldKindOf(c.type)) {
    case FieldKindU64:
    case FieldKindI64: {
        // Signed and unsigned 64-bit columns share this path because only the bit pattern is
        // carried: an unsigned 18446744073709551615 travels as -1 and is told apart by its kind
        // alone.
        int64_t v;
        memcpy(&v, field, 8);
        return ParamListAppendNumber(params, kind, v) != nullptr;
    }
    case FieldKindU32: {
        // Read as unsigned so that widening adds zero bits: 4294967295 stays 4294967295, where the
        // signed case below would turn the same four bytes into -1.
        uint32_t v;
        memcpy(&v, field, 4);
        return ParamListAppendNumber(params, kind, static_cast<int64_t>(v)) != nullptr;
    }
    case FieldKindI32: {
        int32_t v;
        memcpy(&v, field, 4);
        return ParamListAppendNumber(params, kind, v) != nullptr;
    }
    case FieldKindText: {
        const TextBuffer* t = static_cast<const TextBuffer*>(field);
        // A text without storage or with a negative length binds as empty.
        bool has = t->data && t->length > 0;
        // An empty text still appends a node. Skipping it would shift every later value onto the
        // wrong '?' marker.
        return ParamListAppendBytes(params, kind, has ? t->data : nullptr, has ? t->length : 0) != nullptr;
    }
    }
    return false;
}

// Common exit of the builders: passes success through, and on failure empties the list so that the
// caller never holds fewer values than the statement has markers.
int Finish(ParamList* params, bool ok)
{
    if (ok) return 0;
    ParamListFree(params);  // never hand a short list to a statement
    return -1;
}

// Shallow copy for pinning fixed values: the texts are only read.
template <class Row> int BuildPinned(ParamList* params, const Row* row, void (*pin)(Row*))
{
    // The copy shares its text storage with the caller's row, so nothing here may release or
    // reassign a text of r. A null row gives a cleared one, which means the named builders accept
    // null.
    Row r;
    if (row)
        r = *row;
    else
        ClearRowFields(TableDescOf<Row>(), &r);
    // Pinning comes after the copy, so it overrides what the caller stored while the caller's own
    // row stays unchanged. The pins are plain function pointers, so the lambdas passed in cannot
    // capture anything.
    if (pin) pin(&r);
    return BuildRowInsertParams(params, TableDescOf<Row>(), &r);
}

}  // namespace

// The row pointer is used as it is, without a null check; the named builders supply a cleared row
// before they come here.
int BuildRowInsertParams(ParamList* params, const TableDesc& table, const void* row)
{
    ParamListFree(params);
    bool ok = true;
    // Column order is the marker order of the prepared INSERT, so reordering a table description
    // changes what each '?' receives. The loop ends at the first failed append.
    for (int32_t i = 0; i < table.columnCount && ok; i++)
        if (!IsKeyColumn(table.columns[i].type)) ok = AppendColumn(params, table.columns[i], row);
    return Finish(params, ok);
}

int BuildRowUpdateParams(ParamList* params, const TableDesc& table, const void* row)
{
    // On failure the list has already been freed, so there is nothing left to undo.
    if (BuildRowInsertParams(params, table, row) != 0) return -1;
    // Relies on the key being column 0. It goes last because the UPDATE names its key after the
    // assigned columns: with columns key, a, b the list holds a, b, key.
    return Finish(params, AppendColumn(params, table.columns[0], row));
}

int BuildPriorityRowInsertParams(ParamList* params, const PriorityRow* row)
{
    return BuildPinned<PriorityRow>(params, row, [](PriorityRow* r) { r->isnotactive = 0; });
}
int BuildPriorityRowInsertParams(ParamList* params, const StatusRow* row)
{
    // A separate overload is needed although the pin is the same, because the row type selects the
    // table description.
    return BuildPinned<StatusRow>(params, row, [](StatusRow* r) { r->isnotactive = 0; });
}
int BuildAskerRowInsertParams(ParamList* params, const AskerRow* row)
{
    return BuildPinned<AskerRow>(params, row, [](AskerRow* r) {
        r->isnotactive = 0;
        r->displayorder = 0;
        r->aflags = 0;
    });
}
int BuildAskerResidenceRowInsertParams(ParamList* params, const AskerResidenceRow* row)
{
    return BuildPinned<AskerResidenceRow>(params, row, [](AskerResidenceRow* r) {
        r->isnotactive = 0;
        r->displayorder = 0;
        r->isdefault = 1;
    });
}
int BuildDeptRowInsertParams(ParamList* params, const DeptRow* row)
{
    return BuildPinned<DeptRow>(params, row, [](DeptRow* r) {
        r->isnotactive = 0;
        r->displayorder = 1;
        r->deptflags = 0;
    });
}
int BuildMessageRowInsertParams(ParamList* params, const MessageRow* row)
{
    return BuildPinned<MessageRow>(params, row, [](MessageRow* r) {
        r->langid = 0;
        r->overflowmid = 0;
    });
}
int BuildAttachmentRowInsertParams(ParamList* params, const AttachmentRow* row)
{
    // Nothing is pinned, so the caller's values are bound unchanged. Going through BuildPinned
    // still turns a null row into a cleared one.
    return BuildPinned<AttachmentRow>(params, row, nullptr);
}
int BuildQueryEventRowInsertParams(ParamList* params, const QueryEventRow* row)
{
    return BuildPinned<QueryEventRow>(params, row, nullptr);
}
int BuildWebhookDeliveryRowInsertParams(ParamList* params, const WebhookDeliveryRow* row)
{
    return BuildPinned<WebhookDeliveryRow>(params, row, nullptr);
}
int BuildQueryRowInsertParams(ParamList* params, const QueryRow* row)
{
    return BuildPinned<QueryRow>(params, row, [](QueryRow* r) {
        r->escalationlevel = 0;
        r->sid = 0;
        r->prevsid = 0;
        // The one pinned column here that does not start at zero.
        r->updatertype = 1;
        r->reopencount = 0;
        r->rating = 0;
        r->openchid = 0;
        r->qflags = 0;
        r->mergedto = 0;
    });
}
int BuildCFieldGroupNameRowInsertParams(ParamList* params, const CFieldGroupNameRow* row)
{
    return BuildPinned<CFieldGroupNameRow>(params, row, [](CFieldGroupNameRow* r) {
        r->isfirstlastname = 0;
        r->isphone = 0;
        r->isphonereq = 0;
        r->isresidence = 0;
        r->isresidencereq = 0;
        r->isenablecf = 0;
        r->displayorder = 1;
    });
}
int BuildKBCategoryRowInsertParams(ParamList* params, const KBCategoryRow* row)
{
    return BuildPinned<KBCategoryRow>(params, row, [](KBCategoryRow* r) {
        r->displayorder = 10;
        r->isnotactive = 0;
    });
}
int BuildKBArticleRowInsertParams(ParamList* params, const KBArticleRow* row)
{
    return BuildPinned<KBArticleRow>(params, row, [](KBArticleRow* r) {
        r->ishidden = 0;
        r->viewcount = 0;
        r->helpfulcount = 0;
        r->needsupdate = 0;
    });
}
int BuildCannedReplyFolderRowInsertParams(ParamList* params, const CannedReplyFolderRow* row)
{
    return BuildPinned<CannedReplyFolderRow>(params, row, [](CannedReplyFolderRow* r) {
        r->isnotactive = 0;
        r->displayorder = 10;
        r->parentid = 0;
    });
}
int BuildCannedReplyRowInsertParams(ParamList* params, const CannedReplyRow* row)
{
    return BuildPinned<CannedReplyRow>(params, row, [](CannedReplyRow* r) { r->isnotactive = 0; });
}
int BuildAIHookRowInsertParams(ParamList* params, const AIHookRow* row)
{
    return BuildPinned<AIHookRow>(params, row, [](AIHookRow* r) {
        // The opposite of the other builders that pin isnotactive: a row inserted through here
        // starts with the flag set, even when the caller cleared it.
        r->isnotactive = 1;
        r->hooktype = 1;
        r->groundctx = 0;
    });
}
int BuildAIKnowFileRowInsertParams(ParamList* params, const AIKnowFileRow* row)
{
    return BuildPinned<AIKnowFileRow>(params, row, nullptr);
}
int BuildHeldMailRowInsertParams(ParamList* params, const HeldMailRow* row)
{
    return BuildPinned<HeldMailRow>(params, row, nullptr);
}
int BuildChatSessionRowInsertParams(ParamList* params, const ChatSessionRow* row)
{
    return BuildPinned<ChatSessionRow>(params, row, [](ChatSessionRow* r) {
        r->aid = 0;
        r->qid = 0;
        r->claimedsid = 0;
        r->state = 0;
        r->botturnat = 0;
    });
}
int BuildAgentGameRowInsertParams(ParamList* params, const AgentGameRow* row)
{
    return BuildPinned<AgentGameRow>(params, row, nullptr);
}
int BuildAgentGameRowUpdateParams(ParamList* params, const AgentGameRow* row)
{
    // An update pins nothing; the local row exists only so that a null argument binds cleared
    // values, since BuildRowUpdateParams reads its row unchecked.
    AgentGameRow r;
    if (row)
        r = *row;
    else
        ClearAgentGameRow(&r);
    return BuildRowUpdateParams(params, TableDescOf<AgentGameRow>(), &r);
}
int BuildAuthConfRowInsertParams(ParamList* params, const AuthConfRow* row)
{
    return BuildPinned<AuthConfRow>(params, row, [](AuthConfRow* r) {
        r->isenabled = 0;
        r->ldapport = 0;
        r->usessl = 1;
    });
}
int BuildAgentNotifyRowInsertParams(ParamList* params, const AgentNotifyRow* row)
{
    return BuildPinned<AgentNotifyRow>(params, row, [](AgentNotifyRow* r) {
        r->nstatus = 0;
        r->attempts = 0;
    });
}
int BuildBrandingRowInsertParams(ParamList* params, const BrandingRow* row)
{
    return BuildPinned<BrandingRow>(params, row, [](BrandingRow* r) {
        r->isenabled = 0;
        r->custompagemode = 0;
        r->showbreadcrumb = 1;
        r->showchat = 1;
    });
}
int BuildChannelEmailRowInsertParams(ParamList* params, const ChannelEmailRow* row)
{
    return BuildPinned<ChannelEmailRow>(params, row, [](ChannelEmailRow* r) {
        r->isretrieve = 0;
        r->retrievemethod = 0;
        r->defaultpriorityid = 0;
        // Ports are pinned like the switches, so a port filled in by the caller is not inserted. A
        // row that must keep such values needs BuildRowInsertParams, which pins nothing.
        r->retrieveport = 0;
        r->issend = 0;
        r->sendmethod = 0;
        r->sendport = 0;
        r->emailchflags = 0;
    });
}
int BuildAutoReplyRowInsertParams(ParamList* params, const AutoReplyRow* row)
{
    return BuildPinned<AutoReplyRow>(params, row, [](AutoReplyRow* r) {
        // Three switches start on here: isconfirm, isclose and israting. The others start at 0, as
        // do both seconds values.
        r->isconfirm = 1;
        r->isremind = 0;
        r->remindsecs = 0;
        r->isclose = 1;
        r->israting = 1;
        r->ismisc = 0;
        r->miscsecs = 0;
        r->ismisc2 = 0;
        r->ismisc3 = 0;
    });
}
int BuildSLALotRowInsertParams(ParamList* params, const SLALotRow* row)
{
    return BuildPinned<SLALotRow>(params, row, [](SLALotRow* r) {
        r->isnotactive = 0;
        r->displayorder = 1;
    });
}
int BuildSLACondRowInsertParams(ParamList* params, const SLACondRow* row)
{
    return BuildPinned<SLACondRow>(params, row, nullptr);
}
int BuildSLASchedRowInsertParams(ParamList* params, const SLASchedRow* row)
{
    return BuildPinned<SLASchedRow>(params, row, [](SLASchedRow* r) {
        r->isnotactive = 0;
        r->isutc = 1;
        r->is24x7 = 1;
        r->isexclude = 0;
        // The 28 period columns follow isexclude; -1 marks "no period".
        const TableDesc& t = TableDescOf<SLASchedRow>();
        // Index 7 is the first period column, so the 28 periods are indexes 7 to 34. A column
        // added before them moves this start, and one added after them would be set to -1 too.
        for (int32_t i = 7; i < t.columnCount; i++) {
            int32_t none = -1;
            // Writes exactly four bytes, which holds only while every column from index 7 on is a
            // 32-bit number.
            memcpy(FieldAt(r, t.columns[i]), &none, 4);
        }
    });
}
int BuildDeptSLARowInsertParams(ParamList* params, const DeptSLARow* row)
{
    return BuildPinned<DeptSLARow>(params, row, [](DeptSLARow* r) {
        r->isnotactive = 0;
        r->displayorder = 1;
        r->matchcond = 1;
    });
}
