// hv_smtp_sink.h - an SMTP sink for tests (python3-aiosmtpd, tests/support/
// hv_smtp_sink.py) on a 127.0.0.N address of its own and a free port: every
// message's envelope and DATA land as files in its folder, and its log says
// who connected and who tried to log in. Started through execve, stopped by PID.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace hvtest {

struct SinkMessage {
    std::string mailFrom;
    std::vector<std::string> rcptTo;
    std::string data;  // the DATA bytes as received
};

class SmtpSink {
public:
    enum Mode {
        kStartTls,
        kTls,
        kPlain
    };

    SmtpSink();
    ~SmtpSink();  // stops the sink and removes its folder
    SmtpSink(const SmtpSink&) = delete;
    SmtpSink& operator=(const SmtpSink&) = delete;

    // What the sink refuses (set before Start).
    enum Refusal {
        kRefuseNothing,
        kRefuseMailFrom,  // MAIL FROM answered 550
        kRefuseRcpt,      // every RCPT TO answered 550
        kRefuseData,      // the message answered 554
        kRefuseStorage,   // the message answered 552
    };
    void SetRefusal(Refusal refusal) { refusal_ = refusal; }
    // MAIL FROM before AUTH answered 530 (set before Start).
    void SetAuthRequired(bool on) { authRequired_ = on; }

    // certFile/keyFile are needed for kStartTls and kTls; address empty picks one.
    bool Start(Mode mode, const std::string& certFile, const std::string& keyFile, const std::string& address,
               std::string* error);
    void Stop();

    const std::string& Address() const { return address_; }
    int Port() const { return port_; }
    const std::string& User() const { return user_; }
    const std::string& Password() const { return password_; }

    // The messages received so far, in order.
    std::vector<SinkMessage> Messages() const;
    // Removes the received messages (not the log).
    void ClearMessages();
    std::string Log() const;

private:
    std::string folder_;
    std::string address_;
    std::string user_ = "sender@example.test";
    std::string password_ = "sink-pass";
    int port_ = 0;
    pid_t pid_ = -1;
    Refusal refusal_ = kRefuseNothing;
    bool authRequired_ = false;
};

bool SmtpSinkAvailable();

}  // namespace hvtest
