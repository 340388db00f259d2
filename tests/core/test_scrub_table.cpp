// Crash-scrub table: which registered areas the crash callback overwrites,
// the 32-slot limit, removal, and the pass-phrase wipe.
#include "core/hv_scrub_table.h"
#include "core/hv_service_config.h"
#include "core/hv_text_buffer.h"

#include <gtest/gtest.h>

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Same leading fields as the crash handler's callback record.
struct CallbackRecord {
    int32_t recordSize;
    int32_t stage;
    void* rest[4];
};

int Callback(int stage)
{
    CallbackRecord record = {(int32_t)sizeof(CallbackRecord), stage, {}};
    return ScrubSecretsOnCrash(reinterpret_cast<CrashCallbackInfo*>(&record));
}

// Areas registered by one test, removed again when it ends (the table is process-wide).
struct Areas {
    std::vector<std::unique_ptr<std::string>> areas;
    ~Areas()
    {
        for (auto& a : areas) UnregisterScrubBuffer(&(*a)[0]);
    }
    std::string& Add(size_t length, char fill = 's', bool registered = true)
    {
        areas.push_back(std::make_unique<std::string>(length, fill));
        std::string& a = *areas.back();
        if (registered) RegisterScrubBuffer(&a[0], (int)length);
        return a;
    }
};

bool All(const std::string& s, char c)
{
    return s.find_first_not_of(c) == std::string::npos;
}

}  // namespace

TEST(ScrubTable, ThirtyTwoSlotsAreScrubbedTheThirtyThirdIsRefused)
{
    Areas areas;
    std::vector<std::string*> first;
    for (int i = 0; i < HV_SCRUB_SLOTS; i++) first.push_back(&areas.Add(10 + i));
    std::string& extra = areas.Add(16);
    std::string& never = areas.Add(16, 's', false);

    EXPECT_EQ(Callback(HV_SCRUB_STAGE_PREPARE), 2);
    for (std::string* a : first) EXPECT_TRUE(All(*a, 'X')) << *a;
    EXPECT_TRUE(All(extra, 's'));
    EXPECT_TRUE(All(never, 's'));
}

TEST(ScrubTable, OnlyThePrepareStageScrubs)
{
    Areas areas;
    std::string& secret = areas.Add(12);
    for (int stage : {0, 9, 11, 20}) {
        EXPECT_EQ(Callback(stage), 2) << stage;
        EXPECT_TRUE(All(secret, 's')) << stage;
    }
    EXPECT_EQ(ScrubSecretsOnCrash(nullptr), 2);
    EXPECT_TRUE(All(secret, 's'));
}

TEST(ScrubTable, WhatARegistrationCovers)
{
    Areas areas;
    std::string& largest = areas.Add(HV_SCRUB_MAX_LENGTH);
    std::string& tooLong = areas.Add(HV_SCRUB_MAX_LENGTH + 1);
    // Registered again with a shorter length: one entry, the new length.
    std::string& shortened = areas.Add(8);
    RegisterScrubBuffer(&shortened[0], 3);
    // Ignored registrations.
    std::string& zeroLength = areas.Add(4, 's', false);
    RegisterScrubBuffer(&zeroLength[0], 0);
    RegisterScrubBuffer(&zeroLength[0], -5);
    RegisterScrubBuffer(nullptr, 4);
    // Registered, then removed before the crash.
    std::string& removed = areas.Add(6);
    UnregisterScrubBuffer(&removed[0]);
    std::string& kept = areas.Add(6);

    Callback(HV_SCRUB_STAGE_PREPARE);
    EXPECT_TRUE(All(largest, 'X'));
    EXPECT_TRUE(All(tooLong, 's'));
    EXPECT_EQ(shortened, "XXXsssss");
    EXPECT_TRUE(All(zeroLength, 's'));
    EXPECT_TRUE(All(removed, 's'));
    EXPECT_TRUE(All(kept, 'X'));
}

TEST(ScrubTable, RemovalFreesASlot)
{
    Areas areas;
    std::vector<std::string*> full;
    for (int i = 0; i < HV_SCRUB_SLOTS; i++) full.push_back(&areas.Add(4));
    // Take one from the middle and the last one out; two newcomers then fit.
    UnregisterScrubBuffer(&(*full[5])[0]);
    UnregisterScrubBuffer(&(*full.back())[0]);
    std::string& a = areas.Add(4);
    std::string& b = areas.Add(4);
    std::string& c = areas.Add(4);

    Callback(HV_SCRUB_STAGE_PREPARE);
    for (int i = 0; i < HV_SCRUB_SLOTS; i++) {
        bool gone = i == 5 || i == HV_SCRUB_SLOTS - 1;
        EXPECT_TRUE(All(*full[i], gone ? 's' : 'X')) << i;
    }
    EXPECT_TRUE(All(a, 'X'));
    EXPECT_TRUE(All(b, 'X'));
    EXPECT_TRUE(All(c, 's'));
}

TEST(ScrubTable, WipedPassphraseLeavesTheTable)
{
    ServiceConfig config;
    config.Init();
    config.dbpass.Assign("db-secret", 9);
    config.mailsendpass.Assign("mail-secret", 11);
    config.wwwsslpkeypp.Assign("pass phrase", 11);
    RegisterScrubBuffer(config.dbpass.data, config.dbpass.length);
    RegisterScrubBuffer(config.mailsendpass.data, config.mailsendpass.length);
    RegisterScrubBuffer(config.wwwsslpkeypp.data, config.wwwsslpkeypp.length);

    WipeKeyPassphraseSecret(&config);
    WipeKeyPassphraseSecret(&config);  // a second call does no harm
    EXPECT_EQ(config.wwwsslpkeypp.length, 11);
    EXPECT_EQ(std::string(config.wwwsslpkeypp.data, 11), std::string(11, '\0'));
    EXPECT_STREQ(config.wwwsslpkeypp.CStr(), "");

    Callback(HV_SCRUB_STAGE_PREPARE);
    EXPECT_EQ(std::string(config.wwwsslpkeypp.data, 11), std::string(11, '\0'));
    EXPECT_EQ(std::string(config.dbpass.data, 9), std::string(9, 'X'));
    EXPECT_EQ(std::string(config.mailsendpass.data, 11), std::string(11, 'X'));

    UnregisterScrubBuffer(config.dbpass.data);
    UnregisterScrubBuffer(config.mailsendpass.data);
    config.Release();
}

TEST(ScrubTable, EmptyPassphraseIsLeftAlone)
{
    ServiceConfig config;
    config.Init();
    WipeKeyPassphraseSecret(&config);
    EXPECT_EQ(config.wwwsslpkeypp.data, nullptr);
    EXPECT_EQ(config.wwwsslpkeypp.length, 0);
    WipeKeyPassphraseSecret(nullptr);
    config.Release();
}
