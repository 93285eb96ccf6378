#include "common.h"
#include "monitor_help.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

extern char **environ;

Bytes bytes(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

std::string hex(const Bytes &b, bool upper)
{
    std::string s;
    char t[3];
    for (size_t i = 0; i < b.size(); i++) {
        snprintf(t, sizeof t, upper ? "%02X" : "%02x", b[i]);
        if (i)
            s += ' ';
        s += t;
    }
    return s;
}

Bytes pattern(size_t n, uint8_t seed)
{
    Bytes b(n);
    uint32_t x = 0x12345678u + seed;
    for (auto &c : b) {
        x = x * 1103515245u + 12345u;
        // The low bits of this generator repeat after short periods, so the byte comes from bits
        // 16 to 23.
        c = (uint8_t)(x >> 16);
    }
    return b;
}

double now_s()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

void sleep_ms(int ms)
{
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    // nanosleep leaves the unslept rest in ts, so a signal only splits the sleep: 1500 ms starts
    // as 1 s and 500000000 ns.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

Scratch::Scratch()
{
    // mkdtemp writes the chosen name over the Xs, so this must be a writable array.
    char t[] = "/tmp/loader-test-XXXXXX";
    if (!mkdtemp(t))
        throw std::runtime_error("mkdtemp");
    dir = t;
    chmod(t, 0755); // for runs as another user
}

// Gives dir and every folder below it their owner's rwx, so that they can be listed and
// emptied.
static void open_up(const std::string &dir)
{
    chmod(dir.c_str(), 0700);
    DIR *d = opendir(dir.c_str());
    if (!d)
        return;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name, p = dir + "/" + name;
        struct stat st;
        if (name != "." && name != ".." && lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            open_up(p);
    }
    closedir(d);
}

Scratch::~Scratch()
{
    open_up(dir);
    std::error_code e;
    std::filesystem::remove_all(dir, e);
    if (e)
        fprintf(stderr, "could not remove %s: %s\n", dir.c_str(), e.message().c_str());
}

std::string Scratch::image(const std::string &name, size_t n) const
{
    Bytes b = pattern(n);
    return file(name, std::string(b.begin(), b.end()));
}

std::string Scratch::file(const std::string &name, const std::string &text) const
{
    std::string p = path(name);
    // The stream is flushed and closed as the function returns, so the caller can open the path at
    // once.
    std::ofstream f(p, std::ios::binary);
    f << text;
    return p;
}

static sockaddr_un address(const std::string &path)
{
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The terminating NUL must fit too, hence >=: with Linux's 108-byte sun_path the longest path
    // is 107 characters.
    if (path.size() >= sizeof a.sun_path)
        throw std::runtime_error("socket path too long");
    memcpy(a.sun_path, path.c_str(), path.size() + 1);
    return a;
}

Line Line::listen(const std::string &path)
{
    Line l;
    sockaddr_un a = address(path);
    l.lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A socket file left by an earlier listener would make bind fail with EADDRINUSE.
    unlink(path.c_str());
    if (bind(l.lfd, (sockaddr *)&a, sizeof a) != 0 || ::listen(l.lfd, 4) != 0)
        throw std::runtime_error("listen " + path + ": " + strerror(errno));
    return l;
}

Line Line::connect(const std::string &path)
{
    Line l;
    sockaddr_un a = address(path);
    l.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(l.fd, (sockaddr *)&a, sizeof a) != 0)
        throw std::runtime_error("connect " + path + ": " + strerror(errno));
    return l;
}

Line::Line(Line &&o) noexcept : lfd(o.lfd), fd(o.fd)
{
    // The source gives up both descriptors, or its destructor would close them under the new
    // owner.
    o.lfd = o.fd = -1;
}

Line::~Line()
{
    close();
    if (lfd >= 0)
        ::close(lfd);
}

// Ends only the connection; the listening socket stays open, so accept() can take the next peer. A
// second call does nothing.
void Line::close()
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

bool Line::accept(int ms)
{
    pollfd p{lfd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1)
        return false;
    fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    return fd >= 0;
}

Bytes Line::read(size_t n, int ms)
{
    Bytes got;
    eof = false;
    first_at = last_at = 0;
    while (got.size() < n && fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        // The wait of ms starts afresh for each piece, so a slow but steady sender can hold the
        // call far longer than ms in total.
        int r = poll(&p, 1, ms);
        if (r < 0 && errno == EINTR)
            continue;
        if (r != 1)
            break;
        uint8_t buf[65536];
        // Asks for no more than is still missing, so bytes beyond n stay in the socket for the
        // next read.
        ssize_t k = recv(fd, buf, std::min(sizeof buf, n - got.size()), 0);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0) {
            // A receive error counts as the end of the line too, and the bytes gathered so far are
            // still returned.
            eof = true;
            break;
        }
        last_at = now_s();
        if (got.empty())
            first_at = last_at;
        got.insert(got.end(), buf, buf + k);
    }
    return got;
}

// Timeout, close and error all give an empty result here, and eof and the times of read() stay
// untouched.
Bytes Line::read_some(int ms)
{
    pollfd p{fd, POLLIN, 0};
    if (fd < 0 || poll(&p, 1, ms) != 1)
        return {};
    uint8_t buf[65536];
    ssize_t k = recv(fd, buf, sizeof buf, 0);
    return k > 0 ? Bytes(buf, buf + k) : Bytes();
}

bool Line::write(const Bytes &b)
{
    size_t off = 0;
    while (off < b.size()) {
        // MSG_NOSIGNAL turns a vanished peer into an error return; SIGPIPE would end the whole
        // test. A short send moves off on, and the loop sends the rest.
        ssize_t k = send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return false;
        off += (size_t)k;
    }
    return true;
}

bool Line::hung_up() const
{
    // poll reports POLLHUP even with no events requested, so this looks at the line without
    // consuming waiting bytes.
    pollfd p = {fd, 0, 0};
    return fd >= 0 && poll(&p, 1, 0) == 1 && (p.revents & POLLHUP);
}

size_t Line::flood(size_t limit)
{
    Bytes chunk(4096, 0x55);
    size_t total = 0;
    while (total < limit) {
        // MSG_DONTWAIT makes a full socket buffer end the loop. Chunks go out whole where they
        // fit, so the total can pass the limit: 5000 may give 8192.
        ssize_t k = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            break;
        total += (size_t)k;
    }
    return total;
}

Bytes frame(uint32_t addr, uint32_t size, uint8_t type)
{
    // Both numbers go out high byte first, whatever the host's order: 0x80100000 becomes 80 10 00
    // 00. The receiver finds a request by 'D', 'L' and the 0xaa bytes at offsets 6 and 11 to 14.
    return {'D',
            'L',
            (uint8_t)(addr >> 24),
            (uint8_t)(addr >> 16),
            (uint8_t)(addr >> 8),
            (uint8_t)addr,
            0xaa,
            (uint8_t)(size >> 24),
            (uint8_t)(size >> 16),
            (uint8_t)(size >> 8),
            (uint8_t)size,
            0xaa,
            0xaa,
            0xaa,
            0xaa,
            type};
}

std::string sum32(const Bytes &b)
{
    uint32_t s = 0;
    for (uint8_t c : b)
        s += c;
    char h[16];
    snprintf(h, sizeof h, "0x%08x", s);
    return h;
}

pid_t fork_child(const std::vector<int> &ignored)
{
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pid_t pid = fork();
    if (pid == 0) {
        struct sigaction dfl = {};
        dfl.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; sig++)
            sigaction(sig, &dfl, nullptr); // refused for SIGKILL, SIGSTOP and glibc's own
        for (int sig : ignored)
            signal(sig, SIG_IGN); // drops one already pending, as an ignored signal would be
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        return 0;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return pid;
}

Child::Child(const std::vector<std::string> &argv, const std::string &dir,
             const std::vector<std::string> *env)
{
    static int serial;
    std::string tag = std::to_string(++serial);
    out_path = dir + "/child" + tag + ".out";
    err_path = dir + "/child" + tag + ".err";
    std::vector<char *> av, ev;
    for (const std::string &a : argv)
        av.push_back(const_cast<char *>(a.c_str()));
    av.push_back(nullptr);
    if (env) {
        for (const std::string &e : *env)
            ev.push_back(const_cast<char *>(e.c_str()));
        ev.push_back(nullptr);
    }
    pid = fork_child();
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
            _exit(127);
        for (int fd : {in, out, err})
            if (fd > 2)
                close(fd);
        execve(av[0], av.data(), env ? ev.data() : environ);
        _exit(127);
    }
}

Child::~Child()
{
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

int Child::wait(int ms)
{
    if (pid <= 0)
        return -1;
    double end = now_s() + ms / 1000.0;
    for (;;) {
        int st;
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) {
            // Once reaped, the pid may be given to another process; forgetting it keeps the
            // destructor from killing a stranger.
            pid = -1;
            return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        }
        if (now_s() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
            return -1;
        }
        sleep_ms(5);
    }
}

bool appears(const std::string &path, int ms)
{
    double end = now_s() + ms / 1000.0;
    struct stat st;
    while (stat(path.c_str(), &st) != 0) {
        if (now_s() > end)
            return false;
        sleep_ms(5);
    }
    return true;
}

std::vector<std::string> preload_env(const std::string &lib)
{
    if (lib.find(' ') == std::string::npos)
        return {"LD_PRELOAD=" + lib};
    size_t slash = lib.rfind('/');
    return {"LD_LIBRARY_PATH=" + lib.substr(0, slash), "LD_PRELOAD=" + lib.substr(slash + 1)};
}

std::string preload_words(const std::string &lib)
{
    std::string words;
    for (const std::string &e : preload_env(lib)) {
        size_t eq = e.find('=');
        words += (words.empty() ? "" : " ") + e.substr(0, eq + 1) + "'";
        for (char c : e.substr(eq + 1))
            words += c == '\'' ? std::string("'\\''") : std::string(1, c);
        words += "'";
    }
    return words;
}

const std::string vboard_help = monitor_help;

std::vector<VboardScenario> vboard_scenarios(const std::string &vboard)
{
    // Declared before the child so that it is destroyed after it: the child is gone before its
    // output folder is removed.
    Scratch s;
    Child help({vboard, "--help"}, s.dir);
    std::vector<VboardScenario> v;
    if (help.wait(10000) != 0)
        return v;
    // After the --scenario line, one indented line each: its name, then its options.
    static const std::regex row("^ {20,}(\\S+) +(.+)$");
    std::istringstream in(help.out());
    bool listing = false;
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        if (listing && std::regex_match(l, m, row))
            v.push_back({m[1], m[2] == "(nothing)" ? "" : m[2].str()});
        else if (listing)
            break;
        // Set after the row test, so the heading itself is not taken for a row; the first line
        // after it that does not match ends the list.
        listing = listing || l.rfind("  --scenario NAME", 0) == 0;
    }
    return v;
}

termios unusual(int fd)
{
    termios t;
    tcgetattr(fd, &t);
    t.c_iflag |= ICRNL | IXON;
    t.c_oflag &= ~OPOST;
    t.c_lflag |= ECHOK | IEXTEN | ECHOCTL;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 3;
    t.c_cc[VINTR] = 0x07;
    cfsetspeed(&t, B57600);
    tcsetattr(fd, TCSANOW, &t);
    // tcsetattr succeeds if it could make just some of the changes, so the settings are read back
    // to return what the terminal really holds.
    tcgetattr(fd, &t);
    return t;
}

double cpu_seconds(const std::string &stat)
{
    std::ifstream f(stat);
    std::string s((std::istreambuf_iterator<char>(f)), {});
    // The second field is the command name in parentheses, which may itself hold spaces or
    // parentheses. Starting two characters past the last ')' lands on field 3, where the loop's
    // count begins; 14 and 15 are user and system ticks.
    std::istringstream in(s.substr(s.rfind(')') + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; i++) {
        if (i == 14)
            utime = std::stoul(field);
        if (i == 15)
            stime = std::stoul(field);
    }
    return double(utime + stime) / sysconf(_SC_CLK_TCK);
}

double thread_cpu_seconds(pid_t pid, pid_t tid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/schedstat");
    unsigned long long ns = 0;
    f >> ns;
    return ns / 1e9;
}

long thread_sleeps(pid_t pid, pid_t tid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status");
    std::string key;
    long n = 0;
    while (f >> key)
        if (key == "voluntary_ctxt_switches:" && f >> n)
            break;
    return n;
}

double load_average()
{
    std::ifstream f("/proc/loadavg");
    // Stays -1 when the file cannot be opened.
    double l = -1;
    f >> l;
    return l;
}

bool wait_raw(int fd, termios *seen, int ms)
{
    termios t;
    // Only the sleeps are counted, and the terminal is checked at least once even when ms is 0.
    for (int waited = 0; waited <= ms; waited += 5) {
        if (tcgetattr(fd, &t) == 0 && !(t.c_lflag & ICANON)) {
            if (seen)
                *seen = t;
            return true;
        }
        sleep_ms(5);
    }
    return false;
}

std::string hex_word(const std::string &s)
{
    if (s.empty())
        return "-";
    std::string o;
    for (char c : hex(Bytes(s.begin(), s.end()), false))
        if (c != ' ')
            o += c;
    return o;
}

std::string unhex_word(const std::string &h)
{
    std::string s;
    if (h == "-")
        return s;
    // Takes whole pairs only: "4142" gives "AB", and an odd last digit is dropped.
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        s += (char)strtol(h.substr(i, 2).c_str(), nullptr, 16);
    return s;
}
