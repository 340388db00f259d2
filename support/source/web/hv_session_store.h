// hv_session_store.h - SessionStore, an in-memory table of short-lived tokens:
// 40 hexadecimal characters each, with owner data made and freed by the owner's
// two callbacks and a time stamp. A token lives for the store's limit in seconds
// after it was made (or renewed by its owner); lookups do not renew it.
//
// The store takes no lock: its owner calls it under the owner's controller lock.
// Time is LocalFileTimeNow: 100-ns units since 1601 counted in UTC, so daylight
// saving never moves a session; tests replace the clock.
#pragma once

#include <stdint.h>

#include <list>
#include <map>
#include <string>

struct SessionNode {
    void* data;
    uint64_t stamp;  // LocalFileTimeNow at creation or renewal
    std::string id;
    std::list<SessionNode*>::iterator order;  // place in creation order
};

struct SessionStore;
typedef void (*SessionDataCallback)(SessionStore* store, SessionNode* node);

// The token tree: lookup by id plus the creation order.
struct SessionTree {
    std::map<std::string, SessionNode*> byId;
    std::list<SessionNode*> inOrder;

    // The node with that id; with add, a missing one is made (no data) and *added set.
    SessionNode* FindOrAdd(const char* id, bool add, int* added);
    // 0 when removed (id and node freed, data untouched), 1 when there was none.
    int Remove(const char* id);
    size_t Count() const { return byId.size(); }
};

struct SessionStore {
    SessionDataCallback create = nullptr;
    SessionDataCallback expire = nullptr;
    SessionTree tree;
    uint32_t limit = 0;  // seconds
    int32_t sweepCounter = 0;
    void* owner = nullptr;  // passed on to the callbacks through the store

    SessionStore() = default;
    SessionStore(const SessionStore&) = delete;
    SessionStore& operator=(const SessionStore&) = delete;
    ~SessionStore() { Clear(); }

    // A new token's id into idOut (41 bytes); none with an empty buffer when no id could be made.
    const char* Create(char* idOut);
    // The token's data, or none when absent or expired (an expired one is removed).
    void* Find(const char* id);
    // Removes expired tokens on every 3,600th call.
    void Sweep();
    // Ends every token: the expire callback for each with data, then every node.
    void Clear();
    // Whether a token of that stamp is still alive now.
    bool Alive(const SessionNode* node) const;
};

constexpr int32_t kSessionSweepInterval = 3600;

// 100-ns units since 1601-01-01, counted in UTC.
uint64_t LocalFileTimeNow(void);
// Replaces the clock (tests); none restores the system clock.
void SetFileTimeClock(uint64_t (*now)(void));
