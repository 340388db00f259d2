/*
 * hv_network_key.cpp - client addresses folded to the network they are
 * counted under.
 */
#include "web/hv_network_key.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

namespace {

// Folds a client address to its counter key: the text is parsed as IPv4, then as IPv6, and printed
// back from the bytes, so that different spellings of one address share a key. The two public
// functions differ only in whether an IPv4 address is widened to its /24.
char* KeyOf(const char* address, bool ipv4Network, char* out)
{
    const char* given = address && *address ? address : "?";
    char text[HV_NETWORK_KEY_MAX + 1];
    snprintf(text, sizeof text, "%s", given);
    // inet_pton accepts no zone, so "fe80::1%eth0" would otherwise end up as its own key.
    char* zone = strchr(text, '%');
    if (zone) *zone = 0;

    unsigned char v4[4], v6[16];
    bool isV4 = inet_pton(AF_INET, text, v4) == 1;
    if (!isV4 && inet_pton(AF_INET6, text, v6) == 1) {
        static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        // Without this case every mapped IPv4 client would fall under the single key "::/64".
        if (memcmp(v6, mapped, sizeof mapped) == 0) {
            memcpy(v4, v6 + 12, 4);
            isV4 = true;
        } else {
            // Clearing the last 8 bytes turns 2001:db8:1:2:3:4:5:6 into 2001:db8:1:2::.
            memset(v6 + 8, 0, 8);
            char network[INET6_ADDRSTRLEN];
            if (inet_ntop(AF_INET6, v6, network, sizeof network)) {
                snprintf(out, HV_NETWORK_KEY_MAX + 1, "%s/64", network);
                return out;
            }
        }
    }
    if (isV4) {
        if (ipv4Network)
            snprintf(out, HV_NETWORK_KEY_MAX + 1, "%u.%u.%u.0/24", v4[0], v4[1], v4[2]);
        else
            snprintf(out, HV_NETWORK_KEY_MAX + 1, "%u.%u.%u.%u", v4[0], v4[1], v4[2], v4[3]);
        return out;
    }
    snprintf(out, HV_NETWORK_KEY_MAX + 1, "%s", given);
    return out;
}

}  // namespace

char* PublicMailNetworkKey(const char* address, char* out)
{
    return KeyOf(address, true, out);
}

char* SubmissionAddressKey(const char* address, char* out)
{
    return KeyOf(address, false, out);
}
