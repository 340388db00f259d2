// The connection gate's rule for when a new connection's first bytes are all a
// worker needs: a whole request head, or a whole ClientHello (as OpenSSL's
// client sends it, whole or split over two records), and bytes that can never
// become one.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/hv_slow_clients.h"
#include "web/hv_request_arrival.h"

namespace {

int Check(const std::string& bytes, bool tls)
{
    return CheckRequestArrival(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), tls ? 1 : 0);
}

TEST(RequestArrival, RequestHeads)
{
    struct Case {
        std::string bytes;
        int state;
    };
    const std::vector<Case> cases = {
        {"", HV_ARRIVAL_INCOMPLETE},
        {"GET / HTTP/1.1\r\nHost: x\r\n", HV_ARRIVAL_INCOMPLETE},
        {"GET / HTTP/1.1\r\nHost: x\r\n\r", HV_ARRIVAL_INCOMPLETE},
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", HV_ARRIVAL_COMPLETE},
        {"GET / HTTP/1.1\nHost: x\n\n", HV_ARRIVAL_COMPLETE},
        {"POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\nname=", HV_ARRIVAL_COMPLETE},
        {"GET / HTTP/1.1\r\n" + std::string(HV_ARRIVAL_PEEK_BYTES, 'x'), HV_ARRIVAL_FOREIGN},
    };
    for (const Case& c : cases) EXPECT_EQ(c.state, Check(c.bytes, false)) << c.bytes.substr(0, 60);
}

TEST(RequestArrival, ClientHellos)
{
    const std::string& hello = hvtest::ClientHelloBytes();
    ASSERT_GT(hello.size(), 50u);
    ASSERT_EQ(22, hello[0]);
    EXPECT_EQ(HV_ARRIVAL_COMPLETE, Check(hello, true));
    for (size_t n = 1; n < hello.size(); ++n) ASSERT_EQ(HV_ARRIVAL_INCOMPLETE, Check(hello.substr(0, n), true)) << n;

    // The same handshake message over two records: whole only with the second.
    size_t record = ((size_t)(unsigned char)hello[3] << 8) | (unsigned char)hello[4];
    ASSERT_EQ(hello.size(), record + 5);
    std::string message = hello.substr(5), cut = message.substr(0, 2), rest = message.substr(2);
    auto Record = [&](const std::string& payload) {
        std::string r = hello.substr(0, 3);
        r += (char)(payload.size() >> 8);
        r += (char)(payload.size() & 0xff);
        return r + payload;
    };
    std::string split = Record(cut) + Record(rest);
    EXPECT_EQ(HV_ARRIVAL_INCOMPLETE, Check(Record(cut), true));
    EXPECT_EQ(HV_ARRIVAL_INCOMPLETE, Check(split.substr(0, split.size() - 1), true));
    EXPECT_EQ(HV_ARRIVAL_COMPLETE, Check(split, true));

    // Plain HTTP on the TLS port, an alert, another handshake message, an empty record.
    EXPECT_EQ(HV_ARRIVAL_FOREIGN, Check("GET / HTTP/1.1\r\n", true));
    EXPECT_EQ(HV_ARRIVAL_FOREIGN, Check(std::string("\x15\x03\x01\x00\x02\x02\x28", 7), true));
    std::string other = hello;
    other[5] = 2;
    EXPECT_EQ(HV_ARRIVAL_FOREIGN, Check(other, true));
    EXPECT_EQ(HV_ARRIVAL_FOREIGN, Check(std::string("\x16\x03\x01\x00\x00", 5), true));
}

}  // namespace
