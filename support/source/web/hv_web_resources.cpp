/*
 * hv_web_resources.cpp - the table of built-in page and form resources. The pages
 * themselves join this table as the web front end gains them; the check below
 * names each entry that came without its content.
 */
#include "web/hv_web_resources.h"

#include <stddef.h>
#include <stdio.h>

namespace {

struct WebResource {
    const char* name;
    const char* content; /* built-in text; none when missing from the program */
};

/* No pages are built in yet: every listed resource is present. */
const WebResource kWebResources[] = {
    {nullptr, nullptr},
};

}  // namespace

int LoadWebResources(void)
{
    int missing = 0;
    for (const WebResource& r : kWebResources) {
        if (!r.name) break;
        if (!r.content) {
            printf("FATAL: embedded web resource \"%s\" is missing from this executable\n", r.name);
            missing = 1;
        }
    }
    fflush(stdout);
    return missing;
}
