// hv_request_trace.cpp - the request trace and its name classes.
#include "web/hv_request_trace.h"

#include <civetweb.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "web/hv_web_request.h"

namespace {

// Prints a request for diagnosis while holding back values whose names mark them as secret or
// personal. TraceRequestTo walks the basic facts, query pairs, headers and, for a POST, the parsed
// form and uploads; ClassifyName picks the treatment for query and form names, IsSecretHeader for
// headers and MaskedExtension for file names. Secret values vanish entirely, personal ones leave
// their length, and plain ones are shown. The classification goes by name alone, so a new field
// with sensitive content has to match one of these lists.
enum NameClass {
    kPlain,
    kSecret,
    kPersonal
};

bool ContainsNoCase(const char* text, const char* part)
{
    return strcasestr(text, part) != nullptr;
}

// Secret rules run before personal ones, so a name matching both, such as email_token, does not
// even give away its length. Names that match nothing are plain and printed, and a missing name
// counts as personal because nothing is known about its value.
NameClass ClassifyName(const char* name)
{
    if (!name || !*name) return kPersonal;
    // These short names are compared whole: as a substring, ses would also catch a name like
    // processes.
    static const char* const kSecretNames[] = {"tok", "rtk", "atok", "ftok", "ses"};
    for (const char* s : kSecretNames)
        if (strcasecmp(name, s) == 0) return kSecret;
    static const char* const kSecretParts[] = {"pass", "token", "secret", "apikey", "url"};
    for (const char* s : kSecretParts)
        if (ContainsNoCase(name, s)) return kSecret;
    // Whole-name matches again, since q, user or title as a substring would hide many unrelated
    // fields.
    static const char* const kPersonalNames[] = {"body",
                                                 "bodyhtml",
                                                 "predefbody",
                                                 "predefhtml",
                                                 "msg",
                                                 "kbcontent",
                                                 "kbsummary",
                                                 "ttext1",
                                                 "ttext2",
                                                 "replytext",
                                                 "replytext_html",
                                                 "req_description",
                                                 "req_description_html",
                                                 "ratecomment",
                                                 "req_subject",
                                                 "req_name",
                                                 "req_firstname",
                                                 "req_lastname",
                                                 "req_phone",
                                                 "req_address",
                                                 "visname",
                                                 "user",
                                                 "q",
                                                 "title",
                                                 "filter",
                                                 "kbtitle",
                                                 "kbtags",
                                                 "catname",
                                                 "predeftitle",
                                                 "aiprompt",
                                                 "aibrief"};
    for (const char* s : kPersonalNames)
        if (strcasecmp(name, s) == 0) return kPersonal;
    static const char* const kPersonalParts[] = {"email", "subject", "phone", "address", "_html"};
    for (const char* s : kPersonalParts)
        if (ContainsNoCase(name, s)) return kPersonal;
    // The prefix is enough here: cf_12 is personal, while cf_token has already returned as secret.
    if (strncasecmp(name, "cf_", 3) == 0) return kPersonal;
    return kPlain;
}

// Headers that carry credentials: the three the workspace itself uses, and any
// whose name suggests a credential, so a proxy's or client's extra token
// headers never reach the console either.
bool IsSecretHeader(const char* name)
{
    // A header without a name cannot be judged, so its value is withheld.
    if (!name || !*name) return true;
    // Substrings err towards hiding: key also withholds Sec-WebSocket-Key, and auth covers
    // Proxy-Authorization.
    static const char* const kParts[] = {"auth", "token", "key", "secret", "session", "cookie"};
    for (const char* s : kParts)
        if (ContainsNoCase(name, s)) return true;
    return false;
}

// Returns the table's own spelling instead of the client's text, so only a listed extension can
// reach the output: scan.final.PDF gives pdf, while a.smith gives null. fileName must not be null.
const char* MaskedExtension(const char* fileName)
{
    static const char* const kKnown[] = {
        "png", "jpg", "jpeg", "jfif", "gif", "webp", "bmp",  "tif",  "tiff", "heic", "heif", "avif", "svg",
        "ico", "pdf", "txt",  "csv",  "log", "rtf",  "doc",  "docx", "xls",  "xlsx", "ppt",  "pptx", "odt",
        "ods", "odp", "md",   "json", "xml", "htm",  "html", "ics",  "vcf",  "eml",  "msg",  "zip",  "7z",
        "rar", "gz",  "tgz",  "tar",  "bz2", "xz",   "cab",  "mp3",  "wav",  "m4a",  "ogg",  "mp4",  "mov",
        "avi", "wmv", "mkv",  "webm", "exe", "msi",  "dll",  "bat",  "cmd",  "ps1",  "js",   "vbs",  "scr"};
    const char* dot = strrchr(fileName, '.');
    if (!dot) return nullptr;
    for (const char* k : kKnown)
        if (strcasecmp(dot + 1, k) == 0) return k;
    return nullptr;
}

// The value may be longer than limit: 2000 bytes with a limit of 510 yield a 510-byte string. The
// cut goes by bytes, so it may split a UTF-8 character.
std::string FieldPrefix(const ChunkBuffer& value, int32_t limit)
{
    std::string text((size_t)(value.total < limit ? value.total : limit), '\0');
    if (!text.empty()) value.CopyOut(&text[0], (int32_t)text.size());
    return text;
}

}  // namespace

void TraceRequest(WebRequest* request)
{
    TraceRequestTo(stdout, request);
}

void TraceRequestTo(FILE* out, WebRequest* request)
{
    if (!request) return;
    const char* address = request->RemoteAddress();
    fprintf(out, "method: %d; url: %s; ip: %s\n", (int)request->method, request->path, address ? address : "");
    fprintf(out, "contentlength: %d; headercount: %d; querykeyvaluepairs: %d\n", (int)request->contentLength,
            (int)request->headerCount, (int)request->queryCount);
    for (int i = 0; i < request->queryCount; ++i) {
        const char* name = request->queryNames[i] ? request->queryNames[i] : "";
        const char* value = request->queryValues[i];
        switch (ClassifyName(name)) {
        case kSecret: fprintf(out, "Query key value: %s = <redacted>\n", name); break;
        case kPersonal:
            // The length still shows whether something was sent and how much; a missing value
            // counts as 0.
            fprintf(out, "Query key value: %s = <redacted> (total char count: %d)\n", name,
                    value ? (int)strlen(value) : 0);
            break;
        default: fprintf(out, "Query key value: %s = %s\n", name, value ? value : "(null)");
        }
    }
    const struct mg_request_info* info = request->connection ? mg_get_request_info(request->connection) : nullptr;
    for (int i = 0; info && i < info->num_headers; ++i) {
        const char* name = info->http_headers[i].name ? info->http_headers[i].name : "";
        const char* value = info->http_headers[i].value ? info->http_headers[i].value : "";
        // A Referer can carry the previous page's query, tokens included, so its text is cut at
        // the first question mark: /ticket?tok=1 prints as /ticket? and the redaction marker.
        const char* query = strchr(value, '?');
        if (IsSecretHeader(name))
            fprintf(out, "Header name value: %s = <redacted>\n", name);
        else if (strcasecmp(name, "Referer") == 0 && query)
            fprintf(out, "Header name value: %s = %.*s?<redacted>\n", name, (int)(query - value), value);
        else
            fprintf(out, "Header name value: %s = %s\n", name, value);
    }
    if (request->method != HV_WEB_METHOD_POST) return;
    // This call fills request->form, so it has to come before both loops below.
    request->ParseForm();
    for (const FormField* field : request->form.inOrder) {
        const char* name = field->name.c_str();
        switch (ClassifyName(name)) {
        case kSecret: fprintf(out, "Post name value: %s = <redacted>\n", name); break;
        case kPersonal:
            fprintf(out, "Post name value: %s = <redacted> (total char count: %d)\n", name, (int)field->value.total);
            break;
        default:
            // At most 510 bytes are shown, but the count is the full length, so a cut value can be
            // recognised.
            fprintf(out, "Post name value: %s = %s (total char count: %d)\n", name,
                    FieldPrefix(field->value, 510).c_str(), (int)field->value.total);
        }
    }
    for (const UploadedFile* file : request->form.uploads) {
        // A file's base name may identify a person, so just a known extension is kept: cv.docx is
        // logged as the marker followed by .docx.
        const char* ext = MaskedExtension(file->fileName);
        std::string masked = ext ? std::string("<redacted>.") + ext : "<redacted>";
        fprintf(out, "POST file name size: %s (%d bytes) - bytes in buflist %d\n", masked.c_str(), (int)file->size,
                (int)file->content.total);
    }
    fflush(out);
}
