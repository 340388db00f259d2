// hv_static_assets.cpp - answering asset paths from the embedded resources.
#include "web/hv_static_assets.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "web/hv_embedded_resources.h"
#include "web/hv_web_request.h"
#include "web/hv_web_resources.h"

namespace {

// Answers requests for the embedded scripts, style sheets, picture and fonts by looking the path
// up in two fixed tables and sending the resource named there. ServeStaticAsset matches the path,
// then ServeEmbeddedAsset finds the resource, picks a cache lifetime from the "v" query value and
// sends either the bytes or a 304. Both answers carry the tag from AssetETag, which
// IfNoneMatchHolds compares with what the browser sent back. A result of 1 means nothing was sent,
// so the caller can still answer. MakeContentETag stands apart and derives its tag from the bytes
// it is given.
struct AssetPath {
    const char* path;
    const char* resource;
    int kind;
};

const AssetPath kAssetPaths[] = {
    {"/script.js", "ASSET_SCRIPT_JS", kAssetScript},
    // The workspace page names the short form; it is the same script.
    {"/script.min.js", "ASSET_SCRIPT_JS", kAssetScript},
    {"/script-init.js", "ASSET_SCRIPT_INIT_JS", kAssetScript},
    {"/script-init.min.js", "ASSET_SCRIPT_INIT_MIN_JS", kAssetScript},
    {"/ajax.min.js", "ASSET_AJAX_MIN_JS", kAssetScript},
    {"/utils.js", "ASSET_UTILS_JS", kAssetScript},
    {"/utils.min.js", "ASSET_UTILS_MIN_JS", kAssetScript},
    {"/hvedit.js", "ASSET_HVEDIT_JS", kAssetScript},
    {"/hvchat.js", "ASSET_HVCHAT_JS", kAssetScript},
    {"/hvform.js", "ASSET_HVFORM_JS", kAssetScript},
    {"/style.css", "ASSET_STYLE_CSS", kAssetStyle},
    {"/style.min.css", "ASSET_STYLE_MIN_CSS", kAssetStyle},
    {"/webfonts.css", "ASSET_WEBFONTS_CSS", kAssetStyle},
    {"/sv.css", "ASSET_SV_CSS", kAssetStyle},
    {"/agent.css", "ASSET_AGENT_CSS", kAssetStyle},
    {"/logo-agent-signin.gif", "ASSET_LOGO_AGENT_SIGNIN_GIF", kAssetPicture},
};

// One row serves two URLs: ServeStaticAsset appends .woff2 or .woff to the file and picks the
// matching resource name.
struct WebFont {
    const char* file;
    const char* woff2;
    const char* woff;
};

const WebFont kWebFonts[] = {
    {"public-sans-latin-400-normal", "FONT_PUBLIC_SANS_LATIN_400_NORMAL_WOFF2",
     "FONT_PUBLIC_SANS_LATIN_400_NORMAL_WOFF"},
    {"public-sans-latin-500-normal", "FONT_PUBLIC_SANS_LATIN_500_NORMAL_WOFF2",
     "FONT_PUBLIC_SANS_LATIN_500_NORMAL_WOFF"},
    {"public-sans-latin-600-normal", "FONT_PUBLIC_SANS_LATIN_600_NORMAL_WOFF2",
     "FONT_PUBLIC_SANS_LATIN_600_NORMAL_WOFF"},
    {"public-sans-latin-700-normal", "FONT_PUBLIC_SANS_LATIN_700_NORMAL_WOFF2",
     "FONT_PUBLIC_SANS_LATIN_700_NORMAL_WOFF"},
    {"public-sans-latin-900-normal", "FONT_PUBLIC_SANS_LATIN_900_NORMAL_WOFF2",
     "FONT_PUBLIC_SANS_LATIN_900_NORMAL_WOFF"},
    {"merriweather-latin-400-normal", "FONT_MERRIWEATHER_LATIN_400_NORMAL_WOFF2",
     "FONT_MERRIWEATHER_LATIN_400_NORMAL_WOFF"},
    {"merriweather-latin-700-normal", "FONT_MERRIWEATHER_LATIN_700_NORMAL_WOFF2",
     "FONT_MERRIWEATHER_LATIN_700_NORMAL_WOFF"},
    {"merriweather-latin-900-normal", "FONT_MERRIWEATHER_LATIN_900_NORMAL_WOFF2",
     "FONT_MERRIWEATHER_LATIN_900_NORMAL_WOFF"},
};

// Indexed by AssetKind, so the order must follow the enum; slot 0 is a filler that
// ServeEmbeddedAsset's range check keeps out of reach.
const char* const kKindTypes[] = {
    nullptr, "text/javascript; charset=utf-8", "text/css; charset=utf-8", "image/gif", "font/woff2", "font/woff"};

}  // namespace

bool IfNoneMatchHolds(const char* list, const char* etag)
{
    size_t n = strlen(etag);
    const char* p = list;
    while (*p) {
        while (*p == ' ' || *p == '\t' || *p == ',') ++p;
        if (!*p) break;
        auto endsEntry = [](char c) { return c == 0 || c == ' ' || c == '\t' || c == ','; };
        if (p[0] == '*' && endsEntry(p[1])) return true;
        // The weak mark is skipped, so W/"abc" matches the tag "abc" just as the strong form does.
        if (p[0] == 'W' && p[1] == '/') p += 2;
        if (strncmp(p, etag, n) == 0 && endsEntry(p[n])) return true;
        while (*p && *p != ',') ++p;
    }
    return false;
}

const char* AssetETag(void)
{
    static char tag[16];
    // The initializer of a local static runs once even when threads arrive together, so the tag is
    // complete before it is returned. With two quotes and the closing zero, 16 bytes hold a stamp
    // of up to 13 characters.
    static bool made = [] {
        snprintf(tag, sizeof tag, "\"%s\"", kAssetStamp);
        return true;
    }();
    (void)made;
    return tag;
}

int ServeEmbeddedAsset(WebRequest* request, const char* resourceName, int kind)
{
    if (!request || !resourceName || kind < kAssetScript || kind > kAssetWoff) return 1;
    EmbeddedResource r;
    if (FindEmbeddedResourceByName(resourceName, &r) != 0 || r.size == 0) return 1;
    const char* v = request->GetQueryValue("v");
    // Only the current stamp earns the long lifetime. A missing or outdated "v" gives 0, so new
    // content is not pinned in caches under an old URL.
    int maxAge = v && strcmp(v, kAssetStamp) == 0 ? kAssetMaxAge : 0;
    const char* etag = AssetETag();
    if (request->method != HV_WEB_METHOD_POST) {
        const char* match = request->GetHeader("If-None-Match");
        if (match && IfNoneMatchHolds(match, etag)) {
            request->SendNotModified(etag, maxAge);
            return 0;
        }
    }
    request->SendCachedContent(r.data, (int)r.size, kKindTypes[kind], etag, maxAge);
    return 0;
}

int ServeStaticAsset(const char* path, WebRequest* request)
{
    if (!path || !request) return 1;
    for (const AssetPath& a : kAssetPaths)
        if (strcasecmp(path, a.path) == 0) return ServeEmbeddedAsset(request, a.resource, a.kind);
    // Paths compare without regard to case, here as in the table above.
    if (strncasecmp(path, "/webfonts/", 10) != 0) return 1;
    char candidate[160];
    for (const WebFont& f : kWebFonts) {
        snprintf(candidate, sizeof candidate, "/webfonts/%s.woff2", f.file);
        if (strcasecmp(path, candidate) == 0) return ServeEmbeddedAsset(request, f.woff2, kAssetWoff2);
        snprintf(candidate, sizeof candidate, "/webfonts/%s.woff", f.file);
        if (strcasecmp(path, candidate) == 0) return ServeEmbeddedAsset(request, f.woff, kAssetWoff);
    }
    return 1;
}

int MakeContentETag(const void* bytes, size_t length, const char* prefix, char* out)
{
    uint64_t hash = 0xcbf29ce484222325ull;
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    for (size_t i = 0; i < length; ++i) {
        hash ^= p[i];
        hash *= 0x100000001b3ull;
    }
    // Padding each half to eight digits keeps the length fixed: quotes, dash and digits take 19
    // characters, so a prefix of up to 28 fits with the closing zero.
    int n = snprintf(out, 48, "\"%s-%08x%08x\"", prefix ? prefix : "", (unsigned)(hash >> 32), (unsigned)hash);
    return n < 48 ? n : 47;
}
