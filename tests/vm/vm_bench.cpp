// The stand-in's fidelity as numbers: the same runs on the virtual adapter (tools/vftdi, on
// this machine) and on the real Linux USB stack (the FT232R gadget in the guest, under TCG).
// Prints figures; asserts nothing.
#include <stdio.h>

#include <termios.h>
#include <unistd.h>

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

// Upload efficiency: the image's line time over the time from its first to its last byte.
double upload(Vm *vm, int baud, size_t size)
{
    Scratch s;
    std::string img = vm ? std::string(guest_dir) + "/a.bin" : s.image("a.bin", size);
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
    std::vector<std::string> args = {LOADER_BIN, "libftdi",           img, "0", "0",
                                     "-b",       std::to_string(baud)};
    if (vm) {
        GuestCase c;
        c.images = {{"a.bin", size}};
        c.args = args;
        vm_run(vm, c, s.line());
    } else {
        run_loader(s, args);
    }
    t.join();
    if (got != size || last <= first)
        return 0;
    return (size - 1) * 10 / actual_rate(baud) / (last - first);
}

// Who runs on the pty in the guest: the loader over libftdi, or the peer, picocom over the
// kernel's driver (ftdi_sio's /dev/ttyUSB0), which the guest image carries when this machine
// has it.
enum class Who { loader, picocom };
const char *const picocom_quit = "\x01\x18"; // C-a C-x

GuestCase on_pty(Who who, int baud, std::vector<std::string> steps)
{
    GuestCase c;
    c.pty = "opost";
    if (who == Who::picocom) {
        c.program = "/bin/picocom";
        c.args = {"picocom", "-q", "-l", "-b", std::to_string(baud), "/dev/ttyUSB0"};
        c.stdio = true;
        steps.push_back(std::string("type ") + picocom_quit);
    } else {
        c.images = {{"a.bin", 16}};
        c.args = {"loader",
                  "libftdi",
                  std::string(guest_dir) + "/a.bin",
                  "0",
                  "0",
                  "-b",
                  std::to_string(baud),
                  "-t",
                  "@PTY"};
        steps.push_back("type \x04");
    }
    c.steps = steps;
    return c;
}

// A burst from the board in the terminal mode: the share of it that reached the terminal.
double burst(Vm *vm, int baud, size_t n)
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
    size_t seen = 0;
    if (vm) {
        GuestCase c = on_pty(
            Who::loader, baud,
            {"raw", "screen " + std::to_string(n) + " " + std::to_string(n * 20000 / baud + 3000)});
        GuestResult r = vm_run(vm, c, s.line(), [&](const std::string &m) {
            if (m == "raw")
                raw.set_value();
        });
        seen = r.screen.size();
    } else {
        Pty pty;
        termios v;
        tcgetattr(pty.slave, &v);
        v.c_oflag &= ~OPOST;
        tcsetattr(pty.slave, TCSANOW, &v);
        Options o;
        o.during = [&](pid_t) {
            wait_raw(pty.slave, nullptr, 10000);
            raw.set_value();
            seen = pty.screen(n, 3000).size();
            pty.type("\x04");
        };
        run_loader(s,
                   {LOADER_BIN, "libftdi", s.image("a.bin", 16), "0", "0", "-b",
                    std::to_string(baud), "-t", pty.path},
                   o);
    }
    t.join();
    return (double)seen / n;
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
        c.args = {"ftdi-idle-read"};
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

// The round trips of a typed byte that the board echoes, 40 times.
std::vector<double> echoes(Vm *vm, int baud, Who who = Who::loader)
{
    Scratch s;
    Line b = Line::listen(s.line());
    std::vector<double> ms;
    const int n = 40;
    {
        Echoing board(b, who == Who::loader);
        if (vm) {
            ms = vm_run(vm, on_pty(who, baud, {"raw", "sleep 300", "echo " + std::to_string(n)}),
                        s.line())
                     .echo_ms;
        } else {
            Pty pty;
            Options o;
            o.during = [&](pid_t) {
                wait_raw(pty.slave, nullptr, 10000);
                usleep(100000);
                for (int i = 0; i < n; i++) {
                    double t0 = now_s();
                    pty.type("k");
                    if (pty.screen(1, 2000) != "k")
                        break;
                    ms.push_back((now_s() - t0) * 1e3);
                    usleep(10000 + rand() % 40000); // at random phases of the 16 ms cycle
                }
                pty.type("\x04");
            };
            run_loader(s,
                       {LOADER_BIN, "libftdi", s.image("a.bin", 16), "0", "0", "-b",
                        std::to_string(baud), "-t", pty.path},
                       o);
        }
    }
    if (ms.size() != (size_t)n)
        ms.clear();
    return ms;
}

// The share of a core that an idle terminal session takes in the guest, for 3 s.
std::string idle(Vm *vm, Who who)
{
    Scratch s;
    Line b = Line::listen(s.line());
    double cpu;
    {
        Echoing board(b, who == Who::loader);
        cpu = vm_run(vm, on_pty(who, 115200, {"raw", "sleep 300", "cpu 3000"}), s.line()).cpu;
    }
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
    printf("%-58s %8s %8s\n", "figure", "vftdi", "guest");
    for (int baud : {115200, 921600})
        printf("upload efficiency, 256 KiB at %-7d (of the line rate)     %8.2f %8.2f\n", baud,
               upload(nullptr, baud, 256 * 1024), upload(vm, baud, 256 * 1024));
    printf("%-58s %s\n%-58s %s\n", "idle read (ftdi_read_data, nothing coming), vftdi",
           idle_read(nullptr).c_str(), "idle read, guest", idle_read(vm).c_str());
    bool peer = ("\n" + slurp(VM_IMAGE_DIR "/programs")).find("\npicocom\n") != std::string::npos;
    // The guest's figures move with this machine's load: the loader and its peer take turns,
    // five runs each.
    for (int baud : {115200, 921600}) {
        printf("round trip of a typed byte echoed at %d (load %.1f):\n", baud, load_average());
        std::vector<double> host = echoes(nullptr, baud), guest, picocom;
        for (int round = 0; round < 5; round++) {
            std::vector<double> a = echoes(vm, baud), b;
            guest.insert(guest.end(), a.begin(), a.end());
            if (peer) {
                b = echoes(vm, baud, Who::picocom);
                picocom.insert(picocom.end(), b.begin(), b.end());
            }
        }
        printf("  %-28s %s\n", "loader, vftdi", median_worst(host, 40).c_str());
        printf("  %-28s %s\n", "loader, guest", median_worst(guest, 200).c_str());
        printf("  %-28s %s\n", "picocom, ftdi_sio, guest",
               peer ? median_worst(picocom, 200).c_str() : "no picocom in the guest");
    }
    printf("idle terminal session in the guest, share of a core (under TCG; load %.1f):\n",
           load_average());
    printf("  %-56s %s\n", "loader", idle(vm, Who::loader).c_str());
    printf("  %-56s %s\n", "picocom over ftdi_sio (the peer)",
           peer ? idle(vm, Who::picocom).c_str() : "no picocom in the guest");
    for (int baud : {9600, 38400, 115200})
        printf("burst of 6000 bytes at %-7d in terminal mode (share shown) %7.2f %8.2f\n", baud,
               burst(nullptr, baud, 6000), burst(vm, baud, 6000));
    return 0;
}
