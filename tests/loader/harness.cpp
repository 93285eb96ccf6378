/*
 * Starts the loader as a child process with its output on pipes or given descriptors, and plays
 * what surrounds it: the board, the terminal and the user. A test usually runs receiver on a
 * thread of its own while run_loader blocks until the child ends. EchoBoard and PtyReader go on
 * moving bytes on their own threads, with a mutex around the bytes they collect and atomic flags
 * to stop or pause them. Tmux instead sends commands to a separate server process. The text
 * helpers build expected output, which the tests compare with what was captured.
 */
#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "texts.h"

const std::string banner = "\n-- VORNAL serial loader --\n\n";
const std::string ack_dump = answer_line((const uint8_t *)"ACK") + upload_start;

// Owns fd and reads it to the end. Each pipe has its own thread, so a child that fills one cannot
// block while the other is being read.
static void drain(int fd, std::string *out)
{
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        out->append(buf, (size_t)n);
    close(fd);
}

Result run_loader(const Scratch &s, const std::vector<std::string> &args, const Options &o)
{
    int po[2], pe[2];
    if (pipe(po) || pipe(pe))
        throw std::runtime_error("pipe");

    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
    if (o.adapter) {
        for (const std::string &e : preload_env(VFTDI_LIB)) // also from a path with a blank
            env.push_back(e);
        env.push_back("VFTDI_SOCKET=" + s.line());
        env.push_back("VFTDI_LOG=" + s.log());
    }
    env.insert(env.end(), o.env.begin(), o.env.end());
    // These pointers lead into the strings of o, args and env, so env must be complete by now: a
    // later push_back could move them. Building the arrays before the fork also leaves the child
    // no memory to allocate.
    std::vector<char *> argv, envp;
    for (auto &a : o.wrapper)
        argv.push_back(const_cast<char *>(a.c_str()));
    for (auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    for (auto &e : env)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);

    Result r;
    double t0 = now_s();
    pid_t pid = fork_child(o.ignored);
    if (pid == 0) {
        dup2(o.stdout_fd >= 0 ? o.stdout_fd : po[1], 1);
        dup2(o.stderr_fd >= 0 ? o.stderr_fd : pe[1], 2);
        close(po[0]), close(po[1]), close(pe[0]), close(pe[1]);
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        close(null);
        close_range(3, ~0u, 0); // nothing of the test's, such as a pty master, leaks in
        // Closed only after /dev/null was opened: with 0 free earlier, that open would have
        // returned 0 itself.
        if (o.close_stdin)
            close(0);
        if (o.mem_limit) {
            rlimit l = {o.mem_limit, o.mem_limit};
            setrlimit(RLIMIT_AS, &l);
        }
        // The group goes first, since after setuid the process may no longer change it. A test
        // that does not run as root keeps its own user.
        if (o.as_nobody && geteuid() == 0 && (setgid(65534) || setuid(65534)))
            _exit(127);
        // execve does not search PATH, so wrapper[0] must be a path. A failed start shows up as
        // status 127.
        execve(o.wrapper.empty() ? LOADER_BIN : o.wrapper[0].c_str(), argv.data(), envp.data());
        _exit(127);
    }
    // While the parent still held these write ends, the drains would never see the end of the
    // pipes.
    close(po[1]);
    close(pe[1]);
    std::thread t1(drain, po[0], &r.out), t2(drain, pe[0], &r.err);
    // Runs on the caller's thread with the drains already going. The child is not reaped before
    // wait4, so pid stays valid here even if the loader has ended.
    if (o.during)
        o.during(pid);
    int st = 0;
    rusage ru = {};
    // Waits without a time limit, so a during callback must leave a loader that is going to end.
    wait4(pid, &st, 0, &ru);
    r.maxrss_kb = ru.ru_maxrss;
    r.seconds = now_s() - t0;
    // The drains write into r, so both must be done before it is returned.
    t1.join();
    t2.join();
    if (WIFEXITED(st))
        r.status = WEXITSTATUS(st);
    else if (WIFSIGNALED(st))
        r.termsig = WTERMSIG(st);
    return r;
}

bool ends_within(pid_t pid, int ms)
{
    double end = now_s() + ms / 1000.0;
    for (;;) {
        // Zeroed because waitid with WNOHANG also returns 0 when nothing has ended; si_pid then
        // stays 0 and does not match pid.
        siginfo_t si = {};
        if (waitid(P_PID, pid, &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == pid)
            return true;
        if (now_s() > end)
            return false;
        sleep_ms(2);
    }
}

bool accept_unless(Line &b, const std::atomic<bool> &over, int ms)
{
    // Waits in slices of 20 ms, so that a change of over is noticed soon.
    for (double end = now_s() + ms / 1000.0; !over && now_s() < end;)
        if (b.accept(20))
            return true;
    return false;
}

bool same_settings(const termios &a, const termios &b)
{
    // Field by field, as a memcmp of the whole struct would also compare any padding.
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && a.c_line == b.c_line &&
           memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 && cfgetispeed(&a) == cfgetispeed(&b) &&
           cfgetospeed(&a) == cfgetospeed(&b);
}

Pty::Pty()
{
    char name[128];
    if (openpty(&master, &slave, name, nullptr, nullptr))
        throw std::runtime_error("openpty");
    path = name;
}

Pty::~Pty()
{
    if (master >= 0)
        close(master);
    if (slave >= 0)
        close(slave);
}

void Pty::type(const std::string &s)
{
    if (::write(master, s.data(), s.size()) != (ssize_t)s.size())
        perror("pty write");
}

std::string Pty::screen(size_t n, int ms)
{
    std::string s;
    while (s.size() < n) {
        pollfd p = {master, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0)
            break;
        char buf[4096];
        // Never takes more than n bytes in total; what is beyond them stays for a later read.
        ssize_t k = ::read(master, buf, std::min(sizeof buf, n - s.size()));
        if (k <= 0)
            break;
        s.append(buf, (size_t)k);
    }
    return s;
}

// b and r are captured by reference and must outlive the thread, while answer is copied. Read r
// only after the join.
std::function<void()> receiver(Line &b, BoardRun &r, const Bytes &answer, size_t image,
                               size_t piece, int gap_ms)
{
    return [&b, &r, answer, image, piece, gap_ms] {
        if (!(r.connected = b.accept(10000)))
            return;
        r.frame = b.read(16, 10000);
        // With piece 0 the answer goes out whole; 4 bytes with piece 3 go as 3 and 1. An empty
        // answer makes the step 0, but then the loop does not run.
        size_t step = piece ? piece : answer.size();
        for (size_t i = 0; i < answer.size(); i += step) {
            if (i && gap_ms)
                std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
            b.write(Bytes(answer.begin() + i, answer.begin() + std::min(answer.size(), i + step)));
        }
        r.image = b.read(image, 10000);
    };
}

std::string report(int baud, const std::string &type, uint32_t size, uint32_t addr,
                   const std::string &tty)
{
    char t[256];
    std::string s = banner;
    if (!tty.empty())
        s += tty_line(tty);
    snprintf(t, sizeof t,
             "port   : libftdi [%d]\ntype   : %s [ignored]\nsize   : 0x%08x\naddress: 0x%08x\n",
             baud, type.c_str(), size, addr);
    return s + t;
}

std::string numbered_lines(size_t n)
{
    std::string s;
    char l[96];
    for (size_t i = 1; i <= n; i++) {
        snprintf(
            l, sizeof l,
            "[line %06zu] 0123456789 ABCDEFGHIJKLMNOPQRSTUVWXYZ abcdefghijklmnopqrstuvwxyz\r\n", i);
        s += l;
    }
    return s;
}

void stream_to(Line &b, const std::string &data, double bytes_per_s, double lead_s)
{
    double t0 = now_s();
    size_t sent = 0;
    while (sent < data.size()) {
        // Computed from the total time, so a late turn catches up. At 1000 bytes/s with a lead of
        // 0.5 s, 501 bytes are due at once and 601 after 100 ms. The 1 sends the first byte
        // without delay when there is no lead.
        size_t due = (size_t)((now_s() - t0 + lead_s) * bytes_per_s) + 1;
        due = std::min(due, data.size());
        if (due > sent && !b.write(data.substr(sent, due - sent)))
            return;
        sent = std::max(sent, due);
        sleep_ms(1);
    }
}

double largest_read_gap(const std::string &log)
{
    double worst = 0;
    std::istringstream in(log);
    std::string l;
    const std::string key = "read gap ";
    while (std::getline(in, l)) {
        size_t p = l.find(key);
        if (p != std::string::npos)
            worst = std::max(worst, std::stod(l.substr(p + key.size())));
    }
    return worst;
}

EchoBoard::EchoBoard(Line &b) : line(b)
{
    t = std::thread([this] {
        while (!done) {
            Bytes c = line.read_some(20);
            {
                // Bytes are recorded before they are echoed and counted after, so received() can
                // be ahead of echoed().
                std::lock_guard<std::mutex> g(m);
                got.insert(got.end(), c.begin(), c.end());
            }
            if (!c.empty() && !line.write(c))
                break;
            count += c.size();
        }
    });
}

Bytes EchoBoard::received()
{
    std::lock_guard<std::mutex> g(m);
    return got;
}

EchoBoard::~EchoBoard()
{
    stop();
}

void EchoBoard::stop()
{
    // The thread sees this after its current read of at most 20 ms. The joinable test allows the
    // destructor to call stop() again after a test did.
    done = true;
    if (t.joinable())
        t.join();
}

PtyReader::PtyReader(Pty &p) : pty(p)
{
    last = now_s();
    t = std::thread([this] {
        char buf[65536];
        while (!done) {
            // A pause takes hold at the next turn: a read already past this check still delivers
            // its bytes.
            if (paused) {
                sleep_ms(1);
                continue;
            }
            pollfd p = {pty.master, POLLIN, 0};
            if (poll(&p, 1, 10) != 1)
                continue;
            ssize_t k = ::read(pty.master, buf, sizeof buf);
            if (k <= 0) {
                sleep_ms(1); // EIO once the slave side has closed
                continue;
            }
            std::lock_guard<std::mutex> g(m);
            got.append(buf, (size_t)k);
            last = now_s();
        }
    });
}

PtyReader::~PtyReader()
{
    done = true;
    t.join();
}

void PtyReader::pause(bool on)
{
    std::lock_guard<std::mutex> g(m);
    paused = on;
    last = now_s(); // the idle time counts from the end of a pause
}

// n counts from the start of the reader, not from the last call: after wait(10), wait(15) needs
// only 5 more bytes. During a pause the idle time does not run out.
std::string PtyReader::wait(size_t n, int idle_ms)
{
    for (;;) {
        {
            std::lock_guard<std::mutex> g(m);
            if (got.size() >= n || (!paused && now_s() - last > idle_ms / 1000.0))
                return got;
        }
        sleep_ms(5);
    }
}

// The server's socket in the scratch folder, which goes with it.
Tmux::Tmux(int c, int r) : cols(c), rows(r)
{
    socket = s.path("tmux.sock");
}

Tmux::~Tmux()
{
    // Runs before the members are destroyed, so the socket is still there to reach the server by.
    run({"kill-server"});
}

// Runs one tmux client on this object's own socket and returns its output. Except for new-session,
// the commands need the server that start() brings up.
std::string Tmux::run(const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {"/usr/bin/tmux", "-S", socket, "-f", "/dev/null"};
    argv.insert(argv.end(), args.begin(), args.end());
    Child c(argv, s.dir);
    c.wait(10000);
    return c.out();
}

void Tmux::start(const std::string &command)
{
    run({"new-session", "-d", "-x", std::to_string(cols), "-y", std::to_string(rows), command});
}

std::string Tmux::capture()
{
    return run({"capture-pane", "-p"});
}

void Tmux::keys(const std::string &text)
{
    // With -l the text is typed literally; without it, a word such as Enter would be taken as a
    // key name.
    run({"send-keys", "-l", text});
}

void Tmux::key(const std::string &name)
{
    run({"send-keys", name});
}

void Tmux::resize(int c, int r)
{
    run({"resize-window", "-x", std::to_string(c), "-y", std::to_string(r)});
}

std::string Tmux::pane(const std::string &fmt)
{
    std::string v = run({"display-message", "-p", fmt});
    return v.substr(0, v.find('\n'));
}

std::vector<std::string> rows_of(const std::string &text, int cols)
{
    std::vector<std::string> rows;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l)) {
        // The do-while gives an empty line its row, and a line of exactly cols bytes only one.
        // With cols 5, "abcdefg" becomes "abcde" and "fg". cols must be above 0, or nothing is
        // ever taken off l.
        do {
            std::string r = l.substr(0, (size_t)cols);
            l.erase(0, r.size());
            // For a row of blanks only, npos + 1 is 0 and the whole row is erased.
            r.erase(r.find_last_not_of(' ') + 1);
            rows.push_back(r);
        } while (!l.empty());
    }
    while (!rows.empty() && rows.back().empty())
        rows.pop_back();
    return rows;
}
