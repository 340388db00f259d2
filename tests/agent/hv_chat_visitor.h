// The visitor's side of a live chat, driven through the store operations the
// visitor endpoint uses, on the database of the server under test (the SQLite
// file, or the MariaDB server): start (the session row), first message (the
// chat ticket), further messages and files, end. Header-only.
#pragma once

#include <gtest/gtest.h>
#include <time.h>

#include <string>

#include "db/hv_dbu.h"
#include "db/hv_row_types.h"
#include "db/hv_support_store.h"
#include "store/hv_chat_records.h"
#include "store/hv_store_statements.h"
#include "tests/support/hv_mariadb_server.h"

namespace hvtest {

// Plays a chat visitor by calling store operations on its own connection to the database of the
// server under test. Open must succeed before the other calls. Start inserts a session and returns
// its id, which the later calls take. The first Say opens the ticket, and further messages and
// files are added to it. Nothing about a session is kept here: each call reads the row again, so
// it sees what the server has changed in between.
class ChatVisitor {
public:
    // The database of a server under test: its SQLite file, or a MariaDB server.
    bool Open(const std::string& sqlitePath, const MariaDbSettings* mariadb)
    {
        // Opening the store with its database type provides the connection object. The MariaDB
        // settings have to be in it before Connect, which takes a host name there and a file path
        // for SQLite.
        store_.Open(mariadb ? 2 : 1);
        if (!store_.connection) return false;
        if (mariadb) {
            store_.connection->port = mariadb->port;
            if (!CopyServerAddress(store_.connection->userName, mariadb->user.c_str()) ||
                !CopyServerAddress(store_.connection->password, mariadb->password.c_str()) ||
                !CopyServerAddress(store_.connection->databaseName, mariadb->database.c_str()))
                return false;
        }
        if (store_.connection->Connect(mariadb ? mariadb->host.c_str() : sqlitePath.c_str()) != 0) return false;
        return store_.LoadConfiguration() == 0;
    }
    ~ChatVisitor() { store_.Close(); }
    SupportStore* Store() { return &store_; }

    // A session as the start act makes it; lastactive may lie in the past.
    uint64_t Start(const std::string& name, const std::string& email, uint32_t deptid, int state = ChatStateWaiting,
                   int64_t lastactive = 0, int64_t botturnat = 0)
    {
        // The counter keeps tokens made within one second apart, and the padding brings them to 40
        // characters. Counter 1 at time 1700000000 gives "t11700000000" followed by 28 times "a".
        std::string token = "t" + std::to_string(++tokens_) + std::to_string((long long)time(nullptr));
        token.resize(40, 'a');
        int64_t now = time(nullptr);
        // The name and e-mail are placed in the statement unescaped, so they must not contain an
        // apostrophe. A lastactive of 0 stands for now.
        std::string sql =
            "INSERT INTO helvn_s_chatsession (adddate, lastactive, vistoken, aid, qid, deptid, claimedsid, state, "
            "visname, visemail, botturnat) VALUES (" +
            std::to_string(now) + ", " + std::to_string(lastactive ? lastactive : now) + ", '" + token + "', 0, 0, " +
            std::to_string(deptid) + ", 0, " + std::to_string(state) + ", '" + name + "', '" + email + "', " +
            std::to_string(botturnat) + ")";
        if (store_.connection->Update(sql.c_str(), -1, nullptr, nullptr) < 0) return 0;
        ChatSessionRow row;
        ClearChatSessionRow(&row);
        // The insert hands back no id, so the row is looked up by its token. 0 means that it was
        // not found.
        uint64_t sessid = store_.FindChatSessionByToken(token.c_str(), &row) == 1 ? row.sessid : 0;
        FreeChatSessionRowStrings(&row);
        return sessid;
    }
    // A visitor message: the first opens the chat ticket. The message id, 0 on failure.
    uint64_t Say(uint64_t sessid, const std::string& text)
    {
        ChatSessionRow row;
        ClearChatSessionRow(&row);
        if (store_.ReadChatSessionById(sessid, &row) != 1) return 0;
        // Copied out because the row's strings are freed before the store is called again.
        std::string name = row.visname.CStr(), email = row.visemail.CStr();
        uint32_t deptid = row.deptid;
        uint64_t qid = row.qid, aid = row.aid;
        FreeChatSessionRowStrings(&row);
        ScopedTextBuffer body(text.c_str());
        int64_t now = time(nullptr);
        // A session without a ticket has qid 0. EnsureChatTicket opens one with this text and also
        // fills in aid.
        if (qid == 0) {
            int32_t created = 0;
            size_t blank = name.find(' ');
            // Split at the first blank: "Ann Marie Lee" gives "Ann" and "Marie Lee", while "Max"
            // gives "Max" and an empty last name.
            std::string first = name.substr(0, blank), last = blank == std::string::npos ? "" : name.substr(blank + 1);
            qid = store_.EnsureChatTicket(sessid, first.c_str(), last.c_str(), email.c_str(), body.get(), deptid, &aid,
                                          &created);
            if (qid == 0) return 0;
            // A new ticket already holds the text as its first message, so inserting it again
            // would double it. If the ticket existed after all, the text is added below like any
            // later message.
            if (created) {
                uint64_t mid = 0;
                store_.GetNewestMessageId(&mid);
                return mid;
            }
        }
        // Held until the return, so it covers both the insert and the stamp that follows.
        SequenceLockGuard sequence(store_.connection);
        uint64_t mid =
            store_.InsertTicketMessage(qid, 100, aid, name.c_str(), "", email.c_str(), body.get(), 0, 0, now);
        // The turn is stamped only for a stored message, with the same time as the message.
        if (mid) store_.StampChatTurn(qid, 100, aid, now);
        return mid;
    }
    // A file turn of the visitor; 1 stored.
    int SendFile(uint64_t sessid, const std::string& fileName, const std::string& bytes)
    {
        // Unlike Say this opens no ticket, so the visitor must have said something first.
        ChatSessionRow row;
        ClearChatSessionRow(&row);
        if (store_.ReadChatSessionById(sessid, &row) != 1) return 0;
        std::string name = row.visname.CStr(), email = row.visemail.CStr();
        uint64_t qid = row.qid, aid = row.aid;
        FreeChatSessionRowStrings(&row);
        AttachmentPartList parts = {};
        AttachmentPartNode* p = AppendAttachmentPart(&parts);
        AssignCStringToBuffer(&p->filename, fileName.c_str());
        AssignCStringToBuffer(&p->contenttype, "text/plain");
        // The length is passed explicitly, so the content may contain zero bytes.
        p->content.Assign(bytes.data(), (int32_t)bytes.size());
        ScopedTextBuffer text(("Sent a file: " + fileName).c_str());
        uint64_t mid = 0, attachid = 0;
        int rc = store_.AddChatFileTurn(qid, aid, name.c_str(), email.c_str(), text.get(), time(nullptr), &parts,
                                        bytes.size(), &mid, &attachid);
        // Frees the node and its buffers whether or not the turn was stored; the two new ids are
        // dropped.
        FreeAttachmentPartList(&parts);
        return rc;
    }
    int End(uint64_t sessid) { return store_.ChangeChatSessionState(sessid); }

    // The session as stored now (state -1 when it cannot be read).
    int State(uint64_t sessid) { return Field(sessid).state; }
    // 0 both for an unclaimed session and for one that cannot be read; State tells the two apart
    // with -1.
    uint64_t ClaimedBy(uint64_t sessid) { return Field(sessid).claimedsid; }
    uint64_t Ticket(uint64_t sessid) { return Field(sessid).qid; }
    int64_t LastActive(uint64_t sessid) { return Field(sessid).lastactive; }

private:
    // The defaults are what a failed read returns.
    struct Numbers {
        int state = -1;
        uint64_t claimedsid = 0, qid = 0;
        int64_t lastactive = 0;
    };
    Numbers Field(uint64_t sessid)
    {
        Numbers n;
        ChatSessionRow row;
        // Clearing first makes the free below valid even when the read fills nothing in.
        ClearChatSessionRow(&row);
        if (store_.ReadChatSessionById(sessid, &row) == 1) {
            n.state = row.state;
            n.claimedsid = row.claimedsid;
            n.qid = row.qid;
            n.lastactive = row.lastactive;
        }
        FreeChatSessionRowStrings(&row);
        return n;
    }
    SupportStore store_;
    int tokens_ = 0;
};

}  // namespace hvtest
