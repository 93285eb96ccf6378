// The virtual FT232R adapter under the real libftdi 1.x (preloaded by the test's environment):
// the libusb 1.0 side, with the codes and texts that libftdi 1.x then reports.
#include <ftdi.h>
#include <gtest/gtest.h>
#include <libusb.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/time.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <thread>

#include "vftdi_fixture.h"

namespace
{

class Adapter1 : public Adapter
{
};

// One raw asynchronous bulk transfer; its callback notes the end.
struct Raw {
    libusb_transfer *t = libusb_alloc_transfer(0);
    unsigned char buf[4096];
    bool done = false;
    Raw(libusb_device_handle *h, unsigned char ep, int len, unsigned timeout)
    {
        libusb_fill_bulk_transfer(t, h, ep, buf, len, ended, this, timeout);
    }
    Raw(libusb_device_handle *h, const Bytes &out, unsigned timeout) : Raw(h, 0x02, 0, timeout)
    {
        std::copy(out.begin(), out.end(), buf);
        t->length = (int)out.size();
    }
    ~Raw()
    {
        libusb_free_transfer(t);
    }
    static void LIBUSB_CALL ended(libusb_transfer *t)
    {
        ((Raw *)t->user_data)->done = true;
    }
    // What a read brought, the two status bytes of every packet left out.
    Bytes data() const
    {
        Bytes d;
        for (int i = 0; i < t->actual_length; i += 64)
            for (int j = i + 2; j < std::min(i + 64, t->actual_length); j++)
                d.push_back(buf[j]);
        return d;
    }
    // Polls the library's descriptors and handles events until the callback ran, at most ms.
    bool wait(libusb_context *ctx, int ms)
    {
        double end = now_s() + ms / 1000.0;
        while (!done && now_s() < end) {
            std::vector<pollfd> p;
            const libusb_pollfd **fds = libusb_get_pollfds(ctx);
            for (int i = 0; fds && fds[i]; i++)
                p.push_back({fds[i]->fd, fds[i]->events, 0});
            libusb_free_pollfds(fds);
            poll(p.data(), p.size(), 20);
            timeval zero{0, 0};
            libusb_handle_events_timeout_completed(ctx, &zero, nullptr);
        }
        return done;
    }
};

// The probe, then the real open: claim, reset (libftdi 1.x sends port A's index), 9600 baud.
// libftdi 1.x turns every failed write transfer into -1 and hands a read's libusb code on.
const LibraryCodes codes = {
    "libftdi1",
    {"dev1 open\n", "dev1 close\n", "dev1 detach 0: No data available\n", "dev1 claim 0\n",
     "control 0x40 0x00 0x0000 0x0001 reset sio\n", "control 0x40 0x03 0x4138 0x0000 baud 9600\n"},
    -1,
    LIBUSB_ERROR_IO,
    -1,
};
INSTANTIATE_TEST_SUITE_P(Table, Libftdi, testing::Values(codes), library_name);

TEST_F(Adapter1, DescriptorStringsAndAddress)
{
    Ftdi f;
    ftdi_device_list *list = nullptr;
    ASSERT_EQ(ftdi_usb_find_all(&f.c, &list, 0x0403, 0x6001), 1);
    EXPECT_EQ(libusb_get_bus_number(list->dev), 1);
    EXPECT_EQ(libusb_get_device_address(list->dev), 2);
    char maker[64], product[64], serial[64];
    ASSERT_EQ(ftdi_usb_get_strings(&f.c, list->dev, maker, sizeof maker, product, sizeof product,
                                   serial, sizeof serial),
              0)
        << f.error();
    EXPECT_STREQ(maker, "FTDI");
    EXPECT_STREQ(product, "FT232R USB UART");
    EXPECT_STREQ(serial, "VFTDI001");
    ftdi_list_free(&list);
    EXPECT_EQ(ftdi_usb_open_desc(&f.c, 0x0403, 0x6001, "FT232R USB UART", "VFTDI001"), 0);
    ftdi_usb_close(&f.c);
    EXPECT_EQ(ftdi_usb_open_desc(&f.c, 0x0403, 0x6001, nullptr, "nosuch"), -3);
    EXPECT_EQ(ftdi_usb_open_string(&f.c, "d:001/002"), 0) << f.error();
}

TEST_F(Adapter1, BaudRatesAsLibftdi1EncodesThem)
{
    struct {
        int asked;
        const char *request;
    } cases[] = {{300, "0x2710 0x0000 baud 300"},
                 {115200, "0x001a 0x0000 baud 115385"},
                 {921600, "0x8003 0x0000 baud 923077"},
                 {2000000, "0x0001 0x0000 baud 2000000"},
                 {3000000, "0x0000 0x0000 baud 3000000"}};
    Ftdi f;
    ASSERT_EQ(f.open(), 0) << f.error();
    for (auto &c : cases) {
        ASSERT_EQ(ftdi_set_baudrate(&f.c, c.asked), 0) << f.error();
        EXPECT_TRUE(logged(std::string("control 0x40 0x03 ") + c.request + "\n"))
            << c.request << "\n"
            << log_text();
    }
}

// Both bus scan faults fail libusb_get_device_list.
INSTANTIATE_TEST_SUITE_P(
    Table, OpenFault,
    testing::Values(FaultCase{"busses", -12, "libusb_get_device_list() failed"},
                    FaultCase{"devices", -12, "libusb_get_device_list() failed"},
                    FaultCase{"open", -4, "usb_open() failed"},
                    FaultCase{"claim", -5,
                              "unable to claim usb device. Make sure the default FTDI driver is "
                              "not in use"},
                    FaultCase{"reset", -6, "ftdi_usb_reset failed"},
                    FaultCase{"baud", -7, "set baudrate failed"},
                    FaultCase{"perm", -8, "inappropriate permissions on device!"}));

TEST_F(Adapter1, FailingCloseGoesUnnoticed)
{
    // libusb_close returns nothing: the probe's close cannot fail the open.
    setenv("VFTDI_FAULT", "close", 1);
    Ftdi f;
    EXPECT_EQ(f.open(), 0) << f.error();
    EXPECT_TRUE(logged("dev1 close\n"));
}

// The strings fault as libusb 1.0 itself reports it (libftdi's -8 is in the tests for both).
TEST_F(Adapter1, StringsFaultOnTheDescriptor)
{
    setenv("VFTDI_FAULT", "strings", 1);
    Ftdi f;
    ASSERT_EQ(f.open(), 0) << f.error();
    char text[64];
    EXPECT_EQ(libusb_get_string_descriptor_ascii(f.c.usb_dev, 2, (unsigned char *)text, 64),
              LIBUSB_ERROR_PIPE);
}

TEST_F(Adapter1, ReadsKeepTheSurplusAndIdleReadsReturnZero)
{
    Line far = Line::listen(line);
    Ftdi f;
    ASSERT_TRUE(open_linked(f, far, 921600));
    unsigned char buf[512];
    EXPECT_EQ(ftdi_read_data(&f.c, buf, sizeof buf), 0);
    Bytes want = pattern(200);
    far.write(want);
    sleep_ms(100);
    ASSERT_EQ(ftdi_read_data(&f.c, buf, 64), 64);
    Bytes got(buf, buf + 64);
    ASSERT_EQ(ftdi_read_data(&f.c, buf, 512), 136);
    got.insert(got.end(), buf, buf + 136);
    EXPECT_EQ(got, want);
    EXPECT_EQ(ftdi_read_data(&f.c, buf, 512), 0);
}

TEST_F(Adapter1, TransferPastItsTimeLimit)
{
    Line far = Line::listen(line);
    Ftdi f;
    ASSERT_TRUE(open_linked(f, far, 4800));
    // 4096 bytes need 8.5 s at 4800 baud: a 1 s limit runs out; libusb 1.0 tells how many
    // bytes went all the same.
    Bytes data = pattern(4096);
    int moved = -1;
    EXPECT_EQ(libusb_bulk_transfer(f.c.usb_dev, 0x02, data.data(), 4096, &moved, 1000),
              LIBUSB_ERROR_TIMEOUT);
    EXPECT_GT(moved, 128);
    EXPECT_LT(moved, 4096);
    EXPECT_TRUE(
        logged("dev1 write 4096 failed -110 (timeout, " + std::to_string(moved) + " bytes moved)"))
        << log_text();
    EXPECT_EQ(far.read(4096, 1000), Bytes(data.begin(), data.begin() + moved));
    // libftdi turns any failed write transfer into -1.
    f.c.usb_write_timeout = 1000;
    EXPECT_EQ(f.write(data), -1);
    f.c.usb_write_timeout = 5000;
    far.read(4096, 1000);
    EXPECT_EQ(f.write(bytes("ok")), 2);
    EXPECT_EQ(far.read(2, 2000), bytes("ok"));
}

TEST_F(Adapter1, UnplugAfterBytes)
{
    setenv("VFTDI_UNPLUG_AFTER_BYTES", "100", 1);
    Line far = Line::listen(line);
    Ftdi f;
    ASSERT_TRUE(open_linked(f, far, 115200));
    Bytes data = pattern(300);
    int moved = -1;
    EXPECT_EQ(libusb_bulk_transfer(f.c.usb_dev, 0x02, data.data(), 300, &moved, 5000),
              LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(moved, 100);
    EXPECT_EQ(far.read(301, 3000), Bytes(data.begin(), data.begin() + 100));
    EXPECT_TRUE(far.eof);
    EXPECT_EQ(f.write(bytes("x")), -1);
    unsigned char buf[64];
    EXPECT_EQ(ftdi_read_data(&f.c, buf, sizeof buf), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(ftdi_set_baudrate(&f.c, 9600), -2);
    EXPECT_EQ(ftdi_usb_close(&f.c), -1); // the release fails, the close does not
    Ftdi again;
    EXPECT_EQ(again.open(), 0) << again.error();
}

TEST_F(Adapter1, UnplugDuringTheOpen)
{
    // Gone right after the probe: the open proper finds no device.
    setenv("VFTDI_UNPLUG_AFTER_MS", "0", 1);
    Ftdi f;
    EXPECT_EQ(f.open(), -4);
    EXPECT_EQ(f.error(), "libusb_open() failed");
}

TEST_F(Adapter1, AsynchronousTransfers)
{
    Line far = Line::listen(line);
    Ftdi f;
    ASSERT_TRUE(open_linked(f, far, 921600));
    // A write of more than one transfer, resubmitted by libftdi until all is sent.
    Bytes data = pattern(10000);
    ftdi_transfer_control *tc = ftdi_write_data_submit(&f.c, data.data(), (int)data.size());
    ASSERT_NE(tc, nullptr);
    EXPECT_EQ(ftdi_transfer_data_done(tc), 10000);
    EXPECT_EQ(far.read(10000, 2000), data);

    // A read: resubmitted while the chip has nothing, done once the bytes came.
    unsigned char buf[100];
    tc = ftdi_read_data_submit(&f.c, buf, 100);
    ASSERT_NE(tc, nullptr);
    std::thread target([&] {
        sleep_ms(100);
        far.write(pattern(100, 7));
    });
    EXPECT_EQ(ftdi_transfer_data_done(tc), 100);
    target.join();
    EXPECT_EQ(Bytes(buf, buf + 100), pattern(100, 7));

    // A read cancelled while the chip holds its bytes back (its latency timer runs: the last
    // packet went out just now) takes nothing from the chip.
    for (int tries = 0;; tries++) {
        ASSERT_LT(tries, 20) << "never cancelled in time";
        ASSERT_EQ(ftdi_read_data(&f.c, buf, sizeof buf), 0); // ends with the idle packet
        far.write(bytes("abc"));
        Raw r(f.c.usb_dev, 0x81, 100, 0);
        ASSERT_EQ(libusb_submit_transfer(r.t), 0);
        if (libusb_cancel_transfer(r.t) != 0) { // the chip sent them first: once more
            ASSERT_TRUE(r.wait(f.c.usb_ctx, 2000));
            ASSERT_EQ(r.data(), bytes("abc"));
            continue;
        }
        ASSERT_TRUE(r.wait(f.c.usb_ctx, 2000));
        EXPECT_EQ(r.t->status, LIBUSB_TRANSFER_CANCELLED);
        EXPECT_EQ(r.data(), Bytes{});
        break;
    }
    EXPECT_EQ(f.read_all(3, 2000), bytes("abc"));
}

// Reads queued on the endpoint keep the chip read while the program does not look: the next
// one begins when one ends. One read at a time, resubmitted as late, lets the 256-byte buffer
// overflow (2.8 ms of the line at 921600 baud).
TEST_F(Adapter1, QueuedReadsKeepTheChipRead)
{
    for (int queued : {8, 1}) {
        SCOPED_TRACE(std::to_string(queued) + " reads queued");
        Scratch s2;
        setenv("VFTDI_LOG", s2.log().c_str(), 1);
        Line far = Line::listen(line + std::to_string(queued));
        setenv("VFTDI_SOCKET", (line + std::to_string(queued)).c_str(), 1);
        Ftdi f;
        ASSERT_TRUE(open_linked(f, far, 921600));
        Bytes want = pattern(46000); // half a second of the line
        std::thread board([&] { far.write(want); });
        std::deque<std::unique_ptr<Raw>> reads; // in the order queued, which is the order they end
        for (int i = 0; i < queued; i++) {
            reads.push_back(std::make_unique<Raw>(f.c.usb_dev, 0x81, 512, 0));
            ASSERT_EQ(libusb_submit_transfer(reads.back()->t), 0);
        }
        Bytes got;
        double quiet = now_s();
        while (got.size() < want.size() && now_s() - quiet < 0.5) {
            sleep_ms(20); // the program is busy elsewhere
            timeval zero{0, 0};
            libusb_handle_events_timeout_completed(f.c.usb_ctx, &zero, nullptr);
            while (reads.front()->done) {
                std::unique_ptr<Raw> r = std::move(reads.front());
                reads.pop_front();
                Bytes d = r->data();
                got.insert(got.end(), d.begin(), d.end());
                if (!d.empty())
                    quiet = now_s();
                r->done = false;
                ASSERT_EQ(libusb_submit_transfer(r->t), 0);
                reads.push_back(std::move(r));
            }
        }
        board.join();
        for (auto &r : reads)
            libusb_cancel_transfer(r->t);
        for (auto &r : reads)
            r->wait(f.c.usb_ctx, 1000);
        if (queued > 1) {
            EXPECT_EQ(got, want);
            EXPECT_FALSE(slurp(s2.log()).find("dropped") != std::string::npos) << slurp(s2.log());
        } else {
            EXPECT_LT(got.size(), want.size());
            EXPECT_TRUE(slurp(s2.log()).find("dropped") != std::string::npos);
        }
    }
}

// A finished transfer makes the handle's descriptor readable; its callback runs only when the
// program handles events, which empties the descriptor again.
TEST_F(Adapter1, TransfersComeBackThroughTheDescriptor)
{
    Line far = Line::listen(line);
    Ftdi f;
    ASSERT_TRUE(open_linked(f, far, 115200));
    const libusb_pollfd **fds = libusb_get_pollfds(f.c.usb_ctx);
    ASSERT_NE(fds, nullptr);
    ASSERT_NE(fds[0], nullptr);
    pollfd p{fds[0]->fd, fds[0]->events, 0};
    EXPECT_EQ(fds[1], nullptr) << "one adapter, one descriptor";
    libusb_free_pollfds(fds);
    EXPECT_EQ(libusb_pollfds_handle_timeouts(f.c.usb_ctx), 1);

    EXPECT_EQ(poll(&p, 1, 0), 0);
    Raw r(f.c.usb_dev, 0x81, 512, 0);
    ASSERT_EQ(libusb_submit_transfer(r.t), 0);
    far.write(bytes("hi"));
    EXPECT_EQ(poll(&p, 1, 1000), 1) << "the chip's packet woke nobody";
    EXPECT_FALSE(r.done) << "a callback outside the event handling";
    timeval zero{0, 0};
    libusb_handle_events_timeout_completed(f.c.usb_ctx, &zero, nullptr);
    ASSERT_TRUE(r.done);
    EXPECT_EQ(r.t->status, LIBUSB_TRANSFER_COMPLETED);
    Bytes got = r.data();
    if (got.empty()) { // the idle packet came first
        r.done = false;
        ASSERT_EQ(libusb_submit_transfer(r.t), 0);
        ASSERT_TRUE(r.wait(f.c.usb_ctx, 1000));
        got = r.data();
    }
    EXPECT_EQ(got, bytes("hi"));
    EXPECT_EQ(poll(&p, 1, 0), 0) << "the descriptor stays readable";
}

// An asynchronous write to an adapter that takes no more data runs into its own time limit
// with what it moved; one without a limit waits until it is cancelled, and one queued behind
// it waits too.
TEST_F(Adapter1, AsynchronousWriteTimesOutOrIsCancelled)
{
    setenv("VFTDI_STALL_AFTER_BYTES", "5", 1);
    Line far = Line::listen(line);
    Ftdi f;
    ASSERT_TRUE(open_linked(f, far, 115200));
    Bytes data = pattern(10);
    Raw w(f.c.usb_dev, data, 300);
    double t0 = now_s();
    ASSERT_EQ(libusb_submit_transfer(w.t), 0);
    ASSERT_TRUE(w.wait(f.c.usb_ctx, 3000));
    EXPECT_GT(now_s() - t0, 0.25) << "it gave up before its limit";
    EXPECT_EQ(w.t->status, LIBUSB_TRANSFER_TIMED_OUT);
    EXPECT_EQ(w.t->actual_length, 5);

    Raw stuck(f.c.usb_dev, bytes("more"), 0), behind(f.c.usb_dev, bytes("and more"), 0);
    ASSERT_EQ(libusb_submit_transfer(stuck.t), 0);
    ASSERT_EQ(libusb_submit_transfer(behind.t), 0);
    EXPECT_FALSE(stuck.wait(f.c.usb_ctx, 300));
    EXPECT_EQ(libusb_cancel_transfer(stuck.t), 0);
    EXPECT_EQ(libusb_cancel_transfer(behind.t), 0);
    EXPECT_EQ(libusb_cancel_transfer(behind.t), LIBUSB_ERROR_NOT_FOUND);
    ASSERT_TRUE(stuck.wait(f.c.usb_ctx, 1000));
    ASSERT_TRUE(behind.wait(f.c.usb_ctx, 1000));
    EXPECT_EQ(stuck.t->status, LIBUSB_TRANSFER_CANCELLED);
    EXPECT_EQ(behind.t->status, LIBUSB_TRANSFER_CANCELLED);
    EXPECT_EQ(stuck.t->actual_length + behind.t->actual_length, 0);
    EXPECT_EQ(far.read(100, 500), Bytes(data.begin(), data.begin() + 5));
}

// Unplugged: every transfer in flight comes back with LIBUSB_TRANSFER_NO_DEVICE, the handle's
// descriptor hangs up and leaves the list (the removed notifier says so), as the Linux backend
// drops a usbfs file that reports POLLERR; a handle closed with transfers pending is logged.
TEST_F(Adapter1, UnplugEndsTheTransfersAndTheDescriptor)
{
    setenv("VFTDI_UNPLUG_AFTER_MS", "400", 1);
    {
        Line far = Line::listen(line);
        Ftdi f;
        ASSERT_TRUE(open_linked(f, far, 9600));
        static int removed;
        removed = -1;
        libusb_set_pollfd_notifiers(
            f.c.usb_ctx, nullptr, [](int fd, void *) { removed = fd; }, nullptr);
        const libusb_pollfd **fds = libusb_get_pollfds(f.c.usb_ctx);
        int fd = fds[0]->fd;
        libusb_free_pollfds(fds);
        Raw a(f.c.usb_dev, 0x81, 512, 0), b(f.c.usb_dev, 0x81, 512, 0);
        Raw w(f.c.usb_dev, pattern(4096), 0); // 4.3 s of the line
        for (Raw *r : {&a, &b, &w})
            ASSERT_EQ(libusb_submit_transfer(r->t), 0);
        for (int i = 0; i < 200 && !w.done; i++) { // the reads come back every 16 ms till then
            for (Raw *r : {&a, &b})
                if (r->done && r->t->status == LIBUSB_TRANSFER_COMPLETED) {
                    r->done = false;
                    ASSERT_EQ(libusb_submit_transfer(r->t), 0);
                }
            w.wait(f.c.usb_ctx, 20);
        }
        ASSERT_TRUE(a.wait(f.c.usb_ctx, 1000) && b.wait(f.c.usb_ctx, 1000));
        EXPECT_EQ(w.t->status, LIBUSB_TRANSFER_NO_DEVICE);
        // The reads take turns on the chip: the one in flight comes back so; the other may have
        // come back at its latency timer just before, with no turn of the loop to submit it.
        int ended = 0;
        for (Raw *r : {&a, &b})
            if (r->t->status != LIBUSB_TRANSFER_COMPLETED) {
                EXPECT_EQ(r->t->status, LIBUSB_TRANSFER_NO_DEVICE);
                ended++;
            }
        EXPECT_GE(ended, 1);
        EXPECT_GT(w.t->actual_length, 0);
        EXPECT_LT(w.t->actual_length, 4096);
        EXPECT_EQ(removed, fd);
        fds = libusb_get_pollfds(f.c.usb_ctx);
        EXPECT_EQ(fds[0], nullptr);
        libusb_free_pollfds(fds);
        pollfd p{fd, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 0), 1);
        EXPECT_TRUE(p.revents & POLLHUP);
        EXPECT_EQ(libusb_submit_transfer(a.t), LIBUSB_ERROR_NO_DEVICE);
        libusb_set_pollfd_notifiers(f.c.usb_ctx, nullptr, nullptr, nullptr);
    }
    unsetenv("VFTDI_UNPLUG_AFTER_MS");
    Line far = Line::listen(line + "2");
    setenv("VFTDI_SOCKET", (line + "2").c_str(), 1);
    Ftdi f;
    ASSERT_TRUE(open_linked(f, far, 115200));
    Raw pending(f.c.usb_dev, 0x81, 512, 0);
    ASSERT_EQ(libusb_submit_transfer(pending.t), 0);
    ftdi_usb_close(&f.c);
    EXPECT_TRUE(logged("dev1 closed with 1 transfers pending")) << log_text();
}

TEST_F(Adapter1, SubmitOnAnUnpluggedDeviceFails)
{
    setenv("VFTDI_UNPLUG_AFTER_BYTES", "0", 1);
    Ftdi f;
    ASSERT_EQ(f.open(), 0) << f.error();
    EXPECT_EQ(f.write(bytes("x")), -1);
    libusb_transfer *t = libusb_alloc_transfer(0);
    unsigned char b = 0;
    libusb_fill_bulk_transfer(t, f.c.usb_dev, 0x02, &b, 1, nullptr, nullptr, 1000);
    EXPECT_EQ(libusb_submit_transfer(t), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(libusb_cancel_transfer(t), LIBUSB_ERROR_NOT_FOUND);
    libusb_free_transfer(t);
}

} // namespace
