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
        out = vm_run(vm, c, {s.line()}).out;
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

// Plays a board that echoes every byte but CTRL+D, after the download when the loader runs.
struct Echoing {
    Line &b;
    std::atomic<bool> stop{false};
    std::thread t;
    Echoing(Line &line, bool handshake) : b(line)
    {
        t = std::thread([this, handshake] {
            if (!b.accept(30000))
                return;
            if (handshake) {
                if (b.read(16, 10000).size() != 16)
                    return;
                b.write(ack);
                if (b.read(16, 10000).size() != 16)
                    return;
            }
            while (!stop) {
                Bytes c = b.read_some(50);
                if (c.empty() && b.eof)
                    return;
                if (!c.empty() && c != bytes("\x04"))
                    b.write(c);
            }
        });
    }
    ~Echoing()
    {
        stop = true;
        t.join();
    }
};

// picocom over the kernel's driver (ftdi_sio's /dev/ttyUSB0) in the guest, the peer of the
// loader's terminal mode, with these steps after its terminal is raw; C-a C-x ends it.
GuestCase picocom(int baud, std::vector<std::string> steps)
{
    GuestCase c;
    c.program = "/bin/picocom";
    c.args = {"-q", "-l", "-b", std::to_string(baud), "/dev/ttyUSB0"};
    c.pty = "opost";
    c.stdio = true;
    c.steps = {"raw"};
    c.steps.insert(c.steps.end(), steps.begin(), steps.end());
    c.steps.push_back("type \x01\x18");
    return c;
}

// One run of a session (the loader on rig, or picocom in vm) with a board that echoes.
RigRun echoing(Rig *rig, Vm *vm, int baud, const std::vector<std::string> &steps)
{
    Scratch s;
    Line b = Line::listen(s.line());
    Echoing board(b, rig != nullptr);
    if (rig) {
        std::vector<std::string> with_end = steps;
        with_end.push_back("type \x04");
        return rig->run(terminal(baud, with_end), s);
    }
    return vm_run(vm, picocom(baud, steps), {s.line()});
}

std::string median_worst(std::vector<double> ms, size_t n)
{
    if (ms.size() != n || ms.empty())
        return "FAILED";
    std::sort(ms.begin(), ms.end());
    char t[96];
    snprintf(t, sizeof t, "median %.1f ms, 90 %% within %.1f ms, worst %.1f ms (%zu)",
             ms[ms.size() / 2], ms[ms.size() * 9 / 10], ms.back(), ms.size());
    return t;
}

// The round trips of a typed byte that the board echoes, 40 each run.
std::vector<double> echoes(Rig *rig, Vm *vm, int baud)
{
    std::vector<double> ms = echoing(rig, vm, baud, {"sleep 300", "echo 40"}).echo_ms;
    if (ms.size() != 40)
        ms.clear();
    return ms;
}

// The share of a core an idle session takes in the guest, for 3 s.
std::string idle(Rig *rig, Vm *vm)
{
    double cpu = echoing(rig, vm, 115200, {"sleep 300", "cpu 3000"}).cpu;
    if (cpu < 0)
        return "FAILED";
    char t[32];
    snprintf(t, sizeof t, "%.2f %%", cpu * 100);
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
    // The guest's figures move with this machine's load: the loader and its peer take turns,
    // five runs each.
    bool peer = ("\n" + slurp(VM_IMAGE_DIR "/programs")).find("\npicocom\n") != std::string::npos;
    for (int baud : {115200, 921600}) {
        printf("round trip of a typed byte echoed at %d (load %.1f):\n", baud, load_average());
        std::vector<double> on_host = echoes(&host, nullptr, baud), in_guest, of_peer;
        for (int round = 0; round < 5; round++) {
            std::vector<double> a = echoes(&guest, nullptr, baud), b;
            in_guest.insert(in_guest.end(), a.begin(), a.end());
            if (peer) {
                b = echoes(nullptr, vm, baud);
                of_peer.insert(of_peer.end(), b.begin(), b.end());
            }
        }
        printf("  %-28s %s\n", "loader, vftdi", median_worst(on_host, 40).c_str());
        printf("  %-28s %s\n", "loader, guest", median_worst(in_guest, 200).c_str());
        printf("  %-28s %s\n", "picocom, ftdi_sio, guest",
               peer ? median_worst(of_peer, 200).c_str() : "no picocom in the guest");
    }
    printf("idle terminal session in the guest, share of a core (under TCG; load %.1f):\n",
           load_average());
    printf("  %-56s %s\n", "loader", idle(&guest, nullptr).c_str());
    printf("  %-56s %s\n", "picocom over ftdi_sio (the peer)",
           peer ? idle(nullptr, vm).c_str() : "no picocom in the guest");
    for (int baud : {9600, 38400, 115200})
        printf("burst of 6000 bytes at %-7d in terminal mode (share shown) %7.2f %8.2f\n", baud,
               burst(host, baud, 6000), burst(guest, baud, 6000));
    return 0;
}
