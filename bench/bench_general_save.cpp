// Saving the General Settings (record, helvnd.cnf with its ".bak" and sealed
// secrets, start type, store re-pointed) against a plain write, fsync and
// rename of the same bytes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "core/hv_config_file.h"
#include "core/hv_service_config.h"
#include "guisource/panelcore/hv_panel_model.h"
#include "tests/support/hv_dbu_test_folder.h"

namespace {

struct Folder {
    hvtest::DbuTestFolder folder;
    Folder()
    {
        // No service manager: the start type goes to a registry file in here.
        setenv("HELVN_SERVICE_MANAGER", "none", 1);
        setenv("HELVN_REGISTRY", folder.File("registry").c_str(), 1);
        setenv("HELVN_APPDATA", folder.File("").c_str(), 1);
    }
};

void BM_SaveGeneralSettings(benchmark::State& state)
{
    Folder f;
    ServiceConfig config;
    config.Init();
    const std::string cnf = f.folder.File("helvnd.cnf");
    config.cnfpath.Assign(cnf.data(), (int32_t)cnf.size());
    LoadConfigFile(&config);
    PanelModel model;
    model.Init();
    model.copy.config = &config;
    model.LoadGeneralSettings();
    strcpy(model.general.dbPass, "a database password");
    int n = 0;
    for (auto _ : state) {
        model.general.logRollBytes = 1000 + (n++ % 2);  // a changed value each time
        if (model.SaveGeneralSettings() != 0) return state.SkipWithError("not saved");
    }
    model.Release();
    config.Release();
}
BENCHMARK(BM_SaveGeneralSettings)->Unit(benchmark::kMicrosecond);

void BM_PlainWriteFsyncRename(benchmark::State& state)
{
    Folder f;
    ServiceConfig config;
    config.Init();
    const std::string cnf = f.folder.File("helvnd.cnf");
    config.cnfpath.Assign(cnf.data(), (int32_t)cnf.size());
    LoadConfigFile(&config);
    SaveConfigFile(&config);
    std::ifstream in(cnf, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string temp = cnf + ".tmp";
    for (auto _ : state) {
        int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || write(fd, bytes.data(), bytes.size()) != (ssize_t)bytes.size() || fsync(fd) != 0)
            return state.SkipWithError("write failed");
        close(fd);
        rename(temp.c_str(), cnf.c_str());
    }
    state.counters["bytes"] = (double)bytes.size();
    config.Release();
}
BENCHMARK(BM_PlainWriteFsyncRename)->Unit(benchmark::kMicrosecond);

}  // namespace
