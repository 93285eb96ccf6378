// The stand-in's fidelity as numbers: the same runs on the virtual adapter (tools/vftdi, on
// this machine) and on the real Linux USB stack (the FT232R gadget in the guest, under TCG).
// Prints figures; asserts nothing.
#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "harness.h"
#include "vm.h"

namespace
{

const Bytes ack = bytes(std::string("ACK\0", 4));

// The line rate the chip makes of a requested rate (3 MHz / n, n in eighths).
double actual_rate(int baud)
{
    int n8 = (int)(24000000.0 / baud + 0.5);
    return 24000000.0 / n8;
}

// A terminal case of 16-byte image at baud, with these steps after the raw mode.
RigCase terminal(int baud, std::vector<std::string> steps)
{
    RigCase c;
    c.images = {{"a.bin", 16}};
    c.args = {"libftdi", "@DIR/a.bin", "0", "0", "-b", std::to_string(baud), "-t", "@PTY"};
    c.pty = "opost";
    c.steps = {"raw"};
    c.steps.insert(c.steps.end(), steps.begin(), steps.end());
    return c;
}

// Upload efficiency: the image's line time over the time from its first to its last byte.
double upload(Rig &rig, int baud, size_t size)
{
    Scratch s;
    Line b = Line::listen(s.line());
    double first = 0, last = 0;
    size_t got = 0;
    std::thread t([&] {
        if (!b.accept(30000) || b.read(16, 10000).size() != 16)
            return;
        b.write(ack);
        got = b.read(size, 10000).size();
        first = b.first_at, last = b.last_at;
    });
    RigCase c;
    c.images = {{"a.bin", size}};
    c.args = {"libftdi", "@DIR/a.bin", "0", "0", "-b", std::to_string(baud)};
    rig.run(c, s);
    t.join();
    if (got != size || last <= first)
        return 0;
    return (size - 1) * 10 / actual_rate(baud) / (last - first);
}

// A burst from the board in the terminal mode: the share of it that reached the terminal.
double burst(Rig &rig, int baud, size_t n)
{
    Scratch s;
    Line b = Line::listen(s.line());
    Bytes p = pattern(n);
    std::promise<void> raw;
    std::thread t([&] {
        if (!b.accept(30000) || b.read(16, 10000).size() != 16)
            return;
        b.write(ack);
        if (b.read(16, 10000).size() != 16)
            return;
        if (raw.get_future().wait_for(std::chrono::seconds(30)) != std::future_status::ready)
            return;
        b.write(p);
        b.read(1 << 20, 5000);
    });
    RigCase c = terminal(
        baud, {"screen " + std::to_string(n) + " " + std::to_string(n * 20000 / baud + 3000),
               "type \x04"});
    RigRun r = rig.run(c, s, [&] { raw.set_value(); });
    t.join();
    return (double)r.screen.size() / n;
}

// One idle ftdi_read_data: "median M ms, worst W ms" of ftdi-idle-read.
std::string idle_read(Vm *vm)
{
    Scratch s;
    Line b = Line::listen(s.line());
    std::thread t([&] { // a board that stays silent until the line closes
        if (b.accept(30000))
            b.read(1, 8000);
    });
    std::string out;
    if (vm) {
        GuestCase c;
        c.program = "/bin/ftdi-idle-read";
        out = vm_run(vm, c, s.line()).out;
    } else {
        Options o;
        o.wrapper = {IDLE_READ_BIN};
        out = run_loader(s, {}, o).out;
    }
    t.join();
    const std::string head = "idle read: ";
    if (out.rfind(head, 0) != 0 || out.find("median") == std::string::npos)
        return "FAILED";
    return out.substr(head.size(), out.find('\n') - head.size());
}

// The round trip of a typed byte that the board echoes, at 115200, 40 times.
std::string echo(Rig &rig)
{
    Scratch s;
    Line b = Line::listen(s.line());
    std::atomic<bool> stop{false};
    std::thread board([&] {
        if (!b.accept(30000) || b.read(16, 10000).size() != 16)
            return;
        b.write(ack);
        if (b.read(16, 10000).size() != 16)
            return;
        while (!stop) {
            Bytes c = b.read_some(50);
            if (c.empty() && b.eof)
                return;
            if (!c.empty() && c != bytes("\x04"))
                b.write(c);
        }
    });
    const int n = 40;
    std::vector<double> ms =
        rig.run(terminal(115200, {"sleep 100", "echo " + std::to_string(n), "type \x04"}), s)
            .echo_ms;
    stop = true;
    board.join();
    if (ms.size() != (size_t)n)
        return "FAILED";
    std::sort(ms.begin(), ms.end());
    char t[64];
    snprintf(t, sizeof t, "median %.1f ms, worst %.1f ms", ms[ms.size() / 2], ms.back());
    return t;
}

} // namespace

int main()
{
    std::string why;
    bool fault = false;
    Vm *vm = vm_get(&why, &fault);
    if (!vm) {
        printf("the guest cannot run here: %s\n", why.c_str());
        return 0;
    }
    HostRig host;
    GuestRig guest(vm);
    printf("%-58s %8s %8s\n", "figure", "vftdi", "guest");
    for (int baud : {115200, 921600})
        printf("upload efficiency, 256 KiB at %-7d (of the line rate)     %8.2f %8.2f\n", baud,
               upload(host, baud, 256 * 1024), upload(guest, baud, 256 * 1024));
    printf("%-58s %s\n%-58s %s\n", "idle read (ftdi_read_data, nothing coming), vftdi",
           idle_read(nullptr).c_str(), "idle read, guest", idle_read(vm).c_str());
    printf("%-58s %s\n%-58s %s\n", "round trip of a typed byte echoed at 115200, vftdi",
           echo(host).c_str(), "round trip of a typed byte echoed at 115200, guest",
           echo(guest).c_str());
    for (int baud : {9600, 38400, 115200})
        printf("burst of 6000 bytes at %-7d in terminal mode (share shown) %7.2f %8.2f\n", baud,
               burst(host, baud, 6000), burst(guest, baud, 6000));
    return 0;
}
