// hv_scrub_table.cpp - memory areas overwritten before a crash report is made.
//
// Registration and removal take the table's lock; the crash callback takes
// none (the crashing thread may hold it), so count and slots are atomics that
// it can read at any moment.  Removal moves the last entry into the freed slot.
#include "core/hv_scrub_table.h"

#include "core/hv_service_config.h"
#include "core/hv_text_buffer.h"

#include <openssl/crypto.h>

#include <atomic>
#include <mutex>
#include <stdint.h>
#include <string.h>

namespace {

struct ScrubSlot {
    std::atomic<unsigned char*> pointer;
    std::atomic<int32_t> length;
};

struct CrashScrubTable {
    std::mutex lock;  // constant-initialised: it exists before the first call
    std::atomic<int32_t> count;
    ScrubSlot slots[HV_SCRUB_SLOTS];
};

CrashScrubTable g_table;

// The part of the crash callback record this file reads.
struct CrashCallbackHead {
    int32_t size;
    int32_t stage;
};

void RemoveLocked(const void* pointer)
{
    int32_t count = g_table.count.load();
    for (int32_t i = 0; i < count; i++) {
        ScrubSlot& slot = g_table.slots[i];
        if (slot.pointer.load() != pointer) continue;
        ScrubSlot& last = g_table.slots[count - 1];
        // Move the last entry in before shrinking, so a scrub running now still
        // finds it (seeing it twice is harmless); the pointer is cleared while
        // the length changes so no pointer pairs with a foreign length.
        slot.pointer.store(nullptr);
        if (&last != &slot) {
            slot.length.store(last.length.load());
            slot.pointer.store(last.pointer.load());
        }
        g_table.count.store(count - 1);
        last.pointer.store(nullptr);
        last.length.store(0);
        return;
    }
}

}  // namespace

void InitScrubTable(void)
{
    // The lock is a constant-initialised std::mutex, so it already exists for
    // every caller on every thread; nothing is left to create.
}

void RegisterScrubBuffer(void* pointer, int length)
{
    if (!pointer || length < 1) return;
    InitScrubTable();
    std::lock_guard<std::mutex> hold(g_table.lock);
    int32_t count = g_table.count.load();
    for (int32_t i = 0; i < count; i++) {
        if (g_table.slots[i].pointer.load() == pointer) {
            g_table.slots[i].length.store(length);
            return;
        }
    }
    if (count >= HV_SCRUB_SLOTS) return;
    g_table.slots[count].length.store(length);
    g_table.slots[count].pointer.store((unsigned char*)pointer);
    g_table.count.store(count + 1);
}

void UnregisterScrubBuffer(const void* pointer)
{
    if (!pointer) return;
    InitScrubTable();
    std::lock_guard<std::mutex> hold(g_table.lock);
    RemoveLocked(pointer);
}

int ScrubSecretsOnCrash(CrashCallbackInfo* info)
{
    if (!info) return HV_SCRUB_NEXT_STAGE;
    CrashCallbackHead head;
    memcpy(&head, info, sizeof head);
    if (head.stage != HV_SCRUB_STAGE_PREPARE) return HV_SCRUB_NEXT_STAGE;

    int32_t count = g_table.count.load();
    if (count > HV_SCRUB_SLOTS) count = HV_SCRUB_SLOTS;
    for (int32_t i = 0; i < count; i++) {
        unsigned char* pointer = g_table.slots[i].pointer.load();
        int32_t length = g_table.slots[i].length.load();
        // An entry too long to be a secret is suspect: leave it whole.
        if (pointer && length >= 1 && length <= HV_SCRUB_MAX_LENGTH) memset(pointer, 'X', (size_t)length);
    }
    return HV_SCRUB_NEXT_STAGE;
}

void WipeScrubbedSecret(TextBuffer* secret)
{
    if (!secret || secret->length < 1 || !secret->data) return;
    OPENSSL_cleanse(secret->data, (size_t)secret->length);
    UnregisterScrubBuffer(secret->data);
}

void WipeKeyPassphraseSecret(ServiceConfig* config)
{
    if (config) WipeScrubbedSecret(&config->wwwsslpkeypp);
}
