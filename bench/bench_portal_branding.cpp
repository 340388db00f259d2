// Branding a portal page: ApplyPortalBranding with the custom theme on the
// portal home template, against the bare branding-row read plus template parse
// it rests on, on a real SQLite file.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <string>

#include "db/hv_support_store.h"
#include "platform/hv_files.h"
#include "portal/hv_branding.h"
#include "tests/support/hv_dbu_test_folder.h"
#include "web/hv_page_template.h"

namespace {

// Measures what it costs to brand the portal home page, against reading the branding row and
// parsing the template alone. BrandedDesk creates one SQLite file with its schema, sets the
// branding through a second connection and loads the template text. Desk shares that one object
// between the benchmarks, and each checks ok before its loop. Every round parses a template of its
// own and frees it again.
struct BrandedDesk {
    hvtest::DbuTestFolder folder;
    SupportStore store;
    std::string page;
    bool ok = false;

    BrandedDesk()
    {
        std::string path = folder.File("helvn.db");
        store.Open(1);
        // Each step is joined with &&, so the first failure skips the later ones and leaves ok
        // false.
        ok = store.connection && store.connection->Connect(path.c_str()) == 0 &&
             store.CreateSchema(nullptr, nullptr) == 0;
        sqlite3* db = nullptr;
        ok = ok && sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
             sqlite3_exec(db,
                          "UPDATE helvn_s_branding SET isenabled = 1, orgname = 'Acme & Sons', tagline = 'Help', "
                          "svtheme = 'theme-custom', themeprimary = '#2a5d8f', themeaccent = '#157a73', "
                          "themebg = '#fafafa', themeband = '', customheaderhtml = '<div class=\"acme\">Acme</div>', "
                          "logodata = 'iVBORw0KGgo=', logofiletype = 'image/png'",
                          nullptr, nullptr, nullptr) == SQLITE_OK;
        // sqlite3_open can hand back a handle even when it fails, so closing depends on the
        // pointer and not on ok.
        if (db) sqlite3_close(db);
        ok = ok &&
             ReadWholeFile(HV_SOURCE_DIR "/resources/pages/WEB_HVASKER_MAINSUPPORT_PAGE_ALL.html", 1 << 20, &page) == 0;
    }
    // Runs before the members are destroyed, so the store is closed while its folder still exists.
    ~BrandedDesk() { store.Close(); }
};

BrandedDesk& Desk()
{
    // Built on the first call only, so the schema and file work happens once and outside the timed
    // loops.
    static BrandedDesk desk;
    return desk;
}

void BM_ApplyPortalBranding(benchmark::State& state)
{
    BrandedDesk& desk = Desk();
    if (!desk.ok) return state.SkipWithError("the branded database could not be made");
    for (auto _ : state) {
        PageTemplate* page = nullptr;
        // Parsed afresh each round, so nothing applied in one round can carry over to the next.
        ParsePageTemplate(&page, desk.page.data(), desk.page.size());
        CustomPageFrame frame;
        frame.Init();
        ApplyPortalBranding(page, &desk.store, 0, &frame);
        benchmark::DoNotOptimize(frame.custompage);
        frame.Free();
        FreePageTemplate(page);
    }
}

void BM_ReadBrandingAndParseTemplate(benchmark::State& state)
{
    BrandedDesk& desk = Desk();
    if (!desk.ok) return state.SkipWithError("the branded database could not be made");
    for (auto _ : state) {
        BrandingRow row = {};
        benchmark::DoNotOptimize(desk.store.ReadBranding(&row));
        // The strings belong to this round's row and are freed here, or the loop would pile them
        // up.
        FreeBrandingRowStrings(&row);
        PageTemplate* page = nullptr;
        ParsePageTemplate(&page, desk.page.data(), desk.page.size());
        FreePageTemplate(page);
    }
}

}  // namespace

BENCHMARK(BM_ApplyPortalBranding);
BENCHMARK(BM_ReadBrandingAndParseTemplate);
