// The link module against the real libftdi over the virtual adapter.
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>

#include <thread>

#include "harness.h"
#include "library.h"
#include "serial.h"

namespace
{

TEST(SerialClose, HarmlessInEveryState)
{
    serial_close(); // before any open
    serial_close();

    setenv("VFTDI_DEVICES", "0", 1);
    EXPECT_EQ(serial_open(9600), -1); // a failed open keeps the read buffer
    serial_close();
    serial_close();

    unsetenv("VFTDI_DEVICES");
    Scratch s;
    setenv("VFTDI_SOCKET", s.line().c_str(), 1);
    EXPECT_EQ(serial_open(0), -1); // a refused rate closes the link itself
    serial_close();

    EXPECT_EQ(serial_open(115200), 0);
    serial_close();
    serial_close();
    unsigned char c = 0;
    EXPECT_EQ(serial_tx(&c, 1), -666); // closed: the library refuses
    EXPECT_EQ(serial_rx(&c, 1), -666);
}

TEST(SerialLink, ReadsKeepTheSurplus)
{
    Scratch s;
    Line b = Line::listen(s.line());
    setenv("VFTDI_SOCKET", s.line().c_str(), 1);
    ASSERT_EQ(serial_open(921600), 0);
    ASSERT_TRUE(b.accept(5000));

    unsigned char buf[1024];
    EXPECT_EQ(serial_rx(buf, 512), 0); // nothing waiting: 0, not an error
    EXPECT_EQ(serial_tx(buf, 0), 0);

    // One USB transfer brings all that waits; what the caller did not ask for stays for
    // the next read, in order.
    Bytes want = pattern(200);
    b.write(want);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(serial_rx(buf, 64), 64);
    Bytes got(buf, buf + 64);
    ASSERT_EQ(serial_rx(buf, 512), 136);
    got.insert(got.end(), buf, buf + 136);
    EXPECT_EQ(got, want);
    EXPECT_EQ(serial_rx(buf, 512), 0);

    want = pattern(1000);
    EXPECT_EQ(serial_tx(want.data(), 1000), 1000);
    EXPECT_EQ(b.read(1000, 5000), want);
    serial_close();
}

TEST(SerialLink, PieceFitsTheLine)
{
    Scratch s;
    setenv("VFTDI_SOCKET", s.line().c_str(), 1);
    for (auto [baud, piece] : {std::pair{300, 3}, {4800, 48}, {115200, 1152}, {3000000, 4096}}) {
        ASSERT_EQ(serial_open(baud), 0);
        EXPECT_EQ(serial_piece(), piece) << baud;
        serial_close();
    }
}

// A board that stops reading holds the adapter: the write moves what was taken and then waits
// out the library's 5 s limit, and signals on the way do not shorten it (both libusb
// versions go back to waiting after an interrupted wait).
TEST(SerialLink, StalledWriteWaitsOutItsLimit)
{
    Scratch s;
    Line b = Line::listen(s.line());
    setenv("VFTDI_SOCKET", s.line().c_str(), 1);
    setenv("VFTDI_LOG", s.log().c_str(), 1);
    setenv("VFTDI_STALL_AFTER_BYTES", "5", 1);
    ASSERT_EQ(serial_open(115200), 0);
    ASSERT_TRUE(b.accept(5000));
    struct sigaction sa = {}, old;
    sa.sa_handler = [](int) {};
    sigaction(SIGUSR1, &sa, &old); // no SA_RESTART: every wait inside sees EINTR
    pthread_t self = pthread_self();
    bool done = false;
    std::thread pester([&] {
        for (int i = 0; i < 40 && !done; i++) {
            sleep_ms(100);
            pthread_kill(self, SIGUSR1);
        }
    });
    Bytes data = pattern(10);
    double t0 = now_s();
    int r = serial_tx(data.data(), 10);
    double took = now_s() - t0;
    done = true;
    pester.join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_EQ(r, lib.write_timeout);
    EXPECT_GT(took, 4.9);
    EXPECT_LT(took, 5.5);
    EXPECT_EQ(b.read(10, 300), Bytes(data.begin(), data.begin() + 5));
    EXPECT_NE(s.read_log().find("write 10 failed -110 (timeout, 5 bytes moved)"), std::string::npos)
        << s.read_log();
    serial_close();
    unsetenv("VFTDI_STALL_AFTER_BYTES");
    unsetenv("VFTDI_LOG");
}

// What came with the answer in the same USB transfer waits in the library: the terminal mode
// shows it first (libftdi 0.20's change of the read chunk would drop it), then what its own
// reads bring, in order.
TEST(SerialLink, StreamingKeepsTheOrder)
{
    Scratch s;
    Line b = Line::listen(s.line());
    setenv("VFTDI_SOCKET", s.line().c_str(), 1);
    ASSERT_EQ(serial_open(921600), 0);
    ASSERT_TRUE(b.accept(5000));
    b.write(std::string("ACK\0first", 9));
    sleep_ms(100);
    unsigned char buf[4096];
    ASSERT_EQ(serial_rx(buf, 4), 4); // the answer; "first" stays in the library
    EXPECT_EQ(serial_stream(), 0);
    Bytes more = pattern(3000);
    b.write(more);
    Bytes got;
    for (double t0 = now_s(); got.size() < 5 + more.size() && now_s() - t0 < 5;) {
        pollfd p[SERIAL_FDS];
        int ms, n = serial_fds(p, SERIAL_FDS, &ms);
        if (n > 0) {
            poll(p, n, 50);
            serial_events();
        }
        int r = serial_take(buf, sizeof buf);
        if (r > 0)
            got.insert(got.end(), buf, buf + r);
    }
    Bytes want = bytes("first");
    want.insert(want.end(), more.begin(), more.end());
    EXPECT_EQ(got, want);
    serial_close();
}

// A typed write to an adapter that takes no more data: it gives up at its own bound, the line
// time it needs and 0.1 s (libftdi 1.x: in the background), its bytes count as not sent, a
// later one is tried afresh with its own bound, and the library's own limit holds again for
// the next ordinary write.
TEST(SerialLink, SendGivesUpAtItsOwnBound)
{
    Scratch s;
    Line b = Line::listen(s.line());
    setenv("VFTDI_SOCKET", s.line().c_str(), 1);
    setenv("VFTDI_STALL_AFTER_BYTES", "3", 1);
    ASSERT_EQ(serial_open(115200), 0);
    ASSERT_TRUE(b.accept(5000));
    ASSERT_EQ(serial_stream(), 0);
    auto settle = [] {
        double t0 = now_s();
        while (serial_sending() > 0 && now_s() - t0 < 3) {
            pollfd p[SERIAL_FDS];
            int ms, n = serial_fds(p, SERIAL_FDS, &ms);
            poll(p, n, 50);
            serial_events();
        }
        return now_s() - t0;
    };
#ifdef LOADER_LIBFTDI1
    const int result = 10, unsent = 7; // queued; the transfer tells what the chip took
#else
    const int result = -1, unsent = 10; // done; libusb 0.1 does not tell what a timeout moved
#endif
    Bytes data = pattern(10);
    double t0 = now_s();
    EXPECT_EQ(serial_send(data.data(), 10), result);
    settle();
    double took = now_s() - t0;
    EXPECT_GT(took, 0.09);
    EXPECT_LT(took, 1.0) << "the write's own bound did not hold";
    EXPECT_EQ(serial_failing(), 1);
    EXPECT_EQ(serial_unsent(), unsent);
    EXPECT_EQ(b.read(10, 300), Bytes(data.begin(), data.begin() + 3));

    long us;
    for (double t1 = now_s(); serial_room(0, &us) == 0 && now_s() - t1 < 1;)
        sleep_ms(5);
    t0 = now_s();
    serial_send(data.data(), 1);
    settle();
    EXPECT_GT(now_s() - t0, 0.09) << "the next write was not tried";
    EXPECT_EQ(serial_unsent(), unsent + 1);

    t0 = now_s();
    EXPECT_EQ(serial_tx(data.data(), 1), lib.write_timeout);
    EXPECT_GT(now_s() - t0, 4.9) << "the library's limit was not put back";
    serial_close();
    unsetenv("VFTDI_STALL_AFTER_BYTES");
}

} // namespace
