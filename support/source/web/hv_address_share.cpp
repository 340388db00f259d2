/*
 * hv_address_share.cpp - the per-address share of open connections and the
 * keys a connection is counted under (see hv_address_share.h).
 */
#include "web/hv_address_share.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>

namespace {

// The prefix under which an IPv4 address is stored in a 16-byte key. An IPv4 client seen through
// an IPv6 socket already arrives in this form, so it gets the same key as through an IPv4 socket.
const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool IsMapped(const AddressKey& key)
{
    return memcmp(key.bytes, kMapped, sizeof kMapped) == 0;
}

}  // namespace

bool KeyFromSockaddr(const struct sockaddr* sa, AddressKey* key)
{
    // Cleared before the family is known, so an unsupported family returns false with an all-zero
    // key.
    memset(key->bytes, 0, sizeof key->bytes);
    if (sa->sa_family == AF_INET) {
        memcpy(key->bytes, kMapped, sizeof kMapped);
        memcpy(key->bytes + 12, &reinterpret_cast<const struct sockaddr_in*>(sa)->sin_addr, 4);
        return true;
    }
    if (sa->sa_family == AF_INET6) {
        memcpy(key->bytes, &reinterpret_cast<const struct sockaddr_in6*>(sa)->sin6_addr, 16);
        return true;
    }
    return false;
}

bool KeyFromText(const char* text, AddressKey* key)
{
    if (!text || !*text) return false;
    memset(key->bytes, 0, sizeof key->bytes);
    // IPv4 is tried first, into the last four bytes; the IPv6 attempt below writes all 16.
    if (inet_pton(AF_INET, text, key->bytes + 12) == 1) {
        memcpy(key->bytes, kMapped, sizeof kMapped);
        return true;
    }
    return inet_pton(AF_INET6, text, key->bytes) == 1;
}

AddressKey ShareKeyOf(const AddressKey& peer)
{
    AddressKey key = peer;
    // 2001:db8:1:2::5 and 2001:db8:1:2::9 both become 2001:db8:1:2::, while an IPv4 key stays
    // whole.
    if (!IsMapped(peer)) memset(key.bytes + 8, 0, 8);
    return key;
}

AddressKey NetworkKeyOf(const AddressKey& peer)
{
    AddressKey key = ShareKeyOf(peer);
    if (IsMapped(peer)) key.bytes[15] = 0;
    return key;
}

void KeyText(const AddressKey& key, char* out, size_t size)
{
    if (IsMapped(key))
        inet_ntop(AF_INET, key.bytes + 12, out, (socklen_t)size);
    else
        inet_ntop(AF_INET6, key.bytes, out, (socklen_t)size);
}

bool Exempt(const Guard* g, const AddressKey& peer)
{
    return g->hasExempt && peer == g->exempt;
}

// Takes no lock itself, unlike the two query functions below, which hold g_guardLock around the
// same counts.
int Admit(Guard* g, const AddressKey& peer, const AddressKey& share, int64_t now, LogLines* lines)
{
    // A limit of zero or less turns the share off.
    if (g->settings.perAddress <= 0 || Exempt(g, peer)) return 1;
    int open = CountOf(g->arriving, share) + CountOf(g->holding, share);
    if (open >= g->settings.perAddress) {
        // Held entries are pruned just when the count reaches the limit, and the recount decides.
        DropStaleHeld(g, &share);
        open = CountOf(g->arriving, share) + CountOf(g->holding, share);
    }
    if (open < g->settings.perAddress) return 1;
    char address[INET6_ADDRSTRLEN];
    KeyText(share, address, sizeof address);
    char what[256];
    snprintf(what, sizeof what,
             "refused connections from %s%s, which already holds %d open connections, its share of the request "
             "workers",
             address, IsMapped(share) ? "" : "/64", g->settings.perAddress);
    // Adds to the counter whose total ConnectionShareRefusals returns.
    CountForLine(g, &g->refusals, now, what, lines);
    return 0;
}

long ConnectionShareRefusals(WebServer* server)
{
    std::lock_guard<std::mutex> hold(g_guardLock);
    Guard* g = GuardOfServer(server);
    return g ? g->refusals.total : 0;
}

int ConnectionShareHeld(WebServer* server, const char* address)
{
    AddressKey peer;
    // Text that is not a numeric address counts as zero connections.
    if (!KeyFromText(address, &peer)) return 0;
    AddressKey share = ShareKeyOf(peer);
    std::lock_guard<std::mutex> hold(g_guardLock);
    Guard* g = GuardOfServer(server);
    if (!g) return 0;
    DropStaleHeld(g, &share);
    return CountOf(g->arriving, share) + CountOf(g->holding, share);
}
