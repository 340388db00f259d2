// hv_dovecot_server.h - a private Dovecot for tests: its own configuration,
// run and state folders, log, passwd-file user and maildir in a temporary
// folder, listening on a 127.0.0.N address of its own on the standard ports
// (IMAP 143 and 993, POP3 110 and 995), started in the foreground through
// execve and stopped by PID. Messages are delivered by writing maildir files.
#pragma once

#include <sys/types.h>

#include <set>
#include <string>
#include <vector>

namespace hvtest {

struct DovecotOptions {
    bool tls = true;       // false: no TLS at all (no STARTTLS offered, no 993/995)
    std::string certFile;  // PEM server certificate (chain) and key, with tls
    std::string keyFile;
    std::string address;  // 127.0.0.N to listen on; empty picks one
    // Login and mail processes kept for later sessions instead of one new
    // process each: for tests that log in many times.
    bool reuseProcesses = false;
};

class DovecotServer {
public:
    DovecotServer();
    ~DovecotServer();  // stops the server and removes its folder
    DovecotServer(const DovecotServer&) = delete;
    DovecotServer& operator=(const DovecotServer&) = delete;

    bool Start(const DovecotOptions& options, std::string* error);
    void Stop();
    pid_t Pid() const { return pid_; }

    const std::string& Address() const { return address_; }
    const std::string& User() const { return user_; }
    const std::string& Password() const { return password_; }
    const std::string& Folder() const { return folder_; }

    // Puts a message into the user's INBOX (LF or CRLF line ends).
    bool Deliver(const std::string& message);
    // Messages in the maildir now (new and cur).
    int MessageCount() const;
    // Messages the server has moved to cur/ (seen by a session, read or not).
    int CurCount() const;
    // Messages whose maildir name carries the \Seen flag (":2,...S...").
    int SeenCount() const;
    // The IMAP UIDs of the messages in the maildir that are not flagged
    // \Deleted (a flagged message goes at the next expunge); the number of
    // messages the server has not given a UID yet (no session saw them).
    std::set<unsigned> LiveUids(int* unnumbered) const;
    // The Message-ID header values (without the angle brackets) of the
    // messages in the maildir that are not flagged \Deleted.
    std::set<std::string> LiveMessageIds() const;
    // The server's log so far.
    std::string Log() const;

private:
    // The maildir file names (new/ or cur/ and the name) of the messages not
    // flagged \Deleted.
    std::vector<std::string> LiveFiles() const;
    std::string folder_;
    std::string address_;
    std::string user_ = "hvuser";
    std::string password_;
    std::string maildir_;
    pid_t pid_ = -1;
    unsigned delivered_ = 0;
};

// True when the dovecot program is installed.
bool DovecotAvailable();

}  // namespace hvtest
