// hv_embedded_resources.h - the web resources built into helvnd: page templates,
// scripts, style sheets, pictures and fonts, each by its resource name, with a
// NUL after its bytes. Generated at build time from resources/ (the table lives in
// the build tree); read-only for the life of the process.
#pragma once

#include <stddef.h>

struct EmbeddedResource {
    const char* name;
    const unsigned char* data;  // NUL-terminated after size bytes
    size_t size;
};

// The build's asset stamp: 12 lower-case hex digits over the assets' bytes.
extern const char kAssetStamp[];

int EmbeddedResourceCount(void);
// 0 with the resource at that position, 1 when out of range.
int GetEmbeddedResource(int index, EmbeddedResource* out);
