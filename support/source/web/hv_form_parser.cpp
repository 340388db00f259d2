// hv_form_parser.cpp - streaming form-urlencoded and multipart/form-data reader.
//
// Form-urlencoded bodies are decoded byte by byte through a small read-ahead
// buffer; multipart bodies are scanned through a window twice the read piece
// long, so a delimiter split across two reads is still found and no more than
// one window of the body is held at any time.
#include "web/hv_form_parser.h"

#include <string.h>
#include <strings.h>

#include <string>

namespace {

struct BodyReader {
    FormReadFunction read;
    void* source;
    char buffer[HV_FORM_READ_PIECE];
    size_t position = 0;
    size_t length = 0;
    bool ended = false;
    int pushed[2];
    int pushedCount = 0;

    // Next byte, or -1 at the end of the body (a read failure counts as the end).
    int Next()
    {
        if (pushedCount > 0) return pushed[--pushedCount];
        if (position == length) {
            if (ended) return -1;
            int64_t n = read(source, buffer, sizeof buffer);
            if (n <= 0) {
                ended = true;
                return -1;
            }
            position = 0;
            length = (size_t)n;
        }
        return (unsigned char)buffer[position++];
    }
    void PushBack(int byte)
    {
        if (byte >= 0 && pushedCount < 2) pushed[pushedCount++] = byte;
    }
};

int HexValue(int c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

enum DecodeStop {
    kStopEquals,
    kStopAmpersand,
    kStopEnd
};

// One decoded byte of a form-urlencoded name or value: the byte, or -2 for a
// separator (its kind in *stop), or -1 at the end of the body. A "%" without two
// further bytes ends the body; a "%" before anything but two hex digits stands
// for itself.
int NextDecoded(BodyReader& in, bool stopAtEquals, DecodeStop* stop)
{
    int c = in.Next();
    if (c < 0) {
        *stop = kStopEnd;
        return -1;
    }
    if (c == '&' || (stopAtEquals && c == '=')) {
        *stop = c == '&' ? kStopAmpersand : kStopEquals;
        return -2;
    }
    if (c == '+') return ' ';
    if (c != '%') return c;
    int h = in.Next();
    if (h < 0) {
        *stop = kStopEnd;
        return -1;
    }
    int l = in.Next();
    if (l < 0) {
        *stop = kStopEnd;
        return -1;
    }
    if (HexValue(h) < 0 || HexValue(l) < 0) {
        in.PushBack(l);
        in.PushBack(h);
        return '%';
    }
    return HexValue(h) * 16 + HexValue(l);
}

int ParseUrlEncoded(BodyReader& in, const FormParseCallbacks* cb)
{
    int fields = 0;
    char name[HV_FORM_NAME_ROOM + 1];
    char piece[1024];
    for (;;) {
        size_t nameLength = 0;
        DecodeStop stop = kStopEnd;
        bool any = false;
        for (;;) {
            int b = NextDecoded(in, true, &stop);
            if (b < 0) break;
            any = true;
            if (nameLength < HV_FORM_NAME_ROOM) name[nameLength++] = (char)b;
        }
        name[nameLength] = 0;
        if (!any && stop == kStopEnd) return fields;  // nothing after the last "&"
        ++fields;
        int disposition = cb->fieldFound(name, nullptr, cb->user);
        if (disposition == HV_FORM_ABORT) return -1;
        bool get = disposition == HV_FORM_GET;
        if (stop != kStopEquals) {
            if (get && cb->fieldGet(name, "", 0, cb->user) == HV_FORM_ABORT) return -1;
            if (stop == kStopEnd) return fields;
            continue;
        }
        size_t used = 0;
        bool first = true;
        for (;;) {
            int b = NextDecoded(in, false, &stop);
            if (b < 0) break;
            if (!get) continue;
            piece[used++] = (char)b;
            if (used == sizeof piece) {
                if (cb->fieldGet(first ? name : nullptr, piece, used, cb->user) == HV_FORM_ABORT) return -1;
                first = false;
                used = 0;
            }
        }
        if (get && (used > 0 || first) &&
            cb->fieldGet(first ? name : nullptr, used ? piece : "", used, cb->user) == HV_FORM_ABORT)
            return -1;
        if (stop == kStopEnd) return fields;
    }
}

// A window over the multipart body: the bytes not yet consumed, refilled from the
// reader while it has room.
struct BodyWindow {
    FormReadFunction read;
    void* source;
    char data[2 * HV_FORM_READ_PIECE];
    size_t length = 0;
    bool ended = false;

    // Reads once more; false when the body has ended or the window is full.
    bool Fill()
    {
        if (ended || length + HV_FORM_READ_PIECE > sizeof data) return false;
        int64_t n = read(source, data + length, HV_FORM_READ_PIECE);
        if (n <= 0) {
            ended = true;
            return false;
        }
        length += (size_t)n;
        return true;
    }
    void Consume(size_t n)
    {
        memmove(data, data + n, length - n);
        length -= n;
    }
    // Position of the needle, or -1.
    long Find(const char* needle, size_t n) const
    {
        const void* hit = memmem(data, length, needle, n);
        return hit ? (long)((const char*)hit - data) : -1;
    }
};

bool ExtractBoundary(const char* contentType, std::string* boundary)
{
    const char* p = strcasestr(contentType, "boundary=");
    if (!p) return false;
    p += 9;
    if (*p == '"') {
        const char* end = strchr(++p, '"');
        if (!end) return false;
        boundary->assign(p, end - p);
    } else {
        size_t n = strcspn(p, "; \t");
        boundary->assign(p, n);
    }
    return !boundary->empty() && boundary->size() <= 70;
}

// Value of a parameter of a Content-Disposition header (name="x", filename="y").
bool DispositionParameter(const std::string& header, const char* parameter, std::string* out)
{
    size_t n = strlen(parameter);
    size_t at = 0;
    while ((at = header.find(';', at)) != std::string::npos) {
        ++at;
        while (at < header.size() && (header[at] == ' ' || header[at] == '\t')) ++at;
        if (strncasecmp(header.c_str() + at, parameter, n) != 0 || header.compare(at + n, 1, "=") != 0) continue;
        size_t v = at + n + 1;
        if (v < header.size() && header[v] == '"') {
            size_t end = header.find('"', v + 1);
            if (end == std::string::npos) end = header.size();
            out->assign(header, v + 1, end - v - 1);
        } else {
            size_t end = header.find(';', v);
            if (end == std::string::npos) end = header.size();
            out->assign(header, v, end - v);
            while (!out->empty() && (out->back() == ' ' || out->back() == '\t')) out->pop_back();
        }
        return true;
    }
    return false;
}

void ParsePartHeaders(const char* block, size_t length, std::string* name, std::string* fileName, bool* hasFile,
                      std::string* contentType)
{
    std::string text(block, length);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find("\r\n", start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 2;
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        size_t lead = value.find_first_not_of(" \t");
        value = lead == std::string::npos ? std::string() : value.substr(lead);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
        if (strncasecmp(line.c_str(), "Content-Disposition", colon) == 0 && colon == 19) {
            DispositionParameter(value, "name", name);
            *hasFile = DispositionParameter(value, "filename", fileName);
        } else if (strncasecmp(line.c_str(), "Content-Type", colon) == 0 && colon == 12) {
            *contentType = value;
        }
    }
}

// Hands one piece of a part's data to the callback its disposition names.
bool DeliverPiece(const FormParseCallbacks* cb, int disposition, const std::string& key, bool* first, const char* bytes,
                  size_t n, uint64_t* total)
{
    if (n == 0) return true;
    *total += n;
    if (disposition == HV_FORM_GET) {
        int r = cb->fieldGet(*first ? key.c_str() : nullptr, bytes, n, cb->user);
        *first = false;
        return r != HV_FORM_ABORT;
    }
    if (disposition == HV_FORM_STREAM) return cb->streamBytes(bytes, n, cb->user) == 0;
    return true;
}

int ParseMultipart(BodyWindow& w, const std::string& boundary, const FormParseCallbacks* cb)
{
    // The first delimiter has no line break before it: start the window with one.
    std::string delimiter = "\r\n--" + boundary;
    const size_t d = delimiter.size();
    memcpy(w.data, "\r\n", 2);
    w.length = 2;

    for (;;) {  // the preamble
        long at = w.Find(delimiter.data(), d);
        if (at >= 0) {
            w.Consume((size_t)at + d);
            break;
        }
        if (w.length >= d) w.Consume(w.length - (d - 1));
        if (!w.Fill()) return -1;
    }

    int fields = 0;
    for (;;) {
        // After a delimiter: "--" ends the body, a line break starts a part.
        while (w.length < 2 && w.Fill()) {}
        if (w.length >= 2 && w.data[0] == '-' && w.data[1] == '-') return fields;
        size_t skip = 0;
        while (skip < w.length && (w.data[skip] == ' ' || w.data[skip] == '\t')) ++skip;
        if (w.length < skip + 2 || w.data[skip] != '\r' || w.data[skip + 1] != '\n') return -1;
        w.Consume(skip + 2);

        long headerEnd;
        while ((headerEnd = w.Find("\r\n\r\n", 4)) < 0) {
            if (w.length > HV_FORM_PART_HEADER_LIMIT || !w.Fill()) return -1;
        }
        if (headerEnd > HV_FORM_PART_HEADER_LIMIT) return -1;
        std::string name, fileName, contentType;
        bool hasFile = false;
        ParsePartHeaders(w.data, (size_t)headerEnd, &name, &fileName, &hasFile, &contentType);
        w.Consume((size_t)headerEnd + 4);

        bool isFile = hasFile && !fileName.empty();
        std::string key = isFile ? contentType : name;
        if (key.size() > HV_FORM_NAME_ROOM) key.resize(HV_FORM_NAME_ROOM);
        if (fileName.size() > HV_FORM_NAME_ROOM) fileName.resize(HV_FORM_NAME_ROOM);
        ++fields;
        int disposition = cb->fieldFound(key.c_str(), isFile ? fileName.c_str() : nullptr, cb->user);
        if (disposition == HV_FORM_ABORT) return -1;
        if (!isFile && disposition == HV_FORM_STREAM) disposition = HV_FORM_SKIP;

        bool first = true;
        uint64_t total = 0;
        for (;;) {
            long at = w.Find(delimiter.data(), d);
            if (at >= 0) {
                if (!DeliverPiece(cb, disposition, key, &first, w.data, (size_t)at, &total)) return -1;
                w.Consume((size_t)at + d);
                break;
            }
            if (w.length >= d) {
                size_t safe = w.length - (d - 1);
                if (!DeliverPiece(cb, disposition, key, &first, w.data, safe, &total)) return -1;
                w.Consume(safe);
            }
            if (!w.Fill()) return -1;  // the body ended inside a part
        }
        if (disposition == HV_FORM_GET && first && cb->fieldGet(key.c_str(), "", 0, cb->user) == HV_FORM_ABORT)
            return -1;
        if (disposition == HV_FORM_STREAM && cb->fieldStore(total, cb->user) == HV_FORM_ABORT) return -1;
    }
}

}  // namespace

int ParseFormBody(const char* contentType, FormReadFunction read, void* source, const FormParseCallbacks* callbacks)
{
    if (!read || !callbacks) return -1;
    const char* type = contentType ? contentType : "";
    while (*type == ' ' || *type == '\t') ++type;
    // A body without a type is read as form-urlencoded, as browsers' default.
    if (!*type || strncasecmp(type, "application/x-www-form-urlencoded", 33) == 0) {
        BodyReader* in = new BodyReader{read, source, {}, 0, 0, false, {0, 0}, 0};
        int r = ParseUrlEncoded(*in, callbacks);
        delete in;
        return r;
    }
    if (strncasecmp(type, "multipart/form-data", 19) == 0) {
        std::string boundary;
        if (!ExtractBoundary(type, &boundary)) return -1;
        BodyWindow* w = new BodyWindow{read, source, {}, 0, false};
        int r = ParseMultipart(*w, boundary, callbacks);
        delete w;
        return r;
    }
    return -1;
}
