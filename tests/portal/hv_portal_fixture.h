// The portal over a real web server on loopback: the portal controller with its
// gate installed, a SQLite store with the schema, the custom web files folder in
// a temporary data folder, and the log sink's lines collected. One per test
// program (the custom web files folder is prepared once per process).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/hv_log.h"
#include "db/hv_support_store.h"
#include "portal/hv_custom_web_folder.h"
#include "portal/hv_portal_controller.h"
#include "tests/support/hv_schema_test_db.h"
#include "tests/support/hv_web_test_client.h"
#include "web/hv_page_controllers.h"
#include "web/hv_web_server.h"

namespace hvtest {

// Gives each test suite one running web server, shared by its tests through static members that
// SetUpTestSuite fills and TearDownTestSuite frees. A derived suite adds its own handlers and then
// calls RegisterPortal, after which Fetch sends requests over loopback. What the code under test
// logs goes through CollectSinkLine into one list that TakeLines empties. The list and its mutex
// are function statics of inline functions, so a program has one of each, and both are reached
// under the lock.
inline std::mutex& SinkLock()
{
    static std::mutex m;
    return m;
}
inline std::vector<std::string>& SinkLines()
{
    static std::vector<std::string> lines;
    return lines;
}
inline int CollectSinkLine(const char* text)
{
    std::lock_guard<std::mutex> g(SinkLock());
    SinkLines().push_back(text);
    return 0;
}

class PortalServer : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        data_ = new WebTempDir();
        // Must come before PrepareCustomWebFolder, which places its www folder under this path.
        // The data folder is unique to the suite, so runs do not share files.
        setenv("HELVN_APPDATA", data_->Path().c_str(), 1);
        char message[HV_FOLDER_MESSAGE_SIZE];
        ASSERT_EQ(0, PrepareCustomWebFolder(message)) << message;
        www_ = data_->Path() + "/www";
        db_ = new SchemaTestDb();
        ASSERT_TRUE(db_->Ok());
        int32_t created = 0, failures = 0;
        ASSERT_EQ(0, db_->Store()->CreateSchema(&created, &failures));
        db_->Store()->LoadConfiguration();
        // Installed after the folder and schema steps, so their log lines are not collected.
        SetLogSink(CollectSinkLine);
        InstallPortal(false);
        port_ = FreeLoopbackPort();
        server_ = new WebServer();
        server_->Init();
        server_->AddListeningPort("", port_, 0);
        portal_ = new CWGUIModelViewControllerHV_Index(db_->Store(), nullptr, 0, 0);
        ASSERT_EQ(0, server_->Start());
    }
    static void TearDownTestSuite()
    {
        // The server goes first because its "/" handler holds the portal_ pointer, and the portal
        // goes before the database whose store it was given.
        server_->Stop();
        server_->Release();
        delete server_;
        delete portal_;
        SetLogSink(nullptr);
        delete db_;
        delete data_;
        unsetenv("HELVN_APPDATA");
    }
    // Test handlers first: the web server takes the longest matching prefix.
    static void RegisterPortal() { server_->RegisterHandler("/", DispatchToController, portal_); }

    static std::vector<std::string> TakeLines()
    {
        std::lock_guard<std::mutex> g(SinkLock());
        std::vector<std::string> lines;
        // The swap hands over the lines and leaves the shared list empty, so a second call returns
        // only what was logged in between.
        lines.swap(SinkLines());
        return lines;
    }
    static WebAnswer Fetch(const std::string& path, const std::vector<std::string>& headers = {},
                           const std::string& method = "GET", const std::string& body = "")
    {
        return WebFetch(port_, method, path, headers, body);
    }
    static bool Exec(const std::string& sql) { return db_->Exec(sql); }
    static SupportStore* Store() { return db_->Store(); }

    static int port_;
    static WebServer* server_;
    static CWGUIModelViewControllerHV_Index* portal_;
    static SchemaTestDb* db_;
    static WebTempDir* data_;
    static std::string www_;
};
inline int PortalServer::port_ = 0;
inline WebServer* PortalServer::server_ = nullptr;
inline CWGUIModelViewControllerHV_Index* PortalServer::portal_ = nullptr;
inline SchemaTestDb* PortalServer::db_ = nullptr;
inline WebTempDir* PortalServer::data_ = nullptr;
inline std::string PortalServer::www_;

inline int CountOf(const std::string& text, const std::string& needle)
{
    int n = 0;
    // The search resumes one character after each hit, so overlapping hits count: "aa" is found
    // twice in "aaa".
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

}  // namespace hvtest
