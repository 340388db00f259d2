// hv_message_parts.cpp - body search, body decoding and attachment collection over a
// parsed message's part tree.
#include "mail/hv_message_parts.h"

#include "mail/hv_charset_decode.h"
#include "mail/hv_message_parse.h"

#include <cstring>
#include <unordered_set>

namespace {

// Picks the bodies and the attachments out of a parsed message's part tree and converts body text
// to UTF-8. FindBody walks the tree by container kind to find the part of one text type;
// CollectAttachmentParts walks it with a mark that says where a body may lie, and lists what is
// not one. FetchedMessageCountAttachments merges the lists and keeps the result with the parse,
// and the accessors by index go through it first. The parts handed out still belong to the parse
// and go when it is freed.
bool IsSingle(const MimePart* p)
{
    return p && p->kind == kMimeSingle;
}

// The tree holds types in lower case, so a plain comparison is enough. A file name rules a part
// out even when it is not marked as an attachment.
bool IsBodyCandidate(const MimePart* p, const char* type)
{
    return IsSingle(p) && p->type == type && !p->isAttachment && p->filename.empty();
}

bool IsTextBody(const MimePart* p)
{
    return IsBodyCandidate(p, "text/plain") || IsBodyCandidate(p, "text/html");
}

// Returns the first match in tree order, or null. Related and signed containers are entered
// through their first child alone, since the others are resources or the signature.
MimePart* FindBody(MimePart* p, const char* type, int depth)
{
    if (!p || depth > kPartSearchDepthMax) return nullptr;
    switch (p->kind) {
    case kMimeSingle: return IsBodyCandidate(p, type) ? p : nullptr;
    case kMimeMixed:
        for (MimePart* c : p->children)
            if (MimePart* found = FindBody(c, type, depth + 1)) return found;
        return nullptr;
    case kMimeRelated:
    case kMimeSigned: return p->children.empty() ? nullptr : FindBody(p->children[0], type, depth + 1);
    case kMimeAlternative:
        // Direct children are tried before nested containers, so a plain HTML child wins over one
        // inside a related sibling that comes earlier.
        for (MimePart* c : p->children)
            if (IsBodyCandidate(c, type)) return c;
        for (MimePart* c : p->children)
            if (!IsSingle(c))
                if (MimePart* found = FindBody(c, type, depth + 1)) return found;
        return nullptr;
    default: return nullptr;  // an attached message is not entered
    }
}

// Looser than IsTextBody: a text part with a file name or an attachment mark counts here as well.
bool TreeHasTextType(const MimePart* p, int depth)
{
    if (!p || depth > kPartSearchDepthMax) return false;
    if (IsSingle(p)) return p->type == "text/html" || p->type == "text/plain";
    for (const MimePart* c : p->children)
        if (TreeHasTextType(c, depth + 1)) return true;
    return false;
}

bool LooksLikeBodyPart(const MimePart* p)
{
    if (!p) return false;
    switch (p->kind) {
    case kMimeSingle: return IsTextBody(p);
    case kMimeRelated: return !p->children.empty() && TreeHasTextType(p->children[0], 0);
    case kMimeAlternative: return true;
    case kMimeSigned: return !p->children.empty() && LooksLikeBodyPart(p->children[0]);
    default: return false;
    }
}

// Sums the text parts' data sizes; stops once the sum passes the small-message bound.
void SumTextSizes(MimePart* p, int depth, int64_t* sum)
{
    // Tested again at every part, so the sum may pass the bound by the last part added; the caller
    // compares it with the same bound and needs no exact total.
    if (!p || depth > kPartSearchDepthMax || *sum > kSmallMessageTextMax) return;
    if (IsSingle(p)) {
        if (p->type.compare(0, 5, "text/") == 0) {
            const TextBuffer* data = MimePartData(p);
            if (data) *sum += data->Length();
        }
        return;
    }
    for (MimePart* c : p->children) SumTextSizes(c, depth + 1, sum);
}

// bodyMark says that this subtree may hold the message's body. Under it an unnamed plain or HTML
// text is left out of the list; without it the same part is listed as an attachment.
void CollectAttachmentParts(MimePart* p, bool bodyMark, int depth, std::vector<MimePart*>* out)
{
    if (!p || depth > kPartSearchDepthMax) return;
    switch (p->kind) {
    case kMimeSingle:
        if (!(bodyMark && IsTextBody(p))) out->push_back(p);
        return;
    case kMimeMessage:
        // An attached message has a body of its own, so the mark starts afresh: its text is left
        // out and its attachments are listed.
        if (!p->children.empty()) CollectAttachmentParts(p->children[0], true, depth + 1, out);
        return;
    case kMimeMixed: {
        // The first child that looks like a body takes the mark, and later ones do not: of two
        // plain texts and a PDF, the second text and the PDF are listed.
        bool given = false;
        for (MimePart* c : p->children) {
            bool mark = false;
            if (!given && LooksLikeBodyPart(c)) {
                given = true;
                mark = bodyMark;
            }
            CollectAttachmentParts(c, mark, depth + 1, out);
        }
        return;
    }
    case kMimeRelated:
        for (size_t i = 0; i < p->children.size(); i++)
            CollectAttachmentParts(p->children[i], i == 0 && bodyMark, depth + 1, out);
        return;
    case kMimeAlternative:
        for (MimePart* c : p->children) CollectAttachmentParts(c, bodyMark && TreeHasTextType(c, 0), depth + 1, out);
        return;
    case kMimeSigned:
        if (!p->children.empty()) CollectAttachmentParts(p->children[0], bodyMark, depth + 1, out);
        return;
    default: return;
    }
}

// The parser's own two lists: every single part that is not one of the message's two
// bodies, and the inline resources (non-first children) of every related part.
void ListLibraryAttachments(MimePart* p, const MimePart* plain, const MimePart* html, int depth,
                            std::vector<MimePart*>* all, std::vector<MimePart*>* inlines)
{
    if (!p || depth > kPartSearchDepthMax) return;
    if (IsSingle(p)) {
        if (p != plain && p != html) all->push_back(p);
        return;
    }
    if (p->kind == kMimeRelated)
        for (size_t i = 1; i < p->children.size(); i++) inlines->push_back(p->children[i]);
    for (MimePart* c : p->children) ListLibraryAttachments(c, plain, html, depth + 1, all, inlines);
}

}  // namespace

MimePart* FindTextPlainPart(MimePart* part)
{
    return FindBody(part, "text/plain", 0);
}

MimePart* FindTextHtmlPart(MimePart* part)
{
    return FindBody(part, "text/html", 0);
}

MimePart* FindSingleHtmlPart(const FetchedMessage* msg)
{
    MimePart* found = FindTextHtmlPart(MessageMainPart(msg));
    return IsSingle(found) ? found : nullptr;
}

MimePart* hvmail_find_text_part(MimePart* part, int depth)
{
    return FindBody(part, "text/plain", depth);
}

int IsRelatedInlinePart(MimePart* root, MimePart* part, int depth)
{
    if (!root || !part || depth > kPartSearchDepthMax) return 0;
    MimePart* parent = part->parent;
    if (!parent || parent->kind != kMimeRelated || parent->children.empty() || parent->children[0] == part) return 0;
    // Climbs from the part instead of searching down from root, so the cost is the height of the
    // tree.
    for (MimePart* a = parent; a; a = a->parent)
        if (a == root) return 1;
    return 0;
}

int DecodePartText(MimePart* part, TextBuffer* out)
{
    out->Free();
    const TextBuffer* data = MimePartData(part);
    if (!IsSingle(part)) return 0;
    if (!data) return -1;
    int64_t length = data->Length() > kPartTextMax ? kPartTextMax : data->Length();
    int rc = DecodeTextToUtf8(data->CStr(), length, part->charset.c_str(), out);
    // The table decoder gets its turn when the first decoder returns 0; any other result stands.
    if (rc == 0) rc = DecodeWithCharsetTable(data->CStr(), length, part->charset.c_str(), kPartTextMax, out);
    return rc;
}

int FetchedMessageHtmlBody(FetchedMessage* msg, TextBuffer* out, int* failed)
{
    out->Free();
    if (failed) *failed = 0;
    MimePart* part = FindSingleHtmlPart(msg);
    if (!part) return 0;
    const TextBuffer* data = MimePartData(part);
    if (!data) return -1;
    if (data->Length() > kHtmlBodyMax) {
        if (failed) *failed = 1;
        return 0;
    }
    int rc = DecodeTextToUtf8(data->CStr(), data->Length(), part->charset.c_str(), out);
    if (rc == 0) rc = DecodeWithCharsetTable(data->CStr(), data->Length(), part->charset.c_str(), kHtmlBodyMax, out);
    if (rc < 0) return -1;
    // This limit counts characters, not bytes: 5,000,000 characters that take 10,000,000 bytes of
    // UTF-8 still pass. A body over the limit is dropped whole, not cut.
    if (rc == 1 && CountUtf8Characters(out->CStr(), out->Length()) > kHtmlBodyMax) {
        out->Free();
        if (failed) *failed = 1;
    }
    return 0;
}

int32_t FetchedMessageCountAttachments(FetchedMessage* msg)
{
    if (!msg || !msg->parse) return 0;
    FetchedMessageParse* parse = msg->parse;
    if (msg->collected) return static_cast<int32_t>(parse->attached.size());
    MimePart* root = parse->root;
    int64_t textBytes = 0;
    SumTextSizes(root, 0, &textBytes);
    std::vector<MimePart*> lists[3];
    CollectAttachmentParts(root, true, 0, &lists[0]);
    // Small messages also get the wider lists, which hold parts the first walk does not enter,
    // such as the signature of a signed part. Above the bound the first walk alone decides.
    if (textBytes <= kSmallMessageTextMax)
        ListLibraryAttachments(root, FindTextPlainPart(root), FindTextHtmlPart(root), 0, &lists[1], &lists[2]);
    std::unordered_set<std::string> ids;
    parse->attached.clear();
    for (const auto& list : lists) {
        for (MimePart* p : list) {
            // The first entry with an id keeps its place and later ones are skipped, so a part
            // found by several walks appears once. Parts without an id are not compared.
            if (!p->id.empty() && !ids.insert(p->id).second) continue;
            parse->attached.push_back(p);
        }
    }
    msg->collected = 1;
    return static_cast<int32_t>(parse->attached.size());
}

MimePart* FetchedMessageAttachment(FetchedMessage* msg, int32_t index)
{
    // The count collects the list if needed and is 0 for a missing message or parse, so the access
    // below has a parse to read.
    if (index < 0 || index >= FetchedMessageCountAttachments(msg)) return nullptr;
    return msg->parse->attached[static_cast<size_t>(index)];
}

void FetchedMessageAttachmentFileName(FetchedMessage* msg, int32_t index, TextBuffer* out)
{
    out->Free();
    MimePart* p = FetchedMessageAttachment(msg, index);
    if (IsSingle(p) && !p->filename.empty()) out->Assign(p->filename.data(), static_cast<int32_t>(p->filename.size()));
}

void FetchedMessageAttachmentContentId(FetchedMessage* msg, int32_t index, TextBuffer* out)
{
    out->Free();
    MimePart* p = FetchedMessageAttachment(msg, index);
    if (!p) return;
    const std::string& raw = p->contentId;
    size_t b = 0, e = raw.size();
    while (b < e && (raw[b] == ' ' || raw[b] == '\t')) b++;
    while (e > b && (raw[e - 1] == ' ' || raw[e - 1] == '\t')) e--;
    // Takes off one pair of brackets, and not from a lone "<": " <a@b> " gives "a@b", while "<>"
    // leaves nothing and so an empty result.
    if (e - b >= 2 && raw[b] == '<' && raw[e - 1] == '>') {
        b++;
        e--;
    }
    size_t n = e - b;
    if (n < 1 || n > 256) return;
    out->Assign(raw.data() + b, static_cast<int32_t>(n));
}
