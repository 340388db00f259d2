// hv_helvnd_uploads.h - helvnd -console on a folder and two ports of its own
// for the tests of slow and honest clients: started, restarted, given an API
// token that may write and a ticket with files while it is down; and the
// requests those clients send (the support form's multipart body with a
// file, a REST create, their heads) with the checks of what was stored.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "core/hv_password.h"
#include "db/hv_support_store.h"
#include "tests/support/hv_connection_flood.h"
#include "tests/support/hv_helvnd_process.h"
#include "tests/support/hv_sqlite_file.h"
#include "tests/support/hv_ticket_input.h"
#include "tests/support/hv_web_test_client.h"

namespace hvtest {

struct UploadServer {
    WebTempDir dir;
    std::unique_ptr<HelvndProcess> proc{new HelvndProcess(dir.Path())};
    int http = FreeLoopbackPort(), https = FreeLoopbackPort();
    bool Start(const std::vector<std::string>& launcher = {})
    {
        return StartHelvndOnPorts(proc.get(), HELVND_PATH, dir.Path(), http, https, launcher);
    }
    // Again on the same folder and ports, after a stop.
    bool Restart()
    {
        size_t logStart = SlurpFile(proc->LogPath()).size();
        proc.reset(new HelvndProcess(dir.Path()));
        return proc->Start(HELVND_PATH, {"-console"}) &&
               proc->WaitForText(proc->LogPath(), "Successfully started Web interface", 300000, logStart);
    }
    // An API token that may create tickets, stored while helvnd is down.
    bool AddApiToken(const std::string& token)
    {
        char digest[81];
        if (HashPasswordTo(token.data(), (int)token.size(), digest) != 80) return false;
        return ExecSqliteFile(dir.Path() + "/hv.db", std::string("INSERT INTO helvn_s_apitoken (adddate, isnotactive, "
                                                                 "name, tokenhash, canwrite, deptid) VALUES (0, 0, "
                                                                 "'test', '") +
                                                         digest + "', 1, 0)");
    }
    std::string Db() const { return dir.Path() + "/hv.db"; }
    long Threads() { return ProcessMemoryKb(proc->Pid(), "Threads"); }
    long RssKb() { return ProcessMemoryKb(proc->Pid(), "VmRSS"); }
    // Tickets stored with this subject.
    std::string Stored(const std::string& subject)
    {
        return SqliteFileValue(Db(), "SELECT count(*) FROM helvn_s_query WHERE subject = '" + subject + "'");
    }
};

// helvnd started once to make its database, then, while it is down, an API
// token that may write and (when files are given) a ticket with the files
// are stored, and it is started again; the files' attachment ids.
inline void StartWithFilesAndToken(UploadServer* s, const std::vector<std::pair<std::string, std::string>>& files,
                                   const std::string& token, std::vector<uint64_t>* ids)
{
    ASSERT_TRUE(s->Start()) << SlurpFile(s->proc->Output());
    ASSERT_EQ(0, s->proc->Stop(SIGINT));
    if (!files.empty()) {
        SupportStore store;
        store.Open(DBBackEndSQLite);
        ASSERT_EQ(0, store.connection->Connect(s->Db().c_str()));
        store.LoadConfiguration();
        TicketInput in;
        for (const auto& f : files) in.AddFile(f.first.c_str(), f.second);
        SetText(&in.last, "Reader");
        SetText(&in.subject, "Files");
        SetText(&in.plain, "See the files.");
        in.request.deptid = 1;
        uint64_t qid = store.CreateTicket(in.Get());
        AttachmentRowList rows = {};
        int32_t listed = qid ? store.ListMessageAttachments(in.firstMid, &rows) : -1;
        for (auto* r = rows.first; r; r = r->next) ids->push_back(r->attachid);
        FreeAttachmentRowList(&rows);
        store.Close();
        ASSERT_NE(0u, qid);
        ASSERT_EQ((int32_t)files.size(), listed);
    }
    ASSERT_TRUE(s->AddApiToken(token));
    ASSERT_TRUE(s->Restart()) << SlurpFile(s->proc->Output());
}

// The support form's multipart body with one attachment.
inline std::string SupportFormBody(const std::string& token, const std::string& subject, const std::string& fileName,
                                   const std::string& file, const std::string& boundary)
{
    std::string body;
    for (const auto& f : std::vector<std::pair<std::string, std::string>>{{"oid", "14"},
                                                                          {"deptid", "1"},
                                                                          {"embed", "0"},
                                                                          {"ftok", token},
                                                                          {"req_website", ""},
                                                                          {"req_name", "Rural Customer"},
                                                                          {"req_email", "rural@example.test"},
                                                                          {"req_subject", subject},
                                                                          {"req_priority", "1"},
                                                                          {"req_description", "Sent from a hill."}})
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + f.first + "\"\r\n\r\n" + f.second +
                "\r\n";
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"req_attachments\"; filename=\"" + fileName +
            "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + file + "\r\n--" + boundary + "--\r\n";
    return body;
}

inline std::string PostHead(const std::string& path, const std::string& type, size_t length,
                            const std::string& extra = "")
{
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(length) + "\r\n" + extra + "\r\n";
}

// Bytes that are not text, so a stored copy that differs anywhere shows.
inline std::string FileBytes(size_t size, unsigned seed)
{
    std::string bytes(size, 0);
    for (size_t i = 0; i < size; ++i) bytes[i] = (char)((i * 131 + seed * 17 + (i >> 7)) & 0xff);
    return bytes;
}

// The support form's token as the form drawn for that address carries it
// (the form refuses one younger than four seconds); empty when the form
// did not come.
inline std::string FormTokenFor(const std::string& from, bool tls, int port)
{
    std::string page;
    if (ProbeFrom(from, tls, port, "/?oid=14&did=1", MachineWatch::kProbeDeadlineSeconds, &page).status != 200)
        return "";
    std::smatch m;
    return std::regex_search(page, m, std::regex("name=\"ftok\" value=\"([^\"]*)\"")) ? m[1].str() : "";
}

// The bytes of the stored attachment of that file name, read through the
// store while helvnd is down; empty when there is none.
inline std::string StoredFile(const std::string& db, const std::string& name)
{
    std::string id = SqliteFileValue(db, "SELECT attachid FROM helvn_s_attachment WHERE filename = '" + name + "'");
    if (id.empty()) return "";
    SupportStore store;
    store.Open(DBBackEndSQLite);
    if (store.connection->Connect(db.c_str()) != 0) return "";
    store.LoadConfiguration();
    AttachmentRow row;
    ClearAttachmentRow(&row);
    TextBuffer bytes = {};
    std::string out;
    if (store.ReadAttachmentContent(std::stoull(id), &row, &bytes) == 1)
        out.assign(bytes.data ? bytes.data : "", (size_t)bytes.length);
    FreeAttachmentRowStrings(&row);
    bytes.Release();
    store.Close();
    return out;
}

}  // namespace hvtest
