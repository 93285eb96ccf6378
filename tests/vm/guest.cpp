// vm-guest: the case runner inside the throw-away guest. It reads cases from the host on a
// virtio-serial port, plugs the FT232R gadget in for each, runs the real loader against it
// (with a pseudo-terminal when the case asks), and answers with one result line:
//
//   host:  case ID | image NAME SIZE | file NAME HEX | gadget HEXARG | noadapter
//          | pty [opost|unusual] | stdio | step raw|type HEX|sleep MS|screen N MS|sigint|hangup
//          | echo N|cpu MS | arg HEX | run
//   guest: ready | mark ID raw (the loader's terminal is in raw mode) | result ID status=N
//   termsig=N ms=N tty_before=B tty_after=B raw_ok=B
//          restored=B out=HEX err=HEX screen=HEX pty=HEX echo=MS,MS,... cpu=SHARE
//
// stdio runs the program with the pty as its standard input, output and error and its
// controlling terminal (a terminal program such as picocom); cpu MS measures the share of a
// core its main thread takes for MS ms.
//
// HEX is the bytes as hex digits ("-" for none); in args @PTY and @DIR stand for the
// terminal's path and the case's folder.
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

#include <atomic>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common.h"

namespace
{

std::string ctl_path, line_path, udc_file;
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

// The gadget's device on the guest's bus (dummy_hcd's root hub is usb1).
bool device_present()
{
    return exists("/sys/bus/usb/devices/1-1/idVendor");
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

struct Step {
    std::string what, arg;
    int n = 0, ms = 0;
};

struct Case {
    std::string id, dir;
    std::vector<std::string> args, gadget_args;
    bool adapter = true, pty = false, stdio = false;
    std::string pty_mode;
    std::vector<Step> steps;
};

bool same(const termios &a, const termios &b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

int generation = 0;

void run_case(const Case &c)
{
    pid_t gadget = -1;
    int gout = -1;
    if (c.adapter) {
        int p[2];
        if (pipe(p))
            return;
        char gen[16];
        snprintf(gen, sizeof gen, "%d", ++generation & 0xff);
        std::vector<std::string> a = {
            "/bin/ft232r-gadget", "--udc-file", udc_file, "--line", line_path, "--gen", gen};
        a.insert(a.end(), c.gadget_args.begin(), c.gadget_args.end());
        gadget = fork();
        if (gadget == 0) {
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
        gout = p[0];
        pollfd pf{gout, POLLIN, 0};
        char buf[16] = "";
        if (poll(&pf, 1, 20000) <= 0 || read(gout, buf, sizeof buf - 1) <= 0)
            fprintf(stderr, "vm-guest: the gadget did not come up\n");
        // ftdi_sio binds it before any program can use it, as on a user's machine.
        wait_for([] { return exists("/dev/ttyUSB0"); }, 5000);
    }
    bool tty_before = exists("/dev/ttyUSB0");

    int master = -1, slave = -1;
    std::string pty_path;
    termios before{}, during{};
    if (c.pty) {
        char name[128];
        openpty(&master, &slave, name, nullptr, nullptr);
        pty_path = name;
        if (c.pty_mode == "unusual")
            unusual(slave);
        if (c.pty_mode == "opost") {
            termios v;
            tcgetattr(slave, &v);
            v.c_oflag &= ~OPOST;
            tcsetattr(slave, TCSANOW, &v);
        }
        tcgetattr(slave, &before);
    }

    std::vector<std::string> args;
    for (std::string a : c.args) {
        for (auto [k, v] :
             {std::pair<std::string, std::string>{"@PTY", pty_path}, {"@DIR", c.dir}}) {
            size_t at;
            while ((at = a.find(k)) != std::string::npos)
                a.replace(at, k.size(), v);
        }
        args.push_back(a);
    }
    int po[2], pe[2];
    if (pipe(po) || pipe(pe))
        return;
    double t0 = now_s();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(po[1], 1);
        dup2(pe[1], 2);
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        if (c.stdio && slave >= 0) {
            setsid();
            ioctl(slave, TIOCSCTTY, 0);
            for (int fd = 0; fd < 3; fd++)
                dup2(slave, fd);
        }
        close_range(3, ~0u, 0);
        std::vector<char *> v;
        for (auto &s : args)
            v.push_back((char *)s.c_str());
        v.push_back(nullptr);
        char *env[] = {(char *)"PATH=/bin", (char *)"LC_ALL=C", nullptr};
        chdir(c.dir.c_str());
        execve(v[0], v.data(), env);
        _exit(127);
    }
    close(po[1]);
    close(pe[1]);
    std::string out, err, screen;
    std::thread t1([&] { out = drain_fd(po[0]); }), t2([&] { err = drain_fd(pe[0]); });
    std::atomic<bool> done{false};
    std::mutex mu;
    std::thread reader;
    if (master >= 0)
        reader = std::thread([&] {
            while (!done) {
                pollfd p{master, POLLIN, 0};
                if (poll(&p, 1, 20) <= 0)
                    continue;
                char b[4096];
                ssize_t n = read(master, b, sizeof b);
                if (n <= 0)
                    break;
                std::lock_guard<std::mutex> l(mu);
                screen.append(b, (size_t)n);
            }
        });
    bool raw_seen = false;
    std::string echo, cpu = "-";
    for (const Step &s : c.steps) {
        if (s.what == "raw") {
            raw_seen = wait_raw(slave, &during, 10000);
            fprintf(ctl_out, "mark %s raw\n", c.id.c_str());
            fflush(ctl_out);
        } else if (s.what == "type") {
            if (write(master, s.arg.data(), s.arg.size()) < 0)
                perror("type");
        } else if (s.what == "sleep") {
            usleep(s.ms * 1000);
        } else if (s.what == "screen") {
            wait_for(
                [&] {
                    std::lock_guard<std::mutex> l(mu);
                    return screen.size() >= (size_t)s.n;
                },
                s.ms);
        } else if (s.what == "echo") {
            // A typed byte's way to the board and back to the terminal, one at a time.
            for (int i = 0; i < s.n; i++) {
                size_t had;
                {
                    std::lock_guard<std::mutex> l(mu);
                    had = screen.size();
                }
                double t = now_s();
                if (write(master, "k", 1) != 1)
                    break;
                bool back = false;
                while (!back && now_s() - t < 2) {
                    usleep(200); // fine steps: the figure is tens of ms
                    std::lock_guard<std::mutex> l(mu);
                    back = screen.size() > had;
                }
                if (!back)
                    break;
                char e[32];
                snprintf(e, sizeof e, "%s%.1f", echo.empty() ? "" : ",", (now_s() - t) * 1e3);
                echo += e;
                usleep(10000 + rand() % 40000); // at random phases of the chip's 16 ms cycle
            }
        } else if (s.what == "cpu") {
            double c0 = thread_cpu_seconds(pid, pid), t = now_s();
            usleep(s.ms * 1000);
            char v[32];
            snprintf(v, sizeof v, "%.5f", (thread_cpu_seconds(pid, pid) - c0) / (now_s() - t));
            cpu = v;
        } else if (s.what == "sigint") {
            kill(pid, SIGINT);
        } else if (s.what == "hangup") {
            done = true;
            reader.join();
            close(master);
            master = -1;
        }
    }
    int st = 0;
    waitpid(pid, &st, 0);
    int ms = (int)((now_s() - t0) * 1000);
    t1.join();
    t2.join();
    if (master >= 0) {
        usleep(100000);
        done = true;
        reader.join();
    }
    // Whether the kernel's driver has the adapter again once the loader is gone.
    usleep(300000);
    bool tty_after = exists("/dev/ttyUSB0");
    bool restored = false, raw_ok = false;
    if (slave >= 0) {
        termios after;
        tcgetattr(slave, &after);
        restored = same(after, before);
        termios want = before;
        want.c_lflag &= ~(ICANON | ECHO | ECHOE | ISIG);
        raw_ok = raw_seen && same(during, want);
        close(slave);
    }
    if (master >= 0)
        close(master);
    if (gadget > 0) {
        kill(gadget, SIGTERM);
        waitpid(gadget, nullptr, 0);
        close(gout);
        wait_for([] { return !device_present(); }, 5000);
    }
    fprintf(ctl_out,
            "result %s status=%d termsig=%d ms=%d tty_before=%d tty_after=%d raw_ok=%d "
            "restored=%d out=%s err=%s screen=%s pty=%s echo=%s cpu=%s\n",
            c.id.c_str(), WIFEXITED(st) ? WEXITSTATUS(st) : -1, WIFSIGNALED(st) ? WTERMSIG(st) : 0,
            ms, tty_before, tty_after, raw_ok, restored, hex_word(out).c_str(),
            hex_word(err).c_str(), hex_word(screen).c_str(), hex_word(pty_path).c_str(),
            echo.empty() ? "-" : echo.c_str(), cpu.c_str());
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
            line_path = argv[i + 1];
        else if (a == "--udc-file")
            udc_file = argv[i + 1];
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
        } else if (cmd == "noadapter") {
            c.adapter = false;
        } else if (cmd == "pty") {
            c.pty = true;
            in >> c.pty_mode;
        } else if (cmd == "stdio") {
            c.stdio = true;
        } else if (cmd == "step") {
            Step s;
            in >> s.what;
            if (s.what == "type") {
                std::string h;
                in >> h;
                s.arg = unhex_word(h);
            } else if (s.what == "sleep" || s.what == "cpu") {
                in >> s.ms;
            } else if (s.what == "screen") {
                in >> s.n >> s.ms;
            } else if (s.what == "echo") {
                in >> s.n;
            }
            c.steps.push_back(s);
        } else if (cmd == "arg") {
            std::string h;
            in >> h;
            c.args.push_back(unhex_word(h));
        } else if (cmd == "run") {
            run_case(c);
            std::string rm = "rm -rf " + c.dir;
            if (system(rm.c_str()) != 0)
                perror("rm");
        } else if (cmd == "quit") {
            break;
        }
    }
    return 0;
}
