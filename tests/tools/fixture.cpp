/*
 * Drives a program under test from outside: starts it as a child process, talks to it over a Unix
 * stream socket and collects its output from files. A test usually makes a scratch folder first,
 * since socket paths and output files live in a directory the caller gives. Waiting is bounded by
 * millisecond limits measured on one monotonic clock. Descriptors and process ids use -1 for
 * "none", which lets destructors run after a move, a close or a finished wait.
 */
#include "fixture.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char **environ;

Bytes bytes(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

// The i / 251 term adds an extra step every 251 bytes, so the data does not simply repeat every
// 256. From first = 0, b[250] is 214 and b[251] is 222, a step of 8 instead of 7.
Bytes pattern(size_t n, uint8_t first)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = (uint8_t)(first + i * 7 + i / 251);
    return b;
}

// Both numbers go out high byte first: addr 0x80100000 becomes 80 10 00 00. The result is always
// 16 bytes, with the type last.
Bytes frame(uint32_t addr, uint32_t size, uint8_t type)
{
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

double now_s()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

void sleep_ms(int ms)
{
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    // nanosleep stores the time left in ts, so an interrupted sleep resumes instead of starting
    // over.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

Scratch::Scratch()
{
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char t[] = "/tmp/vfixture.XXXXXX";
    if (!mkdtemp(t))
        throw std::runtime_error("mkdtemp");
    dir = t;
}

Scratch::~Scratch()
{
    std::error_code ec;
    // With an error code given, a failed removal is not thrown out of the destructor.
    std::filesystem::remove_all(dir, ec);
}

static sockaddr_un address(const std::string &path)
{
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // A path of exactly sizeof sun_path is refused too, as the terminating null needs a byte.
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
    // The moved-from object must give up both descriptors, or its destructor would close them
    // under the new owner.
    o.lfd = o.fd = -1;
}

Line::~Line()
{
    close();
    if (lfd >= 0)
        ::close(lfd);
}

// The listening socket stays open, so a later accept() can take another connection.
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
        // The full ms applies to each wait, so a slow but steady sender can keep the call going
        // much longer.
        int r = poll(&p, 1, ms);
        if (r < 0 && errno == EINTR)
            continue;
        if (r != 1)
            break;
        uint8_t buf[65536];
        // Asking for no more than is still missing leaves later bytes in the socket for the next
        // read.
        ssize_t k = recv(fd, buf, std::min(sizeof buf, n - got.size()), 0);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0) {
            eof = true;
            break;
        }
        // Times are taken per receive, so bytes that arrive in one chunk share a time.
        last_at = now_s();
        if (got.empty())
            first_at = last_at;
        got.insert(got.end(), buf, buf + k);
    }
    return got;
}

// A timeout and a closed line both give an empty result; eof and the times stay those of the last
// read().
Bytes Line::read_some(int ms)
{
    pollfd p{fd, POLLIN, 0};
    if (fd < 0 || poll(&p, 1, ms) != 1)
        return {};
    uint8_t buf[65536];
    ssize_t k = recv(fd, buf, sizeof buf, 0);
    return k > 0 ? Bytes(buf, buf + k) : Bytes();
}

void Line::write(const Bytes &b)
{
    size_t off = 0;
    while (off < b.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error to throw instead of a SIGPIPE that would
        // end the test. A partial send continues from off.
        ssize_t k = send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            throw std::runtime_error(std::string("line write: ") + strerror(errno));
        off += (size_t)k;
    }
}

size_t Line::flood(size_t limit)
{
    Bytes chunk(4096, 0x55);
    size_t total = 0;
    // The limit is checked between chunks, so the count can pass it: with 5000, two full sends
    // give 8192.
    while (total < limit) {
        ssize_t k = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            break;
        total += (size_t)k;
    }
    return total;
}

Child::Child(const std::vector<std::string> &argv, const std::string &dir)
{
    // The counter keeps children that share a folder from overwriting each other's output.
    static int serial;
    std::string tag = std::to_string(++serial);
    out_path = dir + "/child" + tag + ".out";
    err_path = dir + "/child" + tag + ".err";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char *> av;
    for (const std::string &a : argv)
        av.push_back(const_cast<char *>(a.c_str()));
    av.push_back(nullptr);
    // posix_spawn does not search PATH, so argv[0] must be a usable path. After a failure, wait()
    // returns -1 at once.
    if (posix_spawn(&pid, av[0], &fa, nullptr, av.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&fa);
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
            // Once reaped, the id may be reused by another process, so it is forgotten before the
            // destructor could kill it.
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
    // The path is tested before the clock, so an existing one is found even with ms = 0.
    while (stat(path.c_str(), &st) != 0) {
        if (now_s() > end)
            return false;
        sleep_ms(5);
    }
    return true;
}
