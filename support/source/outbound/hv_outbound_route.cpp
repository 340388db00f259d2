// hv_outbound_route.cpp - the connect-to map read from the environment.
#include "outbound/hv_outbound_route.h"

#include <curl/curl.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace {
// Turns the connect-to map from the environment into a libcurl list. OutboundConnectToList cuts
// the text at commas and keeps the entries that EntryUsable accepts, so a bad entry is dropped
// without spoiling the others.
bool EntryUsable(const std::string& entry)
{
    if (entry.empty() || entry.size() > 600) return false;
    int colons = 0;
    for (unsigned char c : entry) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
                  c == '_' || c == ':' || c == '[' || c == ']';
        if (!ok) return false;
        if (c == ':') colons++;
    }
    // Four parts need three colons; a bracketed IPv6 address brings more, so this is a minimum.
    return colons >= 3;
}
}  // namespace

curl_slist* OutboundConnectToList(void)
{
    const char* map = getenv(HV_OUTBOUND_CONNECT_TO_ENV);
    if (!map || !*map) return nullptr;
    curl_slist* list = nullptr;
    const char* p = map;
    while (*p) {
        const char* comma = strchr(p, ',');
        std::string entry(p, comma ? static_cast<size_t>(comma - p) : strlen(p));
        if (EntryUsable(entry)) {
            curl_slist* next = curl_slist_append(list, entry.c_str());
            if (!next) {
                // A half-built map is not handed out; the caller gets null, as with no map.
                curl_slist_free_all(list);
                return nullptr;
            }
            list = next;
        }
        if (!comma) break;
        p = comma + 1;
    }
    return list;
}
