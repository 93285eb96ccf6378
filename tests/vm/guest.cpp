// vm-guest: the case runner inside the throw-away guest. It reads cases from the host on a
// virtio-serial port, plugs FT232R gadgets in for each, runs the real loader against them
// (with a pseudo-terminal when the case asks), and answers with one result line:
//
//   host:  case ID | image NAME SIZE | file NAME HEX | gadget HEXARG | adapters N
//          | choose HEX | pty plain|opost|unusual | stdio | step STEP | arg HEX | run | quit
//   guest: ready | mark ID raw (the loader's terminal is in raw mode) | result ID status=N
//   termsig=N ms=N tty_before=B,B.. tty_after=B,B.. raw_ok=B
//          restored=B out=HEX err=HEX screen=HEX pty=HEX echo=MS,MS,... cpu=SHARE
//          | result ID fault=HEX
//
// adapters: the gadgets plugged in (default 1), gadget k on a bus of its own (dummy_udc.k-1)
// with the line port given for it and the serial number rig_serial(k). choose: the loader's
// VORNAL_ADAPTER, with rig.h's @SERIALk, @DEVICEk and @PORTk. tty_before and tty_after: per gadget,
// whether ftdi_sio held it. stdio: the case's terminal is the program's standard input, output and
// error and its controlling terminal (a terminal program such as picocom).
//
// HEX is the bytes as hex digits ("-" for none); STEP is a step of tests/loader/steps.h as
// step_line() writes it; in args @PTY and @DIR stand for the terminal's path and the case's
// folder. A line the runner does not know, or a step it cannot read, makes the case's result
// a fault, and the case does not run.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common.h"
#include "rig.h"
#include "steps.h"

namespace
{

constexpr int kGadgets = 2;
std::string ctl_path, line_paths[kGadgets], udc_files[kGadgets], ffs_dirs[kGadgets];
FILE *ctl_in, *ctl_out;

bool exists(const std::string &p)
{
    return access(p.c_str(), F_OK) == 0;
}

bool wait_for(const std::function<bool()> &f, int ms)
{
    for (int i = 0; i < ms / 5; i++) {
        if (f())
            return true;
        usleep(5000);
    }
    return f();
}

std::string slurp_line(const std::string &path)
{
    std::string s;
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return s;
    for (int c; (c = fgetc(f)) != EOF && c != '\n';)
        s += (char)c;
    fclose(f);
    return s;
}

// Gadget k's port path: the root hub's port 1 of dummy_hcd k's bus ("2-1").
std::string gadget_port(int k)
{
    std::error_code e;
    std::string hcd = "/sys/devices/platform/dummy_hcd." + std::to_string(k - 1);
    for (const auto &d : std::filesystem::directory_iterator(hcd, e)) {
        std::string n = d.path().filename().string();
        if (n.rfind("usb", 0) == 0)
            return n.substr(3) + "-1";
    }
    return "?-1";
}

bool device_present(int k)
{
    return exists("/sys/bus/usb/devices/" + gadget_port(k) + "/idVendor");
}

// ftdi_sio holds gadget k: its interface has a ttyUSBn.
bool kernel_tty(int k)
{
    std::error_code e;
    std::string intf = "/sys/bus/usb/devices/" + gadget_port(k) + ":1.0";
    for (const auto &d : std::filesystem::directory_iterator(intf, e))
        if (d.path().filename().string().rfind("ttyUSB", 0) == 0)
            return true;
    return false;
}

RigAdapter gadget_adapter(int k)
{
    std::string port = gadget_port(k), dir = "/sys/bus/usb/devices/" + port + "/";
    return {rig_serial(k), "d:" + slurp_line(dir + "busnum") + "/" + slurp_line(dir + "devnum"),
            port};
}

std::string drain_fd(int fd)
{
    std::string s;
    char b[4096];
    ssize_t n;
    while ((n = read(fd, b, sizeof b)) > 0)
        s.append(b, (size_t)n);
    return s;
}

struct Case {
    std::string id, dir;
    std::vector<std::string> args, gadget_args;
    int adapters = 1;
    bool stdio = false;
    bool chosen = false;
    std::string choose;
    std::string pty; // its mode; "" none
    std::vector<Step> steps;
    std::string fault; // a line of it that the runner could not take
};

int generation = 0;

// Plugs gadget k in: its pid, with *out the pipe of its "ready".
pid_t gadget_start(const Case &c, int k, int *out)
{
    int p[2];
    if (pipe(p))
        return -1;
    char gen[16];
    snprintf(gen, sizeof gen, "%d", ++generation & 0xff);
    std::vector<std::string> a = {"/bin/ft232r-gadget",
                                  "--udc-file",
                                  udc_files[k - 1],
                                  "--ffs",
                                  ffs_dirs[k - 1],
                                  "--udc",
                                  "dummy_udc." + std::to_string(k - 1),
                                  "--line",
                                  line_paths[k - 1],
                                  "--gen",
                                  gen,
                                  "--serial",
                                  rig_serial(k)};
    a.insert(a.end(), c.gadget_args.begin(), c.gadget_args.end());
    pid_t pid = fork_child();
    if (pid == 0) {
        dup2(p[1], 1);
        close(p[0]), close(p[1]);
        std::vector<char *> v;
        for (auto &s : a)
            v.push_back((char *)s.c_str());
        v.push_back(nullptr);
        execv(v[0], v.data());
        _exit(127);
    }
    close(p[1]);
    *out = p[0];
    return pid;
}

void run_case(const Case &c)
{
    pid_t gadgets[kGadgets];
    int gout[kGadgets];
    for (int k = 1; k <= c.adapters; k++)
        gadgets[k - 1] = gadget_start(c, k, &gout[k - 1]);
    for (int k = 1; k <= c.adapters; k++) {
        pollfd pf{gout[k - 1], POLLIN, 0};
        char buf[16] = "";
        if (gadgets[k - 1] < 0 || poll(&pf, 1, 20000) <= 0 ||
            read(gout[k - 1], buf, sizeof buf - 1) <= 0)
            fprintf(stderr, "vm-guest: gadget %d did not come up\n", k);
        // ftdi_sio binds it before any program can use it, as on a user's machine.
        wait_for([k] { return kernel_tty(k); }, 5000);
    }
    std::string tty_before;
    for (int k = 1; k <= c.adapters; k++)
        tty_before += (k > 1 ? "," : "") + std::to_string(kernel_tty(k));
    if (tty_before.empty())
        tty_before = "-";

    std::unique_ptr<StepTerminal> term;
    if (!c.pty.empty())
        term = std::make_unique<StepTerminal>(c.pty);
    std::vector<std::string> args = rig_args(c.args, c.dir, term ? term->path() : "");
    int po[2], pe[2];
    if (pipe(po) || pipe(pe))
        return;
    double t0 = now_s();
    pid_t pid = fork_child();
    if (pid == 0) {
        dup2(po[1], 1);
        dup2(pe[1], 2);
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        if (c.stdio && term) {
            setsid();
            ioctl(term->slave(), TIOCSCTTY, 0);
            for (int fd = 0; fd < 3; fd++)
                dup2(term->slave(), fd);
        }
        close_range(3, ~0u, 0);
        std::vector<char *> v;
        for (auto &s : args)
            v.push_back((char *)s.c_str());
        v.push_back(nullptr);
        std::string choice = "VORNAL_ADAPTER=" + rig_choice(c.choose, gadget_adapter);
        char *env[] = {(char *)"PATH=/bin", (char *)"LC_ALL=C",
                       c.chosen ? (char *)choice.c_str() : nullptr, nullptr};
        if (chdir(c.dir.c_str()) != 0)
            _exit(127);
        execve(v[0], v.data(), env);
        _exit(127);
    }
    close(po[1]);
    close(pe[1]);
    std::string out, err;
    std::thread t1([&] { out = drain_fd(po[0]); }), t2([&] { err = drain_fd(pe[0]); });
    std::vector<double> echo;
    double cpu = -1;
    std::string fault = run_steps(
        c.steps, pid, term.get(),
        [&] {
            fprintf(ctl_out, "mark %s raw\n", c.id.c_str());
            fflush(ctl_out);
        },
        &echo, &cpu);
    if (!fault.empty())
        fprintf(stderr, "vm-guest: %s\n", fault.c_str());
    int st = 0;
    waitpid(pid, &st, 0);
    int ms = (int)((now_s() - t0) * 1000);
    t1.join();
    t2.join();
    if (term)
        term->finish();
    // Whether the kernel's driver has each adapter again once the loader is gone.
    usleep(300000);
    std::string tty_after;
    for (int k = 1; k <= c.adapters; k++)
        tty_after += (k > 1 ? "," : "") + std::to_string(kernel_tty(k));
    if (tty_after.empty())
        tty_after = "-";
    for (int k = 1; k <= c.adapters; k++) {
        if (gadgets[k - 1] < 0)
            continue;
        kill(gadgets[k - 1], SIGTERM);
        waitpid(gadgets[k - 1], nullptr, 0);
        close(gout[k - 1]);
        wait_for([k] { return !device_present(k); }, 5000);
    }
    std::string echo_ms;
    for (double e : echo) {
        char m[32];
        snprintf(m, sizeof m, "%s%.1f", echo_ms.empty() ? "" : ",", e);
        echo_ms += m;
    }
    fprintf(ctl_out,
            "result %s status=%d termsig=%d ms=%d tty_before=%s tty_after=%s raw_ok=%d "
            "restored=%d out=%s err=%s screen=%s pty=%s echo=%s cpu=%.5f fault=%s\n",
            c.id.c_str(), WIFEXITED(st) ? WEXITSTATUS(st) : -1, WIFSIGNALED(st) ? WTERMSIG(st) : 0,
            ms, tty_before.c_str(), tty_after.c_str(), term && term->raw_ok(),
            term && term->restored(), hex_word(out).c_str(), hex_word(err).c_str(),
            hex_word(term ? term->screen() : "").c_str(),
            hex_word(term ? term->path() : "").c_str(), echo_ms.empty() ? "-" : echo_ms.c_str(),
            cpu, hex_word(fault).c_str());
    fflush(ctl_out);
}

} // namespace

int main(int argc, char **argv)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--ctl")
            ctl_path = argv[i + 1];
        else if (a == "--line")
            line_paths[0] = argv[i + 1];
        else if (a == "--line2")
            line_paths[1] = argv[i + 1];
        else if (a == "--udc-file")
            udc_files[0] = argv[i + 1];
        else if (a == "--udc-file2")
            udc_files[1] = argv[i + 1];
        else if (a == "--ffs")
            ffs_dirs[0] = argv[i + 1];
        else if (a == "--ffs2")
            ffs_dirs[1] = argv[i + 1];
    }
    int fd = open(ctl_path.c_str(), O_RDWR);
    if (fd < 0) {
        perror(ctl_path.c_str());
        return 1;
    }
    ctl_in = fdopen(fd, "r");
    ctl_out = fdopen(dup(fd), "w");
    signal(SIGPIPE, SIG_IGN);
    fprintf(ctl_out, "ready\n");
    fflush(ctl_out);
    Case c;
    char *lp = nullptr;
    size_t cap = 0;
    while (getline(&lp, &cap, ctl_in) > 0) {
        std::istringstream in(lp);
        std::string cmd;
        in >> cmd;
        if (cmd == "case") {
            c = Case();
            in >> c.id;
            c.dir = "/tmp/case-" + c.id;
            mkdir(c.dir.c_str(), 0755);
        } else if (cmd == "image") {
            std::string name;
            size_t n;
            in >> name >> n;
            Bytes b = pattern(n);
            FILE *f = fopen((c.dir + "/" + name).c_str(), "wb");
            fwrite(b.data(), 1, b.size(), f);
            fclose(f);
        } else if (cmd == "file") {
            std::string name, h;
            in >> name >> h;
            std::string b = unhex_word(h);
            FILE *f = fopen((c.dir + "/" + name).c_str(), "wb");
            fwrite(b.data(), 1, b.size(), f);
            fclose(f);
        } else if (cmd == "gadget") {
            std::string h;
            in >> h;
            c.gadget_args.push_back(unhex_word(h));
        } else if (cmd == "adapters") {
            in >> c.adapters;
            if (c.adapters < 0 || c.adapters > kGadgets)
                c.fault = "the guest has " + std::to_string(kGadgets) + " gadgets";
        } else if (cmd == "choose") {
            std::string h;
            in >> h;
            c.chosen = true;
            c.choose = unhex_word(h);
        } else if (cmd == "stdio") {
            c.stdio = true;
        } else if (cmd == "pty") {
            in >> c.pty;
            if (c.pty != "plain" && c.pty != "opost" && c.pty != "unusual")
                c.fault = "unknown terminal mode '" + c.pty + "'";
        } else if (cmd == "step") {
            std::string text;
            std::getline(in >> std::ws, text);
            Step s;
            std::string why;
            if (read_step_line(text, &s, &why))
                c.steps.push_back(s);
            else if (c.fault.empty())
                c.fault = why;
        } else if (cmd == "arg") {
            std::string h;
            in >> h;
            c.args.push_back(unhex_word(h));
        } else if (cmd == "run") {
            if (c.fault.empty()) {
                run_case(c);
            } else {
                fprintf(ctl_out, "result %s fault=%s\n", c.id.c_str(), hex_word(c.fault).c_str());
                fflush(ctl_out);
            }
            std::error_code e;
            std::filesystem::remove_all(c.dir, e);
        } else if (cmd == "quit") {
            break;
        } else if (!cmd.empty() && c.fault.empty()) {
            c.fault = "unknown line '" + cmd + "'";
        }
    }
    return 0;
}
