// hv_session_store.cpp - session tokens: making, finding, sweeping, removing.
#include "web/hv_session_store.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <atomic>

#include "core/hv_password.h"

namespace {

// Keeps tokens in a map for lookup and in a list for creation order; both point to the same nodes,
// which the tree owns. SessionStore adds the lifetime: Create stamps a node, while Find and Sweep
// test it with Alive and drop it when too old. These times come from LocalFileTimeNow, so a
// replaced clock steers expiry too.
std::atomic<uint64_t (*)(void)> g_clock{nullptr};

// Seconds between 1601-01-01 and 1970-01-01.
constexpr uint64_t kEpochDifference = 11644473600ull;

}  // namespace

uint64_t LocalFileTimeNow(void)
{
    uint64_t (*clock)(void) = g_clock.load();
    if (clock) return clock();
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ((uint64_t)ts.tv_sec + kEpochDifference) * 10000000ull + (uint64_t)ts.tv_nsec / 100u;
}

void SetFileTimeClock(uint64_t (*now)(void))
{
    g_clock.store(now);
}

SessionNode* SessionTree::FindOrAdd(const char* id, bool add, int* added)
{
    if (added) *added = 0;
    if (!id) return nullptr;
    auto it = byId.find(id);
    if (it != byId.end()) return it->second;
    if (!add) return nullptr;
    SessionNode* node = new SessionNode{nullptr, 0, id, {}};
    inOrder.push_back(node);
    // The list position is kept in the node so that Remove can erase it without a search.
    node->order = std::prev(inOrder.end());
    byId.emplace(node->id, node);
    if (added) *added = 1;
    return node;
}

int SessionTree::Remove(const char* id)
{
    auto it = id ? byId.find(id) : byId.end();
    if (it == byId.end()) return 1;
    SessionNode* node = it->second;
    byId.erase(it);
    inOrder.erase(node->order);
    delete node;
    return 0;
}

bool SessionStore::Alive(const SessionNode* node) const
{
    uint64_t now = LocalFileTimeNow();
    // Whole seconds, rounded down, and the limit itself still counts: with limit 60, a token aged
    // 60.9 seconds lives and one aged 61 does not.
    int32_t age = (int32_t)((now - node->stamp) / 10000000ull);
    return age <= (int32_t)limit;
}

const char* SessionStore::Create(char* idOut)
{
    if (!idOut) return nullptr;
    idOut[0] = 0;
    uint64_t now = LocalFileTimeNow();
    char digest[HV_PASSWORD_DIGEST_CHARS + 1];
    int n = snprintf(digest, sizeof digest, "%x%x", (unsigned)(now >> 32), (unsigned)now);
    if (HashPassword(digest, n) != HV_PASSWORD_DIGEST_CHARS) return nullptr;
    memcpy(idOut, digest + 40, 40);
    idOut[40] = 0;
    SessionNode* node = tree.FindOrAdd(idOut, true, nullptr);
    if (!node->data && create) create(this, node);
    node->stamp = now;
    return idOut;
}

void* SessionStore::Find(const char* id)
{
    SessionNode* node = tree.FindOrAdd(id, false, nullptr);
    if (!node) return nullptr;
    if (Alive(node)) return node->data;
    // Remove frees the node but not its data, so the callback has to run first.
    if (expire && node->data) expire(this, node);
    tree.Remove(id);
    return nullptr;
}

void SessionStore::Sweep()
{
    if (++sweepCounter < kSessionSweepInterval) return;
    sweepCounter = 0;
    for (auto it = tree.inOrder.begin(); it != tree.inOrder.end();) {
        // The iterator moves on first because Remove erases this node's list entry.
        SessionNode* node = *it++;
        if (Alive(node)) continue;
        if (expire && node->data) expire(this, node);
        std::string id = node->id;
        tree.Remove(id.c_str());
    }
}

void SessionStore::Clear()
{
    // Nodes are freed while both containers still point to them, so the expire callback must not
    // use the tree here.
    for (SessionNode* node : tree.inOrder) {
        if (expire && node->data) expire(this, node);
        delete node;
    }
    tree.inOrder.clear();
    tree.byId.clear();
}
