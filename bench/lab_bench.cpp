// Figures of the emulated lab board (QEMU's MIPS Malta); prints them with their goals and
// asserts nothing: the host CPU that an idle board costs (the receiver waiting for a request,
// the console waiting for a key), what its nap costs a key, how fast a line the reference
// receiver and a deliberately slow one keep up with on the lab's CPU, and how the lab's clock
// keeps up with the host's during a large upload.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "lab_fixture.h"
#include "receiver_model.h"

// CPU seconds of a whole process, every thread of QEMU's included.
static double cpu_of(pid_t pid)
{
    return cpu_seconds("/proc/" + std::to_string(pid) + "/stat");
}

static double idle_share(pid_t pid, int seconds)
{
    double c0 = cpu_of(pid), t0 = now_s();
    sleep(seconds);
    return (cpu_of(pid) - c0) / (now_s() - t0);
}

// Milliseconds from a key to its echo: after a pause of pause_ms each. DEL rubs the key out
// again, so that the console's line never fills.
static std::vector<double> echo_ms(Line &l, int keys, int pause_ms)
{
    std::vector<double> ms;
    for (int i = 0; i < keys; i++) {
        sleep_ms(pause_ms);
        double t0 = now_s();
        l.write(std::string("x"));
        if (l.read(1, 2000).size() != 1)
            break;
        ms.push_back((l.first_at - t0) * 1000);
        l.write(std::string("\x7f"));
        l.read(3, 2000);
    }
    std::sort(ms.begin(), ms.end());
    return ms;
}

// Whether the receiver takes 16 KiB sent right behind its request, back to back, at baud.
static bool keeps_up(const char *receiver, int baud)
{
    Board b(malta, baud, false, receiver);
    if (!b.up())
        return false;
    Line l = Line::connect(b.s.line());
    Bytes img = pattern(16384, 3);
    l.write(frame(0x80100000, (uint32_t)img.size(), 0x43));
    if (l.read(4, 5000).size() != 4)
        return false;
    l.write(img);
    std::string want = starting_line(img, 0x80100000);
    Bytes got = l.read(want.size(), 10000);
    return std::string(got.begin(), got.end()) == want;
}

// The fastest rate (to 1 %) between lo (kept up) and hi (not), by bisection.
static int fastest(const char *receiver, int lo, int hi)
{
    if (!keeps_up(receiver, lo))
        return 0;
    if (keeps_up(receiver, hi))
        return hi;
    while (hi - lo > lo / 100) {
        int mid = lo + (hi - lo) / 2;
        (keeps_up(receiver, mid) ? lo : hi) = mid;
    }
    return lo;
}

int main()
{
    const Probe &p = probe(malta);
    if (!p.qemu) {
        printf("lab board: skipped, no qemu-system-mipsel on this machine\n");
        return 0;
    }
    {
        Board b(malta, 921600, false);
        if (!b.up()) {
            printf("lab board: QEMU did not start: %s\n", b.qemu_err().c_str());
            return 1;
        }
        printf("idle lab board, receiver waiting for a request: %.1f %% of one core "
               "(a board that only polls: about 100 %%; goal: under 10 %%)\n",
               idle_share(b.qemu->pid, 3) * 100);

        Options o;
        o.env = lab_env;
        Result r = run_loader(b.s, upload_args(malta.app, malta.app_addr, 921600), o);
        Line l = Line::connect(b.s.line());
        l.write(std::string("\r"));
        Bytes got = l.read(strlen("\r\n" LAB_PROMPT), 5000);
        if (r.status != 0 || !l.connected() || got.empty()) {
            printf("lab board: the application did not start (loader status %d, %zu bytes of "
                   "its prompt): %s\n",
                   r.status, got.size(), r.out.c_str());
            return 1;
        }
        sleep_ms(500);
        printf("idle lab board, console waiting for a key: %.1f %% of one core\n",
               idle_share(b.qemu->pid, 3) * 100);

        std::vector<double> awake = echo_ms(l, 40, 0), idle = echo_ms(l, 40, 50);
        if (awake.empty() || idle.empty()) {
            printf("lab board: the console did not echo\n");
            return 1;
        }
        double a = awake[awake.size() / 2], i = idle[idle.size() / 2];
        printf("echo of a key: %.2f ms median after 50 ms idle (worst %.2f), %.2f ms while "
               "awake (worst %.2f) (goal: under 1 ms, the nap ends on the key)\n",
               i, idle.back(), a, awake.back());
    }
    if (!p.paced) {
        printf("lab board: the rest skipped, this QEMU hands the board a byte only when its "
               "UART has room (scripts/qemu-tmp105.sh builds one whose UART is a real line)\n");
        return 0;
    }
    {
        // 512 KiB from the loader: the lab's clock against the host's, from the loader's start
        // to the receiver's line on the console.
        Board b(malta, 921600, false);
        if (!b.up())
            return 1;
        Bytes img = pattern(512 * 1024, 5);
        std::string path = b.s.path("img.bin");
        FILE *f = fopen(path.c_str(), "wb");
        fwrite(img.data(), 1, img.size(), f);
        fclose(f);
        Console con;
        Options o;
        o.env = lab_env;
        double t0 = now_s(), t = 0;
        std::string want = starting_line(img, 0x80100000);
        o.during = [&](pid_t) {
            std::string got =
                con.until(want, 30000, [&] { return (long)b.stored(img, 0x80100000); });
            t = now_s() - t0;
            if (got != want)
                printf("lab board: the receiver's line did not come: %s\n", got.c_str());
            con.pty.type("\x04");
        };
        run_loader(b.s, upload_args(path, 0x80100000, 921600, con.pty.path), o);
        double line = img.size() * 10.0 / 921600;
        // After the last byte the receiver runs POSIX cksum's CRC over the image before its
        // line: about 10 instructions a byte, 0.7 s of the lab CPU's 7.8 million a second.
        printf("512 KiB at 921600 baud from the loader to the receiver's line: %.2f s for %.2f s "
               "of line time: %.2f (goal: 1.00 but for the receiver's cksum of the image on the "
               "lab's CPU, about 0.7 s)\n",
               t, line, line / t);
    }
    // Each probe boots the board and sends 16 KiB right behind the request.
    int ref = fastest(LAB_RECEIVER, 921600, 4000000);
    printf("fastest line the reference receiver keeps up with on the lab's CPU (7.8 million "
           "instructions a second): %d baud, %.1f instructions a byte (goal: 3000000, the "
           "FT232R's fastest)\n",
           ref, ref ? 1e10 / ref / 128 : 0.0);
    int slow = fastest(LAB_RECEIVER_SLOW, 115200, 921600);
    printf("the same for a receiver that spends %d us on each byte: %d baud (goal: under "
           "921600, where the lab's tests catch its overrun)\n",
           LAB_SLOW_US, slow);
    return 0;
}
