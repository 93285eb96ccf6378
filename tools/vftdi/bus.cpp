// The virtual adapters' bus side: the chip's clock, the line to the far end and its thread.
#include "bus.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <linux/sockios.h>

#include <algorithm>
#include <vector>

namespace vftdi
{

// On the heap and never freed: the line thread may run while the program exits.
static Dev (*dev_store)[kMaxDevs] = new Dev[1][kMaxDevs];
Dev (&devs)[kMaxDevs] = dev_store[0];

static pthread_mutex_t lock_mutex = PTHREAD_MUTEX_INITIALIZER;
static int log_fd = -1;
static double t_zero = -1;
static int worker_fd = -1; // eventfd that wakes the line thread
static bool worker_started = false;
double (*async_step)(double t);

double now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

Lock::Lock()
{
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old_);
    pthread_mutex_lock(&lock_mutex);
}

Lock::~Lock()
{
    pthread_mutex_unlock(&lock_mutex);
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

int high_fd(int fd)
{
    if (fd < 0 || fd > 2)
        return fd;
    int h = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    return h;
}

void log_reopen(const char *path)
{
    if (log_fd >= 0)
        close(log_fd);
    log_fd = -1;
    if (path && *path)
        log_fd = high_fd(open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
}

void log_line(const char *who, const char *fmt, ...)
{
    if (log_fd < 0)
        return;
    double t = now();
    if (t_zero < 0)
        t_zero = t;
    char buf[512];
    int n = snprintf(buf, sizeof buf, "%.3f %s ", (t - t_zero) * 1000, who);
    va_list ap;
    va_start(ap, fmt);
    n += vsnprintf(buf + n, sizeof buf - n - 1, fmt, ap);
    va_end(ap);
    if (n > (int)sizeof buf - 2)
        n = sizeof buf - 2;
    buf[n++] = '\n';
    // One write per line: O_APPEND keeps lines of several writers whole.
    ssize_t r = write(log_fd, buf, n);
    (void)r;
}

void chip_plug(Dev &d, int n, bool present, const std::string &path)
{
    line_close(d, "replugged");
    int wake = d.wake;
    d = Dev();
    d.n = n;
    snprintf(d.who, sizeof d.who, "dev%d", n);
    d.present = present;
    d.path = path;
    d.wake = wake >= 0 ? wake : high_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    double t = now();
    d.chip = ft232r::power_up(t);
    d.sim = t;
}

void line_connect(Dev &d)
{
    if (d.sock >= 0 || d.path.empty())
        return;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (d.path.size() >= sizeof a.sun_path) {
        log_line(d.who, "line: no far end (path too long)");
        return;
    }
    memcpy(a.sun_path, d.path.c_str(), d.path.size() + 1);
    int s = high_fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s < 0)
        return;
    if (connect(s, (sockaddr *)&a, sizeof a) != 0) {
        log_line(d.who, "line: no far end at %s (%s)", d.path.c_str(), strerror(errno));
        close(s);
        return;
    }
    fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
    d.sock = s;
    log_line(d.who, "line: connected to %s", d.path.c_str());
    worker_kick();
}

// A line closed by the program with bytes still on their way: the line thread hands them
// over before the far end sees the close and, with close_after_read, waits until the far end
// has read them (QEMU's socket serial port drops what it has not read at the close).
struct Closing {
    int fd;
    std::string out;
    double give_up; // a far end that takes nothing for a while gets the close anyway
    int unread;     // sent bytes the far end had not read yet, when last looked at
    bool until_read;
};
constexpr double kLinger = 2.0;
static std::vector<Closing> *closing = new std::vector<Closing>;

// Bytes in the socket that the far end has not read yet, where the close waits for them.
static int unread(int fd, bool until_read)
{
    int n = 0;
    return until_read && ioctl(fd, SIOCOUTQ, &n) == 0 ? n : 0;
}

// Sends what the socket takes now; false when the far end is gone.
static bool push_out(int fd, std::string &out)
{
    while (!out.empty()) {
        ssize_t r = send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r > 0)
            out.erase(0, (size_t)r);
        else if (r < 0 && errno == EINTR)
            continue;
        else
            return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return true;
}

// Hands d's line, and what waits for it, to the closing lines, at time t.
static void to_closing(Dev &d, double t)
{
    closing->push_back({d.sock, std::move(d.out), t + kLinger, unread(d.sock, d.close_after_read),
                        d.close_after_read});
    d.sock = -1;
}

void line_close(Dev &d, const char *why)
{
    if (d.sock < 0)
        return;
    bool far_gone = strncmp(why, "far end", 7) == 0;
    if (!far_gone && push_out(d.sock, d.out) &&
        (!d.out.empty() || unread(d.sock, d.close_after_read) > 0)) {
        to_closing(d, now());
        worker_kick();
    } else {
        close(d.sock);
    }
    d.out.clear();
    d.sock = -1;
    log_line(d.who, "line: closed (%s)", why);
    // The line thread's poll holds the socket until it returns: only then the far end sees
    // the close.
    worker_kick();
}

// Bytes for the far end wait in the library while its socket is full, up to this many;
// beyond, a far end that does not read loses them, as a UART would.
constexpr size_t kOutBacklog = 16 << 20;

static void send_line(Dev &d, const uint8_t *p, size_t n)
{
    if (d.sock < 0 || n == 0)
        return; // no far end: the bytes vanish
    size_t room = kOutBacklog - std::min(kOutBacklog, d.out.size());
    if (n > room) {
        d.lost += (long)(n - room);
        n = room;
    }
    d.out.append((const char *)p, n);
    if (!push_out(d.sock, d.out))
        line_close(d, "far end gone");
}

static void log_counts(Dev &d)
{
    if (d.chip.dropped) {
        log_line(d.who, "rx: %ld bytes dropped (receive FIFO full)", d.chip.dropped);
        d.chip.dropped = 0;
    }
    if (d.lost) {
        log_line(d.who, "tx: %ld bytes lost (far end not reading)", d.lost);
        d.lost = 0;
    }
}

void chip_deliver(Dev &d, double t)
{
    std::string out;
    ft232r::tx_out(d.chip, t, out);
    send_line(d, (const uint8_t *)out.data(), out.size());
}

void chip_flush(Dev &d, double t)
{
    std::string out;
    ft232r::tx_flush(d.chip, t, out);
    send_line(d, (const uint8_t *)out.data(), out.size());
}

// One IN packet of the chip into the pending transfer.
// The transfer the chip is filling: the first one queued that is not done.
static Xfer *in_progress(const Dev &d)
{
    for (Xfer *x : d.ins)
        if (!x->done)
            return x;
    return nullptr;
}

// The transfer ends at `at`: the next one queued begins then, with no gap between them.
static void end_transfer(Dev &d, Xfer &x, double at)
{
    x.done = true;
    d.last_full = x.len == x.size;
    d.last_end = at;
    if (Xfer *next = in_progress(d))
        next->start = std::max(next->start, at);
}

static void packet(Dev &d, Xfer &x, double at)
{
    int n = ft232r::in_packet(d.chip, x.buf + x.len, x.size - x.len, at);
    if (n < 0) {
        end_transfer(d, x, at);
        return;
    }
    x.len += ft232r::kStatusLen + n;
    // A short packet ends the transfer, and so does a full buffer.
    if (n < ft232r::kPacketData || x.len == x.size)
        end_transfer(d, x, at);
}

// The latency timer of a transfer: it runs from the last packet, but no packet goes before
// the transfer was submitted (or the one before it ended).
static double latency_deadline(const Dev &d, const Xfer &x)
{
    return std::max(ft232r::latency_due(d.chip), x.start);
}

void chip_queue(Dev &d, Xfer &x, double t)
{
    chip_advance(d, t);
    x.start = t;
    // How long the receive buffer went without a read in the middle of a stream.
    if (!in_progress(d) && d.last_full)
        log_line(d.who, "read gap %.3f ms after a full transfer, %zu bytes waiting",
                 (t - d.last_end) * 1000, d.chip.rx.size());
    d.ins.push_back(&x);
}

void chip_unqueue(Dev &d, const Xfer &x)
{
    d.ins.erase(std::remove(d.ins.begin(), d.ins.end(), &x), d.ins.end());
}

bool chip_queued(const Dev &d, const Xfer &x)
{
    return std::find(d.ins.begin(), d.ins.end(), &x) != d.ins.end();
}

void chip_advance(Dev &d, double t)
{
    ft232r::Chip &c = d.chip;
    for (;;) {
        Xfer *x = in_progress(d);
        if (x && ft232r::packet_ready(c)) {
            packet(d, *x, d.sim);
            continue;
        }
        double na = ft232r::next_arrival(c);
        double dl = x ? latency_deadline(d, *x) : kNever;
        if (dl <= na && dl <= t) {
            d.sim = std::max(d.sim, dl);
            packet(d, *x, dl);
            continue;
        }
        if (na > t)
            break;
        d.sim = std::max(d.sim, na);
        ft232r::arrive(c);
    }
    d.sim = std::max(d.sim, t);
    log_counts(d);
}

double chip_next_rx_event(const Dev &d)
{
    const Xfer *x = in_progress(d);
    if (!x)
        return kNever;
    return std::min(latency_deadline(d, *x), ft232r::full_packet_at(d.chip));
}

int chip_write(Dev &d, const uint8_t *bytes, int size, double t0, double deadline, int *moved,
               double *end)
{
    int result = size;
    double from = t0; // no byte enters before this
    *moved = 0;
    *end = t0;
    // Each byte enters the transmit buffer as soon as it has room.
    for (int i = 0; i < size; i++) {
        if (d.unplug_after_bytes >= 0 && d.accepted >= d.unplug_after_bytes) {
            d.unplug_at = std::min(d.unplug_at, *end);
            d.unplug_why = "after bytes";
            result = -ENODEV;
            break;
        }
        // A board that stops reading holds the adapter (its flow control): the transfer
        // moves nothing more and runs into its time limit, as a NAKed URB does.
        if (d.stall_after_bytes >= 0 && d.accepted >= d.stall_after_bytes) {
            // A hold of stall_for_ms ends that long after the first transfer met it.
            if (d.stall_from == kNever)
                d.stall_from = *end;
            double until = d.stall_from + d.stall_for_ms / 1000.0;
            if (d.stall_for_ms < 0 || until > deadline || until > d.unplug_at) {
                result = d.unplug_at < deadline ? -ENODEV : -ETIMEDOUT;
                *end = std::max(t0, std::min(deadline, d.unplug_at));
                break;
            }
            d.stall_after_bytes = -1;
            from = std::max(from, until);
        }
        double a = ft232r::tx_accept_time(d.chip, from);
        if (a > d.unplug_at) {
            result = -ENODEV;
            *end = std::max(t0, d.unplug_at);
            break;
        }
        if (a > deadline) {
            result = -ETIMEDOUT;
            *end = deadline;
            break;
        }
        ft232r::tx_in(d.chip, a, bytes[i]);
        *end = a;
        ++*moved;
        d.accepted++;
    }
    if (d.unplug_after_bytes >= 0 && d.accepted >= d.unplug_after_bytes && d.unplug_at == kNever) {
        d.unplug_at = *end;
        d.unplug_why = "after bytes";
    }
    return result;
}

int chip_unwrite(Dev &d, double t)
{
    ft232r::Chip &c = d.chip;
    int n = 0;
    while (!c.tx.empty() && c.tx.back().accept > t) {
        c.tx.pop_back();
        d.accepted--;
        n++;
    }
    if (n)
        c.tx_last = c.tx.empty() ? t : c.tx.back().finish;
    return n;
}

void chip_unplug(Dev &d, double at)
{
    if (d.unplugged)
        return;
    // Everything the adapter took reaches the far end; then the line goes dead.
    chip_advance(d, at);
    chip_flush(d, at);
    d.chip.rx.clear();
    d.chip.line.clear();
    d.unplugged = true;
    log_counts(d);
    log_line(d.who, "unplug (%s)", d.unplug_why);
    line_close(d, "unplugged");
    wake_host(d);
}

bool chip_gone(Dev &d, double t)
{
    if (!d.unplugged && t >= d.unplug_at)
        chip_unplug(d, d.unplug_at);
    return d.unplugged;
}

void wake_host(Dev &d)
{
    uint64_t one = 1;
    ssize_t r = write(d.wake, &one, sizeof one);
    (void)r;
}

void host_wait(Dev &d, double t)
{
    double dt = t - now();
    if (dt <= 0)
        return;
    if (dt > 0.5)
        dt = 0.5;
    timespec ts;
    ts.tv_sec = (time_t)dt;
    ts.tv_nsec = (long)((dt - ts.tv_sec) * 1e9);
    pollfd p{d.wake, POLLIN, 0};
    if (ppoll(&p, 1, &ts, nullptr) > 0) {
        uint64_t v;
        ssize_t r = read(d.wake, &v, sizeof v);
        (void)r;
    }
}

// Reads what the far end sent and stamps each byte with its arrival at the chip.
static void take_line(Dev &d, double t)
{
    uint8_t buf[4096];
    ssize_t n = recv(d.sock, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        line_close(d, "far end closed");
        return;
    }
    if (n < 0)
        return;
    ft232r::line_in(d.chip, t, buf, (size_t)n);
    wake_host(d);
}

// Bytes the far end sent ahead of the line rate wait in its socket beyond this.
constexpr size_t kLineBacklog = 65536;

static void *worker(void *)
{
    std::vector<pollfd> p;
    std::vector<Dev *> owner; // nullptr: the wake descriptor or a closing line
    for (;;) {
        p.clear();
        owner.clear();
        double next = kNever;
        double t;
        {
            Lock l;
            t = now();
            // The asynchronous transfers first: they run from where the chip last was.
            if (async_step)
                next = async_step(t);
            for (Dev &d : devs) {
                if (!d.present || chip_gone(d, t))
                    continue;
                chip_advance(d, t);
                for (const Xfer *x : d.ins)
                    if (x->done)
                        wake_host(d);
                chip_deliver(d, t);
                log_counts(d);
                const ft232r::Chip &c = d.chip;
                if (!c.tx.empty())
                    next = std::min(next, std::max(c.tx.front().finish, t + 0.0005));
                next = std::min(next, d.unplug_at);
                // A full backlog is read on again once half of it has reached the chip.
                if (c.line.size() >= kLineBacklog)
                    next = std::min(next, c.line[c.line.size() - kLineBacklog / 2].at);
                if (d.sock >= 0) {
                    short ev = c.line.size() < kLineBacklog ? POLLIN : 0;
                    if (!d.out.empty())
                        ev |= POLLOUT;
                    p.push_back({d.sock, ev, 0});
                    owner.push_back(&d);
                }
            }
            for (size_t k = 0; k < closing->size();) {
                Closing &c = (*closing)[k];
                if (c.give_up <= t) {
                    close(c.fd);
                    closing->erase(closing->begin() + (long)k);
                    continue;
                }
                if (c.out.empty()) { // all sent: looked at again until the far end has read it
                    int u = unread(c.fd, c.until_read);
                    if (u == 0) {
                        close(c.fd);
                        closing->erase(closing->begin() + (long)k);
                        continue;
                    }
                    if (u < c.unread)
                        c.unread = u, c.give_up = t + kLinger;
                    next = std::min(next, std::min(c.give_up, t + 0.001));
                    k++;
                    continue;
                }
                next = std::min(next, c.give_up);
                p.push_back({c.fd, POLLOUT, 0});
                owner.push_back(nullptr);
                k++;
            }
        }
        p.push_back({worker_fd, POLLIN, 0});
        owner.push_back(nullptr);
        timespec ts, *tp = nullptr;
        if (next < kNever) {
            double dt = std::max(0.0, next - t);
            ts.tv_sec = (time_t)dt;
            ts.tv_nsec = (long)((dt - ts.tv_sec) * 1e9);
            tp = &ts;
        }
        if (ppoll(p.data(), p.size(), tp, nullptr) <= 0)
            continue;
        Lock l;
        t = now();
        for (size_t i = 0; i < p.size(); i++) {
            if (!p[i].revents)
                continue;
            Dev *d = owner[i];
            if (p[i].fd == worker_fd) {
                uint64_t v;
                ssize_t r = read(worker_fd, &v, sizeof v);
                (void)r;
            } else if (!d) {
                for (size_t k = 0; k < closing->size(); k++) {
                    Closing &c = (*closing)[k];
                    if (c.fd != p[i].fd)
                        continue;
                    size_t before = c.out.size();
                    if (!push_out(c.fd, c.out) ||
                        (c.out.empty() && unread(c.fd, c.until_read) == 0)) {
                        close(c.fd);
                        closing->erase(closing->begin() + (long)k);
                    } else if (c.out.size() < before) {
                        c.give_up = t + kLinger;
                    }
                    break;
                }
            } else if (d->sock == p[i].fd) {
                if ((p[i].revents & POLLOUT) && !push_out(d->sock, d->out))
                    line_close(*d, "far end gone");
                else if (p[i].revents & (POLLIN | POLLHUP | POLLERR))
                    take_line(*d, t);
            }
        }
    }
    return nullptr;
}

void worker_kick()
{
    if (!worker_started) {
        worker_fd = high_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        // The thread inherits a full signal mask (we hold the lock): signals stay with the
        // program's own threads.
        pthread_t th;
        pthread_attr_t at;
        pthread_attr_init(&at);
        pthread_attr_setdetachstate(&at, PTHREAD_CREATE_DETACHED);
        if (pthread_create(&th, &at, worker, nullptr) == 0)
            worker_started = true;
        pthread_attr_destroy(&at);
    }
    uint64_t one = 1;
    ssize_t r = write(worker_fd, &one, sizeof one);
    (void)r;
}

// Hands the closing lines what waits for them and closes each once its far end has read
// it (with until_read), giving up on one that takes nothing for kLinger; until `end` at most.
static void linger(double end)
{
    for (;;) {
        double t = now();
        for (size_t k = 0; k < closing->size();) {
            Closing &c = (*closing)[k];
            size_t before = c.out.size();
            bool gone = !push_out(c.fd, c.out);
            int u = c.out.empty() ? unread(c.fd, c.until_read) : c.unread;
            if (c.out.size() < before || u < c.unread)
                c.unread = u, c.give_up = t + kLinger;
            if (gone || (c.out.empty() && u == 0) || t >= c.give_up) {
                close(c.fd);
                closing->erase(closing->begin() + (long)k);
                continue;
            }
            k++;
        }
        if (closing->empty() || t >= end)
            return;
        std::vector<pollfd> p;
        for (const Closing &c : *closing)
            if (!c.out.empty())
                p.push_back({c.fd, POLLOUT, 0});
        if (poll(p.data(), p.size(), p.empty() ? 1 : 100) < 0 && errno != EINTR)
            return;
    }
}

// At exit the chip still holds what the program wrote last, and the far end may not have
// read it: a real adapter sends it on after the program is gone. So does a child of ours,
// which holds the lines until their far ends have read (QEMU's serial port drops what it has
// not read at the close), and the program's end never waits for a board.
__attribute__((destructor)) static void flush_at_exit()
{
    if (!worker_started)
        return;
    bool locked = false;
    for (int i = 0; i < 100 && !locked; i++) {
        locked = pthread_mutex_trylock(&lock_mutex) == 0;
        if (!locked)
            usleep(1000);
    }
    if (!locked)
        return;
    double t = now();
    for (Dev &d : devs) {
        if (d.present && !d.unplugged)
            chip_flush(d, t);
        if (d.sock >= 0)
            to_closing(d, t);
    }
    linger(t); // one pass: what the far ends take at once
    if (!closing->empty()) {
        // Blocked across the fork: the program's handlers must not run in the child.
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &old);
        pid_t pid = fork();
        if (pid == 0) {
            // Only the lines stay open: the program's pipes end with the program.
            std::vector<int> keep;
            for (const Closing &c : *closing)
                keep.push_back(c.fd);
            std::sort(keep.begin(), keep.end());
            int from = 0;
            for (int fd : keep) {
                if (fd > from)
                    close_range((unsigned)from, (unsigned)fd - 1, 0);
                from = fd + 1;
            }
            close_range((unsigned)from, ~0u, 0);
            for (int sig = 1; sig < NSIG; sig++)
                signal(sig, SIG_DFL);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            linger(t + 60);
            _exit(0);
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (pid < 0)
            linger(t + 1); // no child: the program waits, a second at most
        // The child holds the lines now: the line thread must not send their bytes again.
        for (const Closing &c : *closing)
            close(c.fd);
        closing->clear();
    }
    pthread_mutex_unlock(&lock_mutex);
}

} // namespace vftdi
