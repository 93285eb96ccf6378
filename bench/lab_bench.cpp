// Figures of the emulated lab board (QEMU's MIPS Malta); prints them, asserts nothing: the
// host CPU that an idle board costs (the receiver waiting for a request, the console
// waiting for a key) and what its nap costs a key: the echo of a key typed after a pause
// against one typed while the board is awake.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "harness.h"
#include "lab.h"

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

static std::string probe()
{
    std::unique_ptr<FILE, int (*)(FILE *)> f(popen("bash " LAB_LAUNCHER " --probe", "r"), pclose);
    char b[512] = {};
    if (!f || !fgets(b, sizeof b, f.get()))
        return "none";
    return b;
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

int main()
{
    if (probe().rfind("none", 0) == 0) {
        printf("lab board: skipped, no qemu-system-mipsel on this machine\n");
        return 0;
    }
    Scratch s;
    Child qemu({"/bin/bash", LAB_LAUNCHER, LAB_ENV, s.line(), s.path("qmp"), "--no-sensor"}, s.dir);
    if (!appears(s.line(), 10000)) {
        printf("lab board: QEMU did not start: %s\n", qemu.err().c_str());
        return 1;
    }
    sleep_ms(500); // past the boot
    printf("idle lab board, receiver waiting for a request: %.1f %% of one core "
           "(a board that only polls: about 100 %%)\n",
           idle_share(qemu.pid, 3) * 100);

    char addr[16];
    snprintf(addr, sizeof addr, "0x%08x", LAB_APP_ADDR);
    Options o;
    o.env = {LAB_ADAPTER_ENV};
    Result r = run_loader(s, {LOADER_BIN, "libftdi", LAB_APP, addr, "0x43", "-b", "921600"}, o);
    Line l = Line::connect(s.line());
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
           idle_share(qemu.pid, 3) * 100);

    std::vector<double> awake = echo_ms(l, 40, 0), idle = echo_ms(l, 40, 50);
    if (awake.empty() || idle.empty()) {
        printf("lab board: the console did not echo\n");
        return 1;
    }
    double a = awake[awake.size() / 2], i = idle[idle.size() / 2];
    printf("echo of a key: %.2f ms median after 50 ms idle (worst %.2f), %.2f ms while awake "
           "(worst %.2f): %.1fx\n",
           i, idle.back(), a, awake.back(), a > 0 ? i / a : 0.0);
    return 0;
}
