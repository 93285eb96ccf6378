// Figures of the upload path on the virtual adapter; prints them, asserts nothing.
#include <signal.h>

#include <cstdio>
#include <thread>

#include "harness.h"

static const std::string L = LOADER_BIN;

// Upload efficiency: the line time of the image over the time the board takes to receive it
// (the loader accepts the answer just before its first byte goes out); and the handshake
// latency: from the board's answer to the first image byte at the board.
static void upload(int baud, size_t size)
{
    Scratch s;
    Line b = Line::listen(s.line());
    double answered = 0, first = 0, last = 0;
    size_t got = 0;
    std::thread t([&] {
        if (!b.accept(10000) || b.read(16, 10000).size() != 16)
            return;
        answered = now_s();
        b.write(std::string("ACK\0", 4));
        got = b.read(1, 10000).size();
        first = b.first_at;
        got += b.read(size - 1, 10000).size();
        last = now_s();
    });
    Result r = run_loader(s, {L, "libftdi", s.image("a.bin", size), "0", "0", "-b", std::to_string(baud)});
    t.join();
    if (got != size || r.status != 0) {
        printf("upload %7d baud: FAILED (%zu of %zu bytes, status %d)\n", baud, got, size, r.status);
        return;
    }
    double ideal = (size - 1) * 10.0 / baud;
    printf("upload %7d baud, %zu KiB: efficiency %.3f (goal >= 0.98), handshake latency %.1f ms "
           "(goal <= 26 ms)\n",
           baud, size / 1024, ideal / (last - first), (first - answered) * 1e3);
}

// Peak resident memory of a run that holds a 64 MiB image (refused answer: the image is read,
// the link is open, nothing is sent).
static void memory()
{
    const size_t size = 64u << 20;
    Scratch s;
    Line b = Line::listen(s.line());
    std::thread t([&] {
        if (b.accept(10000) && b.read(16, 10000).size() == 16)
            b.write(std::string("NAK\0", 4));
        b.read(1, 10000);
    });
    Result r = run_loader(s, {L, "libftdi", s.image("big.bin", size), "0", "0"});
    t.join();
    double over = r.maxrss_kb / 1024.0 - size / 1048576.0;
    printf("memory, 64 MiB image: peak resident %.1f MiB, %.1f MiB over the image (goal <= 4)\n",
           r.maxrss_kb / 1024.0, over);
}

int main()
{
    upload(115200, 256 << 10);
    upload(921600, 256 << 10);
    upload(3000000, 256 << 10);
    memory();
}
