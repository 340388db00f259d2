// hv_support_store.h - SupportStore, the data-store object of one thread.
//
// A store owns one CDBU connection (created by Open for the requested back end,
// with UTF-8 repair switched on, and destroyed by Close), the cached
// configuration lists, and a borrowed pointer to the process's SearchService.
// The run sequence opens the main store, shared by the web request threads;
// every background worker opens its own.  Store operations of the other
// subsystems are declared in the marked sections below by their owners.
#pragma once

#include <cstdint>

#include "db/hv_dbu.h"
#include "db/hv_param_list.h"
#include "db/hv_row_types.h"

struct SearchService;

class SupportStore {
public:
    SupportStore() = default;
    // A store owns its connection and lists: never copied.
    SupportStore(const SupportStore&) = delete;
    SupportStore& operator=(const SupportStore&) = delete;

    // ---- configuration cache: the 27 cached lists, in load order ----
    // Each list owns its rows; the order and load statements are described in
    // hv_config_cache_lists.h.
#define HV_CACHED_LIST(Row, field, suffix) Row##List field;
#include "db/hv_config_cache_lists.h"
    // ---- end of the cached lists ----

    CDBU* connection = nullptr;              // owned; null when it was not created
    SearchService* searchService = nullptr;  // not owned; set on the main and mail stores
    int32_t backEndType = 0;                 // the type Open was given

    // Empties the lists, records the type, creates the connection (repairUtf8 1).
    // The first store of the process seeds rand() with the time.  Returns this.
    SupportStore* Open(int32_t backEnd);
    // Shuts down and deletes the connection, then clears the lists.
    void Close();

    // Every cached list becomes empty without freeing anything.
    void InitLists();
    // Frees every cached list.
    void ClearLists();

    // ---- schema creation, seeds, upgrades and their helpers ----
    // Brings the database to the current schema: missing tables, seed rows,
    // column upgrades, indexes.  0 no step failed, 1 otherwise; tablesCreated
    // and failures (both optional) receive the counts of this call.
    int32_t CreateSchema(int32_t* tablesCreated, int32_t* failures);
    // Column upgrades and data steps; 0 every counted step succeeded, else 1.
    int32_t RunSchemaUpgrades();
    // The five secondary indexes; the number whose creation failed.
    int32_t CreateIndexes();
    // Stores one AI connection (inactive, hook type 1, the API key sealed when not
    // empty); the new hookid, or 0 when no row was stored.
    uint64_t InsertAIHook(int32_t displayorder, const char* name, const char* endpoint, const char* authheader,
                          const char* instructions, int32_t providertype, const char* model, const char* apikey);
    // ---- end of schema section ----

    // ---- configuration cache: load, lookups, utilities ----
    // Stop test of a load: non-zero asks the load to stop.
    typedef int32_t (*LoadStopTest)(void* stopContext);
    // Loads the 27 cached lists in order, each by one select with retry.  The
    // stop test (optional) is asked before each table.  0 every table loaded;
    // 1 at least one table failed (its list empty, the others loaded); 2 the
    // stop test asked to stop (every list empty).
    int32_t LoadConfiguration(LoadStopTest stopTest = nullptr, void* stopContext = nullptr);
    // The store's connection (may be null).
    CDBU* GetConnection() const
    {
        return connection;
    }
    // First cached row with the key, or null (inactive rows included).
    PriorityRow* FindPriorityById(uint32_t priorityid);
    StatusRow* FindStatusById(uint32_t statusid);
    // statusid of the first cached status with the code, or 0.
    uint32_t FindStatusIdByCode(int32_t code);
    // Always from the database: 1 found (*flags = sflags), 0 not found or sid 0
    // or no flags pointer, -1 the select failed.  *flags is 0 unless found.
    int32_t ReadSolverById(uint64_t sid, int32_t* flags);
    // Always from the database: 1 when a row exists (the lowest key is copied
    // into out), else 0 with out untouched; a failed read also gives 0.
    int32_t ReadAuthConf(AuthConfRow* out);
    int32_t ReadBranding(BrandingRow* out);
    // ---- end of configuration cache section ----
};
