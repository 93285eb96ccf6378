// vboard: the virtual target board on the far end of the virtual adapter's serial line.
// It takes one connection on a Unix socket, acts as the target's download receiver (request
// frame, 'A' 'C' 'K' NUL, the image), reports on stdout, then offers a console with a small
// monitor. Options and named scenarios make it misbehave for tests; README.md beside this
// file lists them and the report lines.
#include <errno.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "console.h"
#include "sensor.h"

namespace
{

struct Options {
    std::string socket, store;
    bool silent = false, refuse = false, pieces = false, extra = false, stop_reading = false;
    int late_ms = 0, gap_ms = 30, wait_ms = 60000, flood_ms = 0, baud = 115200;
};

Options opt;
int line = -1;
bool line_dead;

// Named sets of misbehaviours, for scripts that call the loader: each stands for its options,
// taken where it stands on the command line. The usage text lists them from here, and the
// tests and the documents are held to this table.
struct Scenario {
    const char *name;
    const char *options; // as on the command line, "" for none
};
const Scenario scenarios[] = {
    {"normal", ""},            // answers at once and takes the image
    {"late", "--late 2000"},   // answers within the loader's 3 s, but late
    {"refuse", "--refuse"},    // "NAK" NUL
    {"silent", "--silent"},    // never answers
    {"pieces", "--pieces"},    // answers a byte at a time
    {"flood", "--flood 3000"}, // after the upload, 3 s of text on its console
};

const char options_text[] =
    "usage: vboard --socket PATH [options]\n"
    "  --socket PATH     listen on PATH (it appears once the board is ready)\n"
    "  --store FILE      write the received image to FILE\n"
    "  --silent          never answer the request\n"
    "  --refuse          answer \"NAK\\0\" instead of \"ACK\\0\"\n"
    "  --pieces          answer one byte per write, --gap ms apart\n"
    "  --gap MS          pause between the pieces (default 30)\n"
    "  --late MS         answer MS ms after the request\n"
    "  --extra           send \"EXTRA\" right after the answer, in the same write\n"
    "  --stop-reading    stop reading the line once the answer is out\n"
    "  --wait MS         give up when nobody connects within MS ms (default 60000)\n"
    "  --flood MS        after the image, send text lines at the line rate for MS ms\n"
    "  --baud RATE       the line rate the flood keeps to (default 115200)\n"
    "  --temp DEGREES    the simulated TMP275's temperature in C (default 25)\n"
    "  --scenario NAME   one of these sets of the options above, taken where it stands:\n";

void usage(FILE *f)
{
    fputs(options_text, f);
    int w = 0;
    for (const Scenario &sc : scenarios)
        w = std::max(w, (int)strlen(sc.name) + 2);
    for (const Scenario &sc : scenarios)
        fprintf(f, "%22s%-*s%s\n", "", w, sc.name, *sc.options ? sc.options : "(nothing)");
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
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void send_line(const void *p, size_t n)
{
    const char *c = (const char *)p;
    while (n > 0 && !line_dead) {
        ssize_t r = send(line, c, n, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            line_dead = true; // the far side is gone; the reads will see it
            return;
        }
        c += r;
        n -= (size_t)r;
    }
}

uint32_t be32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

std::string hex_bytes(const std::vector<uint8_t> &b)
{
    std::string s;
    char h[4];
    for (size_t i = 0; i < b.size(); i++) {
        snprintf(h, sizeof h, i ? " %02x" : "%02x", b[i]);
        s += h;
    }
    return s;
}

bool well_formed(const std::vector<uint8_t> &f)
{
    return f[0] == 'D' && f[1] == 'L' && f[6] == 0xaa && f[11] == 0xaa && f[12] == 0xaa &&
           f[13] == 0xaa && f[14] == 0xaa;
}

void answer()
{
    if (opt.late_ms)
        sleep_ms(opt.late_ms);
    std::string a(opt.refuse ? "NAK" : "ACK", 3);
    a += '\0';
    if (opt.extra)
        a += "EXTRA";
    if (!opt.pieces) {
        send_line(a.data(), a.size());
        return;
    }
    for (size_t i = 0; i < a.size(); i++) {
        if (i)
            sleep_ms(opt.gap_ms);
        send_line(&a[i], 1);
    }
}

// The flood: numbered text lines, from half a second after the image for --flood ms, kept
// to the line rate so that nothing piles up in the adapter; whole lines, then the prompt.
struct Flood {
    bool armed = false;
    double start = 0, end = 0;
    unsigned long long sent = 0;
    unsigned lines = 0; // lines begun
    std::string cur;
    size_t pos = 0;

    void arm()
    {
        armed = true;
        start = now_s() + 0.5;
        end = start + opt.flood_ms / 1000.0;
    }

    // Milliseconds the main loop may sleep before the next tick.
    int wait_ms() const
    {
        if (!armed)
            return -1;
        double t = now_s();
        return t < start ? (int)((start - t) * 1000) + 1 : 10;
    }

    void report() const
    {
        printf("board: flood 0x%08llx bytes, %u lines\n", sent, lines - (pos < cur.size()));
    }

    void tick()
    {
        double t = now_s();
        if (!armed || t < start || line_dead)
            return;
        double rate = opt.baud / 10.0; // bytes a second at 8N1
        double allowed = rate * ((t < end ? t : end) - start);
        // Behind by more than 100 ms (a stall, or a line slower than --baud): no catch-up
        // burst; the flood just sends less.
        if (allowed - (double)sent > rate / 10) {
            start += (allowed - (double)sent - rate / 10) / rate;
            allowed = (double)sent + rate / 10;
        }
        for (;;) {
            if (pos == cur.size()) {
                if (t >= end)
                    break;
                char b[96];
                snprintf(b, sizeof b,
                         "[flood %06u] 0123456789 ABCDEFGHIJKLMNOPQRSTUVWXYZ "
                         "abcdefghijklmnopqrstuvwxyz\r\n",
                         ++lines);
                cur = b;
                pos = 0;
            }
            size_t n = cur.size() - pos;
            if (t < end) {
                if ((double)sent >= allowed)
                    return;
                if (n > allowed - (double)sent)
                    n = (size_t)(allowed - (double)sent) + 1;
            }
            ssize_t k = send(line, cur.data() + pos, n, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (k < 0 && errno == EINTR)
                continue;
            if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return; // the line pushes back: the next tick goes on
            if (k <= 0) {
                line_dead = true;
                return;
            }
            sent += (size_t)k;
            pos += (size_t)k;
        }
        armed = false;
        report();
        console_show_prompt();
    }

    // The line closed: a flood under way reports what it sent.
    void closed()
    {
        if (armed && lines)
            report();
        armed = false;
    }
};

Flood flood;

// The download receiver: request frame, answer, image; then the console.
struct Receiver {
    enum { SCAN, FRAME, IMAGE, CONSOLE } state = SCAN;
    std::vector<uint8_t> frame, image;
    uint32_t addr = 0, size = 0, sum = 0;
    uint8_t type = 0;
    unsigned long skipped = 0;

    void report_skipped()
    {
        if (skipped)
            printf("board: skipped %lu bytes\n", skipped);
        skipped = 0;
    }

    void image_done()
    {
        printf("board: received 0x%08x bytes at 0x%08x type 0x%02x sum32 0x%08x\n", size, addr,
               type, sum);
        store();
        state = CONSOLE;
        console_start(send_line, image.data(), size, addr);
        if (opt.flood_ms)
            flood.arm();
        else
            console_show_prompt();
    }

    void store()
    {
        if (opt.store.empty())
            return;
        FILE *f = fopen(opt.store.c_str(), "wb");
        if (!f || fwrite(image.data(), 1, image.size(), f) != image.size())
            fprintf(stderr, "vboard: cannot write %s\n", opt.store.c_str());
        if (f)
            fclose(f);
    }

    // A whole frame is in: answer it, or report it and look for a request further on.
    void frame_done()
    {
        if (!well_formed(frame)) {
            printf("board: malformed request %s\n", hex_bytes(frame).c_str());
            std::vector<uint8_t> rest(frame.begin() + 1, frame.end());
            frame.clear();
            state = SCAN;
            feed(rest.data(), rest.size());
            return;
        }
        addr = be32(&frame[2]);
        size = be32(&frame[7]);
        type = frame[15];
        printf("board: request 0x%08x bytes at 0x%08x type 0x%02x\n", size, addr, type);
        fflush(stdout);
        frame.clear();
        if (opt.silent) {
            state = SCAN;
            return;
        }
        answer();
        if (opt.refuse) {
            state = SCAN;
            return;
        }
        image.clear();
        sum = 0;
        state = IMAGE;
        if (opt.stop_reading)
            return;
        if (size == 0)
            image_done();
    }

    void feed(const uint8_t *p, size_t n)
    {
        for (size_t i = 0; i < n; i++) {
            uint8_t c = p[i];
            switch (state) {
            case SCAN:
                if (c != 'D') {
                    skipped++;
                    break;
                }
                report_skipped();
                frame.assign(1, c);
                state = FRAME;
                break;
            case FRAME:
                frame.push_back(c);
                if (frame.size() == 16)
                    frame_done();
                if (opt.stop_reading && state == IMAGE)
                    return;
                break;
            case IMAGE:
                image.push_back(c);
                sum += c;
                if (image.size() == size)
                    image_done();
                break;
            case CONSOLE:
                console_feed(p + i, n - i);
                return;
            }
        }
    }

    void closed()
    {
        report_skipped();
        if (state == FRAME)
            printf("board: partial request %s\n", hex_bytes(frame).c_str());
        if (state == IMAGE && !opt.stop_reading) {
            printf("board: incomplete 0x%08zx of 0x%08x bytes at 0x%08x type 0x%02x sum32 "
                   "0x%08x\n",
                   image.size(), size, addr, type, sum);
            store();
        }
        if (state == CONSOLE) {
            flood.closed();
            console_end();
        }
        printf("board: line closed\n");
    }
};

// Binds a temporary name and renames it to the path: the path appearing means ready.
int listen_on(const std::string &path)
{
    sockaddr_un a{};
    std::string tmp = path + ".tmp" + std::to_string(getpid());
    if (tmp.size() >= sizeof a.sun_path) {
        fprintf(stderr, "vboard: socket path too long: %s\n", path.c_str());
        return -1;
    }
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path, tmp.c_str(), tmp.size() + 1);
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    unlink(tmp.c_str());
    if (s < 0 || bind(s, (sockaddr *)&a, sizeof a) != 0 || listen(s, 1) != 0 ||
        rename(tmp.c_str(), path.c_str()) != 0) {
        fprintf(stderr, "vboard: cannot listen on %s: %s\n", path.c_str(), strerror(errno));
        unlink(tmp.c_str());
        return -1;
    }
    return s;
}

enum {
    SOCKET = 1,
    STORE,
    SILENT,
    REFUSE,
    PIECES,
    GAP,
    LATE,
    EXTRA,
    STOP,
    WAIT,
    FLOOD,
    BAUD,
    TEMP,
    SCENARIO,
    HELP
};
const option longopts[] = {
    {"socket", required_argument, nullptr, SOCKET},
    {"store", required_argument, nullptr, STORE},
    {"silent", no_argument, nullptr, SILENT},
    {"refuse", no_argument, nullptr, REFUSE},
    {"pieces", no_argument, nullptr, PIECES},
    {"gap", required_argument, nullptr, GAP},
    {"late", required_argument, nullptr, LATE},
    {"extra", no_argument, nullptr, EXTRA},
    {"stop-reading", no_argument, nullptr, STOP},
    {"wait", required_argument, nullptr, WAIT},
    {"flood", required_argument, nullptr, FLOOD},
    {"baud", required_argument, nullptr, BAUD},
    {"temp", required_argument, nullptr, TEMP},
    {"scenario", required_argument, nullptr, SCENARIO},
    {"help", no_argument, nullptr, HELP},
    {nullptr, 0, nullptr, 0},
};

bool ms(const char *s, int &to)
{
    char *end;
    long v = strtol(s, &end, 10);
    if (*end || v < 0 || v > 86400000)
        return false;
    to = (int)v;
    return true;
}

bool scenario(const char *name);

// One option (its value in longopts) with its argument; false when the argument does not fit.
bool take(int c, const char *arg)
{
    switch (c) {
    case SOCKET:
        opt.socket = arg;
        return true;
    case STORE:
        opt.store = arg;
        return true;
    case SILENT:
        opt.silent = true;
        return true;
    case REFUSE:
        opt.refuse = true;
        return true;
    case PIECES:
        opt.pieces = true;
        return true;
    case EXTRA:
        opt.extra = true;
        return true;
    case STOP:
        opt.stop_reading = true;
        return true;
    case GAP:
        return ms(arg, opt.gap_ms);
    case LATE:
        return ms(arg, opt.late_ms);
    case WAIT:
        return ms(arg, opt.wait_ms);
    case FLOOD:
        return ms(arg, opt.flood_ms);
    case BAUD:
        return ms(arg, opt.baud) && opt.baud >= 300 && opt.baud <= 3000000;
    case TEMP: {
        uint16_t reg;
        if (sensor_parse(arg, &reg))
            return false;
        sensor_set(reg);
        return true;
    }
    case SCENARIO:
        return scenario(arg);
    case HELP:
        usage(stdout);
        exit(0);
    default:
        return false;
    }
}

// The options a scenario stands for, each taken as if it stood on the command line.
bool scenario(const char *name)
{
    const Scenario *sc = nullptr;
    for (const Scenario &x : scenarios)
        if (strcmp(x.name, name) == 0)
            sc = &x;
    if (!sc) {
        fprintf(stderr, "vboard: unknown scenario '%s'\n", name);
        return false;
    }
    std::vector<std::string> words;
    for (const char *p = sc->options; *p;) {
        size_t n = strcspn(p, " ");
        if (n)
            words.emplace_back(p, n);
        p += n + (p[n] == ' ');
    }
    for (size_t i = 0; i < words.size(); i++) {
        const option *o = longopts;
        while (o->name && words[i] != std::string("--") + o->name)
            o++;
        bool with_arg = o->name && o->has_arg == required_argument;
        if (!o->name || o->val == SCENARIO || (with_arg && i + 1 == words.size()) ||
            !take(o->val, with_arg ? words[++i].c_str() : nullptr)) {
            fprintf(stderr, "vboard: scenario '%s' has a bad option '%s'\n", name,
                    words[i].c_str());
            return false;
        }
    }
    return true;
}

bool parse(int argc, char **argv)
{
    int c;
    while ((c = getopt_long(argc, argv, "", longopts, nullptr)) != -1)
        if (!take(c, optarg))
            return false;
    return optind == argc && !opt.socket.empty();
}

volatile sig_atomic_t told_to_stop;

void stop_waiting(int)
{
    told_to_stop = 1;
}

// Waits up to --wait ms for a connection on l, or until SIGUSR1 (the program that was to
// connect has ended): a connection it made before it ended is still taken.
bool connection_came(int l, const sigset_t &waiting)
{
    pollfd p{l, POLLIN, 0};
    double end = now_s() + opt.wait_ms / 1000.0;
    for (;;) {
        double left = told_to_stop ? 0 : std::max(0.0, end - now_s());
        timespec ts{(time_t)left, (long)((left - (time_t)left) * 1e9)};
        int r = ppoll(&p, 1, &ts, &waiting);
        if (r >= 0)
            return r == 1;
        if (errno != EINTR)
            return false;
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (!parse(argc, argv)) {
        usage(stderr);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IOLBF, 0);

    // Blocked from here on but in ppoll, so that SIGUSR1 ends only the wait for the line.
    sigset_t usr1, waiting;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigprocmask(SIG_BLOCK, &usr1, &waiting);
    sigdelset(&waiting, SIGUSR1);
    struct sigaction sa = {};
    sa.sa_handler = stop_waiting;
    sigaction(SIGUSR1, &sa, nullptr);

    int l = listen_on(opt.socket);
    if (l < 0)
        return 2;
    if (!connection_came(l, waiting)) {
        printf("board: nobody connected\n");
        unlink(opt.socket.c_str());
        return 3;
    }
    line = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    close(l);
    unlink(opt.socket.c_str()); // one connection only
    if (line < 0) {
        fprintf(stderr, "vboard: accept: %s\n", strerror(errno));
        return 2;
    }

    Receiver r;
    uint8_t buf[4096];
    for (;;) {
        if (opt.stop_reading && r.state == Receiver::IMAGE) {
            printf("board: stopped reading\n");
            // Only the far side's close ends this: poll for the hang-up, read nothing.
            pollfd h{line, 0, 0};
            while (poll(&h, 1, -1) < 0 && errno == EINTR) {
            }
            break;
        }
        pollfd in{line, POLLIN, 0};
        int ready = poll(&in, 1, flood.wait_ms());
        if (ready < 0 && errno != EINTR)
            break;
        if (ready > 0) {
            ssize_t n = recv(line, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            r.feed(buf, (size_t)n);
        }
        flood.tick();
    }
    r.closed();
    close(line);
    return 0;
}
