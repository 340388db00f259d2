/*
 * hv_web_resources.h - the page templates and static assets built into helvnd,
 * looked up by resource name. The run sequence refuses to start when one is
 * missing or empty.
 */
#pragma once

#include <stddef.h>

struct EmbeddedResource;

/* The page templates every start needs, in load order, and the assets with the
   file names their messages give. */
extern const char* const kPageResourceNames[];
extern const int kPageResourceCount;
struct AssetResourceName {
    const char* resource;
    const char* fileName;
};
extern const AssetResourceName kAssetResourceNames[];
extern const int kAssetResourceCount;

/* Finds a resource by name: 0 with its bytes (NUL-terminated), 1 when missing. */
typedef int (*WebResourceLookup)(const char* name, EmbeddedResource* out);
int FindEmbeddedResourceByName(const char* name, EmbeddedResource* out);

/* 0 with the page resource's text (never none: a missing one reads as the shared
   empty text), 1 when it is missing or empty. */
int LoadWebResource(const char* name, const char** text);

/* Checks every page resource and asset through the lookup, printing the FATAL
   line of each missing or empty one. 0 all present, 1 otherwise. */
int CheckWebResources(WebResourceLookup lookup);
/* The same over the program's own table. */
int LoadWebResources(void);
