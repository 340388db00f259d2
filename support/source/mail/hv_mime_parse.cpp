// hv_mime_parse.cpp - parsing downloaded bytes with GMime into the part tree the
// converter reads, and the header accessors. GMime stays behind this file: no
// GMime type appears in a header of ours.
#include "mail/hv_fetched_message.h"
#include "mail/hv_message_parse.h"
#include "mail/hv_message_parts.h"
#include "mail/hv_mime_part.h"

#include <gmime/gmime.h>

#include <cstring>
#include <mutex>

namespace {

// Parses a message's raw bytes with GMime and mirrors the result as a tree of MimePart nodes, then
// answers questions about headers and part data from it. ParseFetchedMessage has to succeed first;
// without a parse the header accessors give empty results. BuildTree fills in the nodes, which
// point into the GMime message without owning any of it, so the parse keeps message and nodes
// together and FreeFetchedMessageParse ends both. Part data is decoded on first request by
// MimePartData and kept in the node.
std::once_flag gMimeInitOnce;
// Null until InitGMime has run; after that it is read by every parse and not changed or freed.
GMimeParserOptions* gParserOptions = nullptr;

// Threads that arrive during the first call wait until it is done, so none of them sees half-set
// options. Loose compliance lets GMime accept headers that break the standards.
void InitGMime()
{
    std::call_once(gMimeInitOnce, [] {
        g_mime_init();
        gParserOptions = g_mime_parser_options_new();
        g_mime_parser_options_set_rfc2047_compliance_mode(gParserOptions, GMIME_RFC_COMPLIANCE_LOOSE);
        g_mime_parser_options_set_parameter_compliance_mode(gParserOptions, GMIME_RFC_COMPLIANCE_LOOSE);
        g_mime_parser_options_set_address_compliance_mode(gParserOptions, GMIME_RFC_COMPLIANCE_LOOSE);
        // Undeclared 8-bit header text: UTF-8 when it is valid, else the usual Western charset.
        const char* fallback[] = {"UTF-8", "windows-1252", nullptr};
        g_mime_parser_options_set_fallback_charsets(gParserOptions, fallback);
    });
}

std::string Lower(const char* text)
{
    std::string s = text ? text : "";
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return s;
}

std::string ChildId(const std::string& prefix, int index)
{
    std::string n = std::to_string(index + 1);
    return prefix.empty() ? n : prefix + "." + n;
}

// Enters the node in parse->nodes, which owns it, and in its parent's children, which merely point
// to it. Freeing can therefore run down the flat list without walking the tree.
MimePart* NewNode(FetchedMessageParse* parse, MimePart* parent)
{
    MimePart* node = new MimePart();
    node->parent = parent;
    parse->nodes.push_back(node);
    if (parent) parent->children.push_back(node);
    return node;
}

bool HasVisibleByte(const char* text)
{
    for (const char* p = text ? text : ""; *p; p++)
        if (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') return true;
    return false;
}

// Whether obj, at this depth of the tree, is kept as one leaf of raw text. The
// body walks stop below kPartSearchDepthMax, so a container there would hide
// everything under it; a multipart without parts has its whole body in GMime's
// prologue and epilogue.
int RawTextReason(GMimeObject* obj, int depth)
{
    if (GMIME_IS_MULTIPART(obj)) {
        GMimeMultipart* mp = GMIME_MULTIPART(obj);
        // An empty multipart is judged before the depth is looked at. With nothing but blanks
        // around it there is no text to save, and it stays a container without children.
        if (g_mime_multipart_get_count(mp) == 0)
            return HasVisibleByte(g_mime_multipart_get_prologue(mp)) ||
                           HasVisibleByte(g_mime_multipart_get_epilogue(mp))
                       ? kMimeRawUnsplit
                       : kMimeRawNone;
        // The walks give up when depth is greater than the limit, so a leaf at depth 64 is still
        // reached while children at 65 would not be. Turning the container into a leaf also bounds
        // the recursion of BuildTree.
        return depth >= kPartSearchDepthMax ? kMimeRawTooDeep : kMimeRawNone;
    }
    if (GMIME_IS_MESSAGE_PART(obj) && depth >= kPartSearchDepthMax) {
        GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(obj));
        return inner && g_mime_message_get_mime_part(inner) ? kMimeRawTooDeep : kMimeRawNone;
    }
    return kMimeRawNone;
}

// The id of obj's node: a multipart takes the path its children number under,
// any leaf (raw text included) the single-part form.
std::string NodeId(GMimeObject* obj, int depth, const std::string& multipartId, const std::string& singleId)
{
    // For an attached message with id "2", an inner multipart also gets "2" and its children
    // "2.1", "2.2", while an inner single part gets "2.1".
    return GMIME_IS_MULTIPART(obj) && RawTextReason(obj, depth) == kMimeRawNone ? multipartId : singleId;
}

// Builds the node of obj. `prefix` is the path its children number under; a single
// part directly under a message (or at the top) takes prefix + ".1" (or "1").
MimePart* BuildTree(FetchedMessageParse* parse, GMimeObject* obj, MimePart* parent, const std::string& id,
                    const std::string& prefix, int depth)
{
    MimePart* node = NewNode(parse, parent);
    // Borrowed from the GMime message, with no reference taken, so it is valid as long as the
    // parse holds that message.
    node->object = obj;
    node->id = id;
    GMimeContentType* ct = g_mime_object_get_content_type(obj);
    if (ct) {
        node->type =
            Lower(g_mime_content_type_get_media_type(ct)) + "/" + Lower(g_mime_content_type_get_media_subtype(ct));
        const char* cs = g_mime_content_type_get_parameter(ct, "charset");
        node->charset = cs ? cs : "";
        node->format = Lower(g_mime_content_type_get_parameter(ct, "format"));
        node->delsp = Lower(g_mime_content_type_get_parameter(ct, "delsp"));
    }
    GMimeContentDisposition* cd = g_mime_object_get_content_disposition(obj);
    if (cd) {
        std::string d = Lower(g_mime_content_disposition_get_disposition(cd));
        node->isAttachment = d == "attachment";
        node->isInline = d == "inline";
    }
    const char* cid = g_mime_object_get_header(obj, "Content-Id");
    node->contentId = cid ? cid : "";
    node->rawText = RawTextReason(obj, depth);
    if (node->rawText != kMimeRawNone) {
        node->kind = kMimeSingle;
        // Posing as a single plain text lets the body search and the decoder treat the leaf like
        // any other text part. The charset and disposition read above stay; format and delsp are
        // cleared, as they came from the container's header.
        node->type = "text/plain";
        node->format.clear();
        node->delsp.clear();
        (node->rawText == kMimeRawUnsplit ? parse->partsUnsplit : parse->partsTooDeep)++;
    } else if (GMIME_IS_MULTIPART(obj)) {
        const std::string& sub = node->type;
        // Any other subtype, such as multipart/report, is handled as mixed.
        node->kind = sub == "multipart/related"       ? kMimeRelated
                     : sub == "multipart/alternative" ? kMimeAlternative
                     : sub == "multipart/signed"      ? kMimeSigned
                                                      : kMimeMixed;
        GMimeMultipart* mp = GMIME_MULTIPART(obj);
        int n = g_mime_multipart_get_count(mp);
        for (int i = 0; i < n; i++) {
            // A missing child is skipped but still uses up its number, so the ids of the others
            // match their positions in the message.
            GMimeObject* child = g_mime_multipart_get_part(mp, i);
            if (child) BuildTree(parse, child, node, ChildId(prefix, i), ChildId(prefix, i), depth + 1);
        }
    } else if (GMIME_IS_MESSAGE_PART(obj)) {
        node->kind = kMimeMessage;
        GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(obj));
        GMimeObject* main = inner ? g_mime_message_get_mime_part(inner) : nullptr;
        // NodeId must get the same depth as BuildTree. Both ask RawTextReason, and with different
        // depths a node could be a raw leaf yet carry a multipart's id.
        if (main) BuildTree(parse, main, node, NodeId(main, depth + 1, id, id + ".1"), id, depth + 1);
    } else {
        node->kind = kMimeSingle;
        if (GMIME_IS_PART(obj)) {
            const char* name = g_mime_part_get_filename(GMIME_PART(obj));
            node->filename = name ? name : "";
        }
    }
    return node;
}

// out needs room for kAddressTextMax + 1 bytes. A longer text is cut at 390 bytes, and null gives
// an empty string.
void CopyCut(char* out, const char* text)
{
    out[0] = 0;
    if (!text) return;
    size_t n = strlen(text);
    if (n > static_cast<size_t>(kAddressTextMax)) n = kAddressTextMax;
    memcpy(out, text, n);
    out[n] = 0;
}

int FirstAddress(InternetAddressList* list, AddressList* out)
{
    out->count = 0;
    out->entry.displayName[0] = out->entry.mailbox[0] = 0;
    if (!list || internet_address_list_length(list) < 1) return 0;
    InternetAddress* a = internet_address_list_get_address(list, 0);
    if (!a) return 0;
    CopyCut(out->entry.displayName, internet_address_get_name(a));
    // An address group has a name but no mailbox, so its mailbox stays empty. The entry still
    // counts as long as one of the two texts is there.
    if (INTERNET_ADDRESS_IS_MAILBOX(a))
        CopyCut(out->entry.mailbox, internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a)));
    if (!out->entry.displayName[0] && !out->entry.mailbox[0]) return 0;
    out->count = 1;
    return 1;
}

GMimeMessage* ParsedMessage(const FetchedMessage* msg)
{
    return msg && msg->parse ? static_cast<GMimeMessage*>(msg->parse->message) : nullptr;
}

// Moves the stream's bytes into data without copying (GLib allocates with
// malloc); the buffer wants a NUL after the last byte.
void AdoptStreamBytes(GMimeStream* mem, TextBuffer* data)
{
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem));
    if (bytes && bytes->len >= static_cast<guint>(TextBuffer::kMaxLength)) {
        data->FailAndFree();
    } else if (bytes && bytes->len > 0) {
        guint8 nul = 0;
        // The NUL has to go in before the block is taken, since appending may move it. Ten bytes
        // become 11 here, and Adopt is told 10.
        g_byte_array_append(bytes, &nul, 1);
        gsize length = 0;
        // Stealing detaches the block from the array, so releasing the stream afterwards does not
        // free what data now owns.
        guint8* block = g_byte_array_steal(bytes, &length);
        data->Adopt(reinterpret_cast<char*>(block), static_cast<int32_t>(length - 1));
    }
}

// A raw-text leaf's bytes: an unsplit multipart's prologue and epilogue as the
// message had them, or what lies below a too-deep node written out as it came.
void WriteRawText(const MimePart* part, GMimeStream* mem)
{
    GMimeObject* obj = static_cast<GMimeObject*>(part->object);
    if (part->rawText == kMimeRawUnsplit && GMIME_IS_MULTIPART(obj)) {
        const char* prologue = g_mime_multipart_get_prologue(GMIME_MULTIPART(obj));
        const char* epilogue = g_mime_multipart_get_epilogue(GMIME_MULTIPART(obj));
        if (prologue) g_mime_stream_write_string(mem, prologue);
        // Keeps the last line of the prologue from running into the first line of the epilogue.
        if (prologue && epilogue) g_mime_stream_write_string(mem, "\n");
        if (epilogue) g_mime_stream_write_string(mem, epilogue);
        return;
    }
    g_mime_object_write_content_to_stream(obj, nullptr, mem);
}

}  // namespace

int ParseFetchedMessage(FetchedMessage* msg)
{
    if (!msg) return 1;
    InitGMime();
    // The old parse goes first, so parts obtained from it are invalid after this call even if the
    // new parse fails. Clearing collected makes the attachment list be built again.
    FreeFetchedMessageParse(msg->parse);
    msg->parse = nullptr;
    msg->collected = 0;
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(msg->raw.CStr(), static_cast<size_t>(msg->raw.Length()));
    if (!stream) return 1;
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage* message = parser ? g_mime_parser_construct_message(parser, gParserOptions) : nullptr;
    if (parser) g_object_unref(parser);
    g_object_unref(stream);
    if (!message) return 1;
    FetchedMessageParse* parse = new FetchedMessageParse();
    parse->message = message;
    GMimeObject* main = g_mime_message_get_mime_part(message);
    // A single main part gets the id "1"; a multipart gets an empty id, so its children count "1",
    // "2". Without a main part root stays null, yet the call succeeds and the headers can be read.
    if (main) parse->root = BuildTree(parse, main, nullptr, NodeId(main, 0, "", "1"), "", 0);
    msg->parse = parse;
    return 0;
}

// Nodes hold borrowed GMime pointers, so nothing is unreferenced for them; the one reference given
// up is the message's. Null is accepted.
void FreeFetchedMessageParse(FetchedMessageParse* parse)
{
    if (!parse) return;
    for (MimePart* node : parse->nodes) {
        node->data.Release();
        delete node;
    }
    if (parse->message) g_object_unref(static_cast<GMimeMessage*>(parse->message));
    delete parse;
}

// Null means a container or a failure, while a single part without content gives an empty buffer.
// The buffer belongs to the node, so callers must not free it.
const TextBuffer* MimePartData(MimePart* part)
{
    if (!part || part->kind != kMimeSingle) return nullptr;
    if (part->decoded) return part->data.Failed() ? nullptr : &part->data;
    // Set before the early returns below, so a part without content is remembered as empty and a
    // failed one is not tried again.
    part->decoded = 1;
    GMimeObject* obj = static_cast<GMimeObject*>(part->object);
    GMimeDataWrapper* wrapper = nullptr;
    if (part->rawText == kMimeRawNone) {
        if (!obj || !GMIME_IS_PART(obj)) return &part->data;
        wrapper = g_mime_part_get_content(GMIME_PART(obj));
        if (!wrapper) return &part->data;
    }
    GMimeStream* mem = g_mime_stream_mem_new();
    if (!mem) {
        part->data.FailAndFree();
        return nullptr;
    }
    if (wrapper)
        g_mime_data_wrapper_write_to_stream(wrapper, mem);
    else
        WriteRawText(part, mem);
    AdoptStreamBytes(mem, &part->data);
    g_object_unref(mem);
    return part->data.Failed() ? nullptr : &part->data;
}

MimePart* MessageMainPart(const FetchedMessage* msg)
{
    return msg && msg->parse ? msg->parse->root : nullptr;
}

int FetchedMessageFromAddresses(const FetchedMessage* msg, AddressList* out)
{
    GMimeMessage* m = ParsedMessage(msg);
    return FirstAddress(m ? g_mime_message_get_from(m) : nullptr, out);
}

int FetchedMessageSenderAddresses(const FetchedMessage* msg, AddressList* out)
{
    GMimeMessage* m = ParsedMessage(msg);
    return FirstAddress(m ? g_mime_message_get_sender(m) : nullptr, out);
}

void FetchedMessageSubject(const FetchedMessage* msg, TextBuffer* out)
{
    out->Free();
    GMimeMessage* m = ParsedMessage(msg);
    const char* subject = m ? g_mime_message_get_subject(m) : nullptr;
    if (subject) out->AppendCStr(subject);
}

int FetchedMessageHeaderValue(const FetchedMessage* msg, const char* name, TextBuffer* out)
{
    out->Free();
    GMimeMessage* m = ParsedMessage(msg);
    if (!m || !name) return 0;
    GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(m));
    GMimeHeader* header = headers ? g_mime_header_list_get_header(headers, name) : nullptr;
    const char* raw = header ? g_mime_header_get_raw_value(header) : nullptr;
    if (!raw) return 0;
    // Unfold: a line break followed by blanks continues the value.
    for (const char* p = raw; *p; p++) {
        // Just the line break is dropped and the blank after it stays, so "a", a break and " b"
        // give "a b".
        if (*p == '\r' || *p == '\n') continue;
        out->AppendChar(*p);
    }
    int32_t start = 0, end = out->Length();
    const char* v = out->CStr();
    while (start < end && (v[start] == ' ' || v[start] == '\t')) start++;
    while (end > start && (v[end - 1] == ' ' || v[end - 1] == '\t')) end--;
    if (start > 0 || end < out->Length()) {
        // v points into out's own storage, which Assign is about to replace, so the trimmed text
        // is copied out first.
        std::string trimmed(v + start, static_cast<size_t>(end - start));
        out->Assign(trimmed.data(), static_cast<int32_t>(trimmed.size()));
    }
    return 1;
}

// Text outside the brackets is ignored: "<a@b> x <c@d>" appends "a@b" and "c@d" and returns 2. An
// empty pair is skipped, and a "<" without a ">" ends the search.
int FetchedMessageHeaderIds(const FetchedMessage* msg, const char* name, TextItemList* ids)
{
    TextBuffer value;
    value.Init();
    int added = 0;
    if (FetchedMessageHeaderValue(msg, name, &value)) {
        const char* v = value.CStr();
        const char* end = v + value.Length();
        while (v < end) {
            const char* open = static_cast<const char*>(memchr(v, '<', static_cast<size_t>(end - v)));
            if (!open) break;
            const char* close = static_cast<const char*>(memchr(open, '>', static_cast<size_t>(end - open)));
            if (!close) break;
            if (close > open + 1) {
                TextItemNode* item = AppendTextItem(ids);
                if (!item) {
                    // Entries appended before the failure stay in ids, so the caller still has
                    // them to release. Breaking out instead of returning lets value be released
                    // below.
                    added = -1;
                    break;
                }
                item->text.Assign(open + 1, static_cast<int32_t>(close - open - 1));
                if (item->text.Failed()) {
                    added = -1;
                    break;
                }
                added++;
            }
            v = close + 1;
        }
    }
    value.Release();
    return added;
}
