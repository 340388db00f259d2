// hv_support_store_open.cpp - opening and closing a SupportStore.
//
// Open creates the store's own connection for the requested back end with UTF-8
// repair on (so every store statement repairs non-UTF-8 text, and SQL Server
// logs in with UTF-8 and TDS 7.4); the opener then fills the connection's
// settings and connects.  Close shuts the connection down and frees the lists.
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <new>

#include "db/hv_support_store.h"

namespace {
std::atomic<int> g_randomSeeded{0};
}

SupportStore* SupportStore::Open(int32_t backEnd)
{
    InitLists();
    backEndType = backEnd;
    connection = new (std::nothrow) CDBU(backEnd);
    if (connection) connection->repairUtf8 = 1;
    searchService = nullptr;
    if (g_randomSeeded.exchange(1) == 0) srand(static_cast<unsigned>(time(nullptr)));
    return this;
}

void SupportStore::Close()
{
    if (connection) {
        connection->Shutdown();
        delete connection;
        connection = nullptr;
    }
    ClearLists();
}

// InitLists and ClearLists belong to the configuration cache (hv_config_cache.cpp).
