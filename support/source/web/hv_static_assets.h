// hv_static_assets.h - the scripts, style sheets, fonts and sign-in picture both
// surfaces load, served from the program's embedded resources with one entity
// tag per build. A URL with "?v=" and the build's stamp may be cached for a year;
// without it the browser revalidates and gets 304 without a body.
#pragma once

#include <stddef.h>

struct WebRequest;

enum AssetKind {
    kAssetScript = 1,
    kAssetStyle = 2,
    kAssetPicture = 3,
    kAssetWoff2 = 4,
    kAssetWoff = 5,
};

constexpr int kAssetMaxAge = 31536000;  // 365 days

// 0 when the request was answered with an asset (or 304); 1 when the path is not
// an asset path or its resource is missing or empty (nothing was sent).
int ServeStaticAsset(const char* path, WebRequest* request);
// Answers with one resource of the given kind; 0 answered, 1 as above.
int ServeEmbeddedAsset(WebRequest* request, const char* resourceName, int kind);
// The quoted tag "<prefix>-<16 hex digits of FNV-1a 64>" of content that changes
// at run time, into a 48-byte buffer; the number of characters written.
int MakeContentETag(const void* bytes, size_t length, const char* prefix, char* out);
// Whether an If-None-Match list names the tag (weak or strong) or is "*":
// entries are separated by blanks, tabs and commas.
bool IfNoneMatchHolds(const char* list, const char* etag);
// The build's asset tag: the stamp in double quotes.
const char* AssetETag(void);
