// hv_config_list_helpers.cpp - gathering, counting and replacing rows of the
// editable configuration copy for the settings editors.
#include "guisource/panelcore/hv_config_list_helpers.h"

#include <set>
#include <unordered_map>

#include "db/hv_config_cache.h"

namespace {

// Copies a row onto a node without touching the node's links.
template <class Row> void CopyOnto(Row* destination, const Row* source)
{
    // The casts reduce a node to its plain row, so only the columns described for Row are copied
    // and previous and next keep their values.
    CopyRowFields(TableDescOf<Row>(), static_cast<Row*>(destination), static_cast<const Row*>(source));
}

template <class Row>
typename RowTraits<Row>::Node* AppendCopy(RowList<typename RowTraits<Row>::Node>* list, const Row* source)
{
    auto* node = AppendRowNode(list, TableDescOf<Row>().rowTypeName);
    CopyOnto<Row>(node, source);
    return node;
}

// The shared replace walk: the store's rows with the key take the given rows
// in order; surplus store rows go, surplus given rows are appended. write
// copies one given row onto a store row.
template <class Row, class GivenNode, class HasKey, class Write, class Remove>
void ReplaceKeyedRows(RowList<typename RowTraits<Row>::Node>* storeList, const RowList<GivenNode>* given, HasKey hasKey,
                      Write write, Remove remove)
{
    using Node = typename RowTraits<Row>::Node;
    // A null or empty given list leaves cursor null, so the first keyed row starts the removal and
    // every row with the key goes. With keyed rows A, B, C and given X, Y, the walk overwrites A
    // and B in place and removes C; with given W, X, Y, Z, the last one is appended.
    const GivenNode* cursor = given ? given->first : nullptr;
    Node* node = storeList->first;
    while (node) {
        Node* next = node->next;
        if (hasKey(node)) {
            if (cursor) {
                write(node, cursor);
                cursor = cursor->next;
            } else {
                // Given rows exhausted: this and every later keyed row go.
                for (Node* n = node; n;) {
                    // The successor is read before the removal, because n cannot be followed once
                    // it has left the list.
                    Node* after = n->next;
                    if (hasKey(n)) remove(storeList, n);
                    n = after;
                }
                return;
            }
        }
        node = next;
    }
    // Reached with rows left only when the store had fewer keyed rows than were given. These land
    // at the end of the whole store list, not next to the other rows of the key.
    for (; cursor; cursor = cursor->next) {
        Node* added = AppendRowNode(storeList, TableDescOf<Row>().rowTypeName);
        write(added, cursor);
    }
}

template <class Row> void RemoveRow(RowList<typename RowTraits<Row>::Node>* list, typename RowTraits<Row>::Node* node)
{
    RemoveRowNode<Row>(list, node);
}

}  // namespace

CFieldDefEntryNode* AppendCFieldDefEntry(CFieldDefEntryList* list)
{
    return AppendRowNode(list, "CFieldDefEntry");
}

void RemoveCFieldDefEntry(CFieldDefEntryList* list, CFieldDefEntryNode* entry)
{
    if (!entry) return;
    RowListUnlink(list, entry);
    // The options need their own call: the descriptor used for the node below is that of the plain
    // field row, which has no options member.
    FreeCFieldSelOptDefRowList(&entry->options);
    DeleteNodeByDesc(TableDescOf<CFieldDefRow>(), entry);
}

void FreeRowListWithChildren(CFieldDefEntryList* list)
{
    while (list->first) RemoveCFieldDefEntry(list, list->first);
    if (list->indexCache) RowListDropIndexCache(list);
}

void CopyFieldOptionList(CFieldSelOptDefRowList* destination, const CFieldSelOptDefRowList* source)
{
    // The self-copy test must come before the free, which would otherwise empty the source. A null
    // source is not ignored: it leaves the destination empty.
    if (!destination || destination == source) return;
    FreeCFieldSelOptDefRowList(destination);
    if (!source) return;
    for (const CFieldSelOptDefRowNode* o = source->first; o; o = o->next)
        AppendCopy<CFieldSelOptDefRow>(destination, o);
}

void CopyCFieldDefEntry(CFieldDefEntry* destination, const CFieldDefEntry* source)
{
    // Unlike CopyFieldOptionList, a null source here leaves the destination unchanged.
    if (!destination || !source || destination == source) return;
    CopyOnto<CFieldDefRow>(destination, source);
    CopyFieldOptionList(&destination->options, &source->options);
}

// The result follows the order of the permission rows. A row whose department is not found is
// skipped, inactive departments are included, and the list holds copies, so editing it does not
// change the store.
void ListAgentDepartments(SupportStore* store, DeptRowList* out, uint64_t sid)
{
    FreeDeptRowList(out);
    for (const PermissionsRowNode* p = store->permissionsList.first; p; p = p->next) {
        if (p->sid != sid) continue;
        const DeptRow* dept = FindCachedDepartment(store, p->deptid);
        if (dept) AppendCopy<DeptRow>(out, dept);
    }
}

// The mirror of ListAgentDepartments: one agent copy per permission row of the department, active
// or not, skipping rows whose agent is not found.
void ListDeptAgents(SupportStore* store, SolverRowList* out, uint64_t deptid)
{
    FreeSolverRowList(out);
    for (const PermissionsRowNode* p = store->permissionsList.first; p; p = p->next) {
        if ((uint64_t)p->deptid != deptid) continue;
        const SolverRow* agent = FindCachedAgent(store, p->sid);
        if (agent) AppendCopy<SolverRow>(out, agent);
    }
}

void CollectSLAConditions(SupportStore* store, SLACondRowList* out, uint32_t slalotid)
{
    FreeSLACondRowList(out);
    for (const SLACondRowNode* c = store->slaCondList.first; c; c = c->next)
        if (c->slalotid == slalotid) AppendCopy<SLACondRow>(out, c);
}

void CollectDeptSLARules(SupportStore* store, DeptSLARowList* out, uint32_t deptid)
{
    FreeDeptSLARowList(out);
    for (const DeptSLARowNode* r = store->deptSlaList.first; r; r = r->next) {
        if (r->deptid != deptid) continue;
        // Finds the first collected rule that must come after r. With displayorder/deptslaid pairs
        // 1/7 and 3/2 collected, a new 1/9 passes 1/7, stops at 3/2 and goes between them. The
        // search runs before the append so that it cannot meet the new copy itself.
        DeptSLARowNode* before = out->first;
        while (before && !(before->displayorder > r->displayorder ||
                           (before->displayorder == r->displayorder && before->deptslaid > r->deptslaid)))
            before = before->next;
        DeptSLARowNode* node = AppendCopy<DeptSLARow>(out, r);
        // No collected rule sorts after this one, so the end of the list, where it was appended,
        // is already its place.
        if (!before) continue;
        // Move the appended node in front of the first element that follows it.
        RowListUnlink(out, node);
        node->next = before;
        node->previous = before->previous;
        if (before->previous)
            before->previous->next = node;
        else
            out->first = node;
        before->previous = node;
        // The node is linked in by hand, so the list's counters have to be brought up to date here
        // as well.
        out->count++;
        out->cachedCount = -1;
    }
}

void CollectGroupCustomFields(SupportStore* store, CFieldDefEntryList* out, uint32_t cfieldgroupnameid)
{
    FreeRowListWithChildren(out);
    // Fields first, then one pass over the options (a group may hold many
    // fields with many options each).
    std::unordered_map<uint32_t, CFieldDefEntryNode*> byField;
    for (const CFieldDefRowNode* f = store->cfieldDefList.first; f; f = f->next) {
        if (f->cfieldgroupnameid != cfieldgroupnameid) continue;
        CFieldDefEntryNode* entry = AppendCFieldDefEntry(out);
        CopyOnto<CFieldDefRow>(entry, f);
        // The map points straight at the list nodes, which stay where they are as more are
        // appended. Should a cfieldid occur twice, emplace keeps the first entry and the options
        // go to that one.
        byField.emplace(f->cfieldid, entry);
    }
    if (byField.empty()) return;
    for (const CFieldSelOptDefRowNode* o = store->cfieldSelOptDefList.first; o; o = o->next) {
        auto found = byField.find(o->cfieldid);
        // Options of fields outside the group are not in the map and are passed over; the rest
        // keep the store's order within their field.
        if (found != byField.end()) AppendCopy<CFieldSelOptDefRow>(&found->second->options, o);
    }
}

int32_t CountSupervisedAgents(SupportStore* store, uint64_t sid, int32_t* hasRows)
{
    if (hasRows) *hasRows = 0;
    // A set, because one agent can be supervised in several departments: rows for agent 5 in two
    // active departments count once, and agent 5 still counts if only one of the two is active.
    std::set<uint64_t> agents;
    for (const SupervisionRowNode* s = store->supervisionList.first; s; s = s->next) {
        if (s->sid != sid) continue;
        // Set before the activity checks, so a result of 0 with *hasRows 1 means that rows exist
        // but none leads to an active agent in an active department.
        if (hasRows) *hasRows = 1;
        const SolverRow* agent = FindCachedAgent(store, s->supervisedsid);
        const DeptRow* dept = FindCachedDepartment(store, s->deptid);
        if (agent && dept && agent->isnotactive == 0 && dept->isnotactive == 0) agents.insert(agent->sid);
    }
    return (int32_t)agents.size();
}

// Counts raw rows, including those whose agent is inactive or not found, so it can exceed
// CountActiveAgentsInDept for the same department.
int32_t CountDeptPermissions(SupportStore* store, uint64_t deptid)
{
    int32_t count = 0;
    for (const PermissionsRowNode* p = store->permissionsList.first; p; p = p->next)
        if ((uint64_t)p->deptid == deptid) count++;
    return count;
}

int32_t CountActiveAgentsInDept(SupportStore* store, uint64_t deptid)
{
    int32_t count = 0;
    for (const PermissionsRowNode* p = store->permissionsList.first; p; p = p->next) {
        if ((uint64_t)p->deptid != deptid) continue;
        const SolverRow* agent = FindCachedAgent(store, p->sid);
        // Counts rows, not distinct agents, and does not look at whether the department itself is
        // active.
        if (agent && agent->isnotactive == 0) count++;
    }
    return count;
}

// The given rows are copied with their own sid, so they must already carry this sid to remain the
// agent's rows. The same holds for the key in ReplaceAgentPermissions, ReplaceDeptSLARules and
// ReplaceSLAHolidays.
void ReplaceAgentSupervision(SupportStore* store, const SupervisionRowList* given, uint64_t sid)
{
    ReplaceKeyedRows<SupervisionRow>(
        &store->supervisionList, given, [sid](const SupervisionRowNode* n) { return n->sid == sid; },
        [](SupervisionRowNode* d, const SupervisionRowNode* s) { CopyOnto<SupervisionRow>(d, s); },
        RemoveRow<SupervisionRow>);
}

void ReplaceAgentPermissions(SupportStore* store, const PermissionsRowList* given, uint64_t sid)
{
    ReplaceKeyedRows<PermissionsRow>(
        &store->permissionsList, given, [sid](const PermissionsRowNode* n) { return n->sid == sid; },
        [](PermissionsRowNode* d, const PermissionsRowNode* s) { CopyOnto<PermissionsRow>(d, s); },
        RemoveRow<PermissionsRow>);
}

// The store takes the order of the given list without sorting it; CollectDeptSLARules sorts by
// displayorder when it gathers the rules.
void ReplaceDeptSLARules(SupportStore* store, const DeptSLARowList* given, uint32_t deptid)
{
    ReplaceKeyedRows<DeptSLARow>(
        &store->deptSlaList, given, [deptid](const DeptSLARowNode* n) { return n->deptid == deptid; },
        [](DeptSLARowNode* d, const DeptSLARowNode* s) { CopyOnto<DeptSLARow>(d, s); }, RemoveRow<DeptSLARow>);
}

void ReplaceSLAHolidays(SupportStore* store, const SLASchedExcRowList* given, uint32_t slalotid)
{
    ReplaceKeyedRows<SLASchedExcRow>(
        &store->slaSchedExcList, given, [slalotid](const SLASchedExcRowNode* n) { return n->slalotid == slalotid; },
        [](SLASchedExcRowNode* d, const SLASchedExcRowNode* s) { CopyOnto<SLASchedExcRow>(d, s); },
        RemoveRow<SLASchedExcRow>);
}

void ReplaceFieldOptions(SupportStore* store, const CFieldSelOptDefRowList* given, uint32_t cfieldid)
{
    ReplaceKeyedRows<CFieldSelOptDefRow>(
        &store->cfieldSelOptDefList, given,
        [cfieldid](const CFieldSelOptDefRowNode* n) { return n->cfieldid == cfieldid; },
        [cfieldid](CFieldSelOptDefRowNode* d, const CFieldSelOptDefRowNode* s) {
            // The copy brings along the given row's cfieldid, so the key is set after it; in the
            // other order an option taken from elsewhere would end up under its old field.
            CopyOnto<CFieldSelOptDefRow>(d, s);
            d->cfieldid = cfieldid;
        },
        RemoveRow<CFieldSelOptDefRow>);
}

void ReplaceGroupCustomFields(SupportStore* store, const CFieldDefEntryList* given, uint32_t cfieldgroupnameid)
{
    // The fields: the same walk as every other replace; remember which field
    // ids the group had, so their options can follow.
    std::unordered_map<uint32_t, const CFieldSelOptDefRowNode*> cursor;  // field -> next given option
    // Must run before the field rows are replaced, since the ids of dropped fields cannot be read
    // from the store afterwards. The null cursor means that no options are given for the field.
    for (const CFieldDefRowNode* f = store->cfieldDefList.first; f; f = f->next)
        if (f->cfieldgroupnameid == cfieldgroupnameid) cursor.emplace(f->cfieldid, nullptr);
    // Given entries are copied only as plain field rows; their options lists are handled by the
    // pass below.
    ReplaceKeyedRows<CFieldDefRow>(
        &store->cfieldDefList, given,
        [cfieldgroupnameid](const CFieldDefRowNode* n) { return n->cfieldgroupnameid == cfieldgroupnameid; },
        [](CFieldDefRowNode* d, const CFieldDefEntryNode* s) { CopyOnto<CFieldDefRow>(d, s); },
        RemoveRow<CFieldDefRow>);
    // The options of every field concerned, in one pass: each field's rows
    // take its entry's options in order; a removed field keeps none.
    if (given)
        for (const CFieldDefEntryNode* e = given->first; e; e = e->next) cursor[e->cfieldid] = e->options.first;
    // Each field concerned now has its next unused option in cursor. A dropped field still has
    // null, so all its stored options are removed. If field 7 has stored options a, b, c and its
    // entry holds x, y, then a and b are overwritten and c is removed.
    CFieldSelOptDefRowList* options = &store->cfieldSelOptDefList;
    for (CFieldSelOptDefRowNode* o = options->first; o;) {
        CFieldSelOptDefRowNode* next = o->next;
        auto found = cursor.find(o->cfieldid);
        if (found != cursor.end()) {
            if (found->second) {
                // Saved because the copy overwrites cfieldid with the given option's value, which
                // may differ from the field's id.
                const uint32_t field = o->cfieldid;
                CopyOnto<CFieldSelOptDefRow>(o, found->second);
                o->cfieldid = field;
                found->second = found->second->next;
            } else {
                RemoveRowNode<CFieldSelOptDefRow>(options, o);
            }
        }
        o = next;
    }
    if (!given) return;
    // What is left in cursor did not fit into old rows: one stored option against three given
    // leaves two to append here.
    for (const CFieldDefEntryNode* e = given->first; e; e = e->next) {
        // Needs no check for a missing key, because the loop above entered every given entry's
        // cfieldid.
        auto found = cursor.find(e->cfieldid);
        for (const CFieldSelOptDefRowNode* rest = found->second; rest; rest = rest->next) {
            CFieldSelOptDefRowNode* added = AppendCFieldSelOptDefRow(options);
            CopyOnto<CFieldSelOptDefRow>(added, rest);
            added->cfieldid = e->cfieldid;
        }
        // Cleared so that a later entry with the same cfieldid does not append these options
        // again.
        found->second = nullptr;
    }
}

int TrimTextTo80Bytes(TextBuffer* text)
{
    const int32_t limit = 80;
    if (!text || text->Length() <= limit) return 0;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text->CStr());
    int32_t cut = limit;
    int steps = 0;
    // bytes[80] is the first byte to be dropped, and it exists because the text is longer than 80.
    // If it is a continuation byte (10xxxxxx), a character would be split, so the cut moves back
    // to its first byte, at most three steps since UTF-8 uses up to four bytes. A three-byte
    // character at 79 to 81 gives a cut of 79.
    while (steps < 3 && (bytes[cut] & 0xC0) == 0x80) {
        cut--;
        steps++;
    }
    // Stepping back found no lead byte, so the text is not valid UTF-8 there and is simply cut at
    // 80.
    if (steps > 0 && (bytes[cut] & 0xC0) != 0xC0) cut = limit;
    // The shortened text goes through a second buffer, so that text is not assigned from its own
    // storage.
    TextBuffer kept;
    kept.Init();
    kept.Assign(bytes, cut);
    // Read before Release, so that a failed copy is still reported although text has been assigned
    // since.
    const bool failed = kept.Failed();
    text->Assign(kept.CStr(), kept.Length());
    kept.Release();
    return failed || text->Failed() ? -1 : 1;
}
