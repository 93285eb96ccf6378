// Fuzzer of the loader's command line and image file handling.
//
// It runs the built loader (in the test, the ASan + UBSan build) over the virtual adapter
// with generated argument vectors and file kinds, predicts each run from the command line
// rules, and checks it byte for byte: stdout, stderr, the exit status, no sanitizer report,
// no crash or hang, and for runs that reach a board the frame, the image and the terminal's
// bytes that the board received, with a pty's settings put back exactly. A run that would
// wait on a slow line gets no adapter or a failing one instead, so runs take milliseconds.
//
//   loader_cli_fuzz [-s SECONDS] [-j JOBS] [-r SEED] [-o FAILDIR] CORPUS_DIR|CASE_FILE...
//
// Every case file given, or found in a directory, runs first; then generated cases (fresh
// ones and mutations of those files) run until the time is up. A failing case is written
// to FAILDIR with every choice made for it, so that running that file alone replays it.
//
// Case file: one item a line, '#' starts a comment.
//   arg TEXT       one argument, argv[0] first; \\ and \xHH escapes; "@name" is a file kind
//   nobody         run as uid 65534, so that file permissions count
//   cap MB         allocation limit of the run
//   link MODE      none (no adapter) | fault NAME | device (no board) | board
//   answer HEX..   the board's answer, sent in `split` pieces
//   split N
//   unplug K       the adapter is unplugged after the frame and K image bytes
//   input HEX..    typed on the terminal (-t) before the run; a 04 follows
//   outcome CLASS  the class the run must end in
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace
{

using Rng = std::mt19937_64;

const std::string L = LOADER_BIN;

// ---- Cases --------------------------------------------------------------------------------

enum class Link { Choose, None, Fault, Device, Board };

struct Case {
    std::vector<std::string> args;
    bool nobody = false;
    int cap_mb = 0; // 0: chosen per run
    Link link = Link::Choose;
    std::string fault;
    Bytes answer = bytes(std::string("ACK\0", 4));
    int split = 1;
    long unplug = -1;
    Bytes input;
    std::string outcome;
    std::string origin; // file or generator, for messages
};

std::string escape(const std::string &s)
{
    std::string r;
    char t[8];
    for (unsigned char c : s) {
        if (c == '\\')
            r += "\\\\";
        else if (c >= 0x20 && c < 0x7f)
            r += (char)c;
        else {
            snprintf(t, sizeof t, "\\x%02x", c);
            r += t;
        }
    }
    return r;
}

bool unescape(const std::string &s, std::string *out)
{
    out->clear();
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] != '\\') {
            *out += s[i];
            continue;
        }
        if (i + 1 < s.size() && s[i + 1] == '\\') {
            *out += '\\';
            i++;
        } else if (i + 3 < s.size() && s[i + 1] == 'x' && isxdigit((unsigned char)s[i + 2]) &&
                   isxdigit((unsigned char)s[i + 3])) {
            char c = (char)std::stoi(s.substr(i + 2, 2), nullptr, 16);
            if (c == 0)
                return false; // an argument cannot hold a NUL
            *out += c;
            i += 3;
        } else
            return false;
    }
    return true;
}

bool parse_hex(const std::string &s, Bytes *b)
{
    std::istringstream in(s);
    std::string w;
    b->clear();
    while (in >> w) {
        if (w.size() != 2 || !isxdigit((unsigned char)w[0]) || !isxdigit((unsigned char)w[1]))
            return false;
        b->push_back((uint8_t)std::stoi(w, nullptr, 16));
    }
    return true;
}

// Parses a case file's text; false with *why set on a malformed line.
bool parse_case(const std::string &text, Case *c, std::string *why)
{
    std::istringstream in(text);
    std::string line;
    int no = 0;
    while (std::getline(in, line)) {
        no++;
        if (line.empty() || line[0] == '#')
            continue;
        size_t sp = line.find(' ');
        std::string key = line.substr(0, sp),
                    rest = sp == std::string::npos ? "" : line.substr(sp + 1);
        bool ok = true;
        if (key == "arg") {
            std::string a;
            ok = unescape(rest, &a);
            c->args.push_back(a);
        } else if (key == "nobody")
            c->nobody = true;
        else if (key == "cap")
            ok = (c->cap_mb = atoi(rest.c_str())) > 0;
        else if (key == "link") {
            if (rest == "none")
                c->link = Link::None;
            else if (rest == "device")
                c->link = Link::Device;
            else if (rest == "board")
                c->link = Link::Board;
            else if (rest.rfind("fault ", 0) == 0) {
                c->link = Link::Fault;
                c->fault = rest.substr(6);
            } else
                ok = false;
        } else if (key == "answer") // fewer than four bytes would leave the loader waiting
            ok = parse_hex(rest, &c->answer) && c->answer.size() >= 4;
        else if (key == "split")
            ok = (c->split = atoi(rest.c_str())) > 0;
        else if (key == "unplug")
            ok = (c->unplug = atol(rest.c_str())) > 0;
        else if (key == "input")
            ok = parse_hex(rest, &c->input);
        else if (key == "outcome")
            c->outcome = rest;
        else
            ok = false;
        if (!ok) {
            *why = "line " + std::to_string(no) + ": " + line;
            return false;
        }
    }
    return true;
}

std::string format_case(const Case &c)
{
    std::string s;
    for (auto &a : c.args)
        s += "arg " + escape(a) + "\n";
    if (c.nobody)
        s += "nobody\n";
    if (c.cap_mb)
        s += "cap " + std::to_string(c.cap_mb) + "\n";
    switch (c.link) {
    case Link::Choose:
        break;
    case Link::None:
        s += "link none\n";
        break;
    case Link::Fault:
        s += "link fault " + c.fault + "\n";
        break;
    case Link::Device:
        s += "link device\n";
        break;
    case Link::Board:
        s += "link board\nanswer " + hex(c.answer, false) + "\nsplit " + std::to_string(c.split) +
             "\n";
        if (c.unplug > 0)
            s += "unplug " + std::to_string(c.unplug) + "\n";
        if (!c.input.empty())
            s += "input " + hex(c.input, false) + "\n";
        break;
    }
    if (!c.outcome.empty())
        s += "outcome " + c.outcome + "\n";
    return s;
}

// ---- The files a run may name -------------------------------------------------------------

void sparse(const std::string &path, off_t size)
{
    int fd = creat(path.c_str(), 0644);
    if (fd < 0 || ftruncate(fd, size) != 0)
        throw std::runtime_error("sparse file " + path);
    close(fd);
}

// What stat, open and a read tell of a path, as the run's user.
struct Probe {
    int stat_rc = -1, err = 0;
    mode_t mode = 0;
    off_t size = 0;
    dev_t rdev = 0;
    bool reads = false;      // opens for reading (regular files only)
    bool short_read = false; // delivers fewer bytes than its size (small regular files only)
    bool opens_rw = false;   // opens as the terminal does
    bool tty = false;
};

const off_t kContentMax = 1 << 20; // regular files up to this size are read whole

Probe probe_here(const std::string &path, std::string *content)
{
    Probe p;
    struct stat st;
    p.stat_rc = stat(path.c_str(), &st);
    p.err = errno;
    if (p.stat_rc == 0) {
        p.mode = st.st_mode;
        p.size = st.st_size;
        p.rdev = st.st_rdev;
        if (S_ISREG(st.st_mode)) {
            int fd = open(path.c_str(), O_RDONLY);
            p.reads = fd >= 0;
            if (fd >= 0 && st.st_size <= kContentMax) {
                std::string buf((size_t)st.st_size, '\0');
                ssize_t got = 0, k;
                while (got < st.st_size && (k = read(fd, &buf[got], buf.size() - got)) > 0)
                    got += k;
                p.short_read = got < st.st_size;
                if (content)
                    *content = buf.substr(0, (size_t)got);
            }
            if (fd >= 0)
                close(fd);
        }
    }
    int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY);
    p.opens_rw = fd >= 0;
    if (fd >= 0) {
        p.tty = isatty(fd);
        close(fd);
    }
    return p;
}

// As uid 65534 the probe runs in a child of its own; the content is not needed there.
Probe probe(const std::string &path, bool nobody, std::string *content = nullptr)
{
    if (!nobody || geteuid() != 0)
        return probe_here(path, content);
    int pp[2];
    if (pipe(pp))
        throw std::runtime_error("pipe");
    pid_t pid = fork();
    if (pid == 0) {
        close(pp[0]);
        Probe p;
        if (setgid(65534) == 0 && setuid(65534) == 0)
            p = probe_here(path, nullptr);
        if (write(pp[1], &p, sizeof p) != (ssize_t)sizeof p)
            _exit(1);
        _exit(0);
    }
    close(pp[1]);
    Probe p;
    bool ok = read(pp[0], &p, sizeof p) == (ssize_t)sizeof p;
    close(pp[0]);
    waitpid(pid, nullptr, 0);
    if (!ok)
        throw std::runtime_error("probe " + path);
    return p;
}

// The image file classes of the loader's file test, in the order it makes them.
std::string image_class(const Probe &p)
{
    if (p.stat_rc != 0)
        return p.err == ENOENT ? "enoent" : "stat";
    if (!S_ISREG(p.mode))
        return "notreg";
    if ((uint64_t)p.size >> 32)
        return "toolarge";
    if (!p.reads)
        return "openfail";
    if (p.short_read)
        return "readfail";
    return "ok";
}

// One worker's files, terminal and line; every run of the worker uses them in turn.
struct Files {
    Scratch s;
    Pty pty;
    termios tty0{}; // every run starts the pty with these settings
    std::string ttyfifo;
    int fifo_fd = -1; // held open, so that what was written waits in the FIFO
    std::string san;  // the sanitizer logs' folder
    std::map<std::string, std::string> kinds;

    Files()
    {
        auto &k = kinds;
        k["empty"] = s.file("empty.bin", "");
        k["small"] = s.image("small.bin", 97);
        k["ctrl"] = s.file("ctrl.bin", {'a', 'b', 0x04, 'c', 'd', '\n'});
        k["word"] = s.file("word.bin", "typed\r\n");
        sparse(k["mid"] = s.path("mid.bin"), 40 << 20);
        sparse(k["big"] = s.path("big.bin"), (3LL << 30) + 7);
        sparse(k["huge4g"] = s.path("huge4g.bin"), 4LL << 30);
        sparse(k["huge"] = s.path("huge.bin"), (5LL << 30) + 3);
        mkfifo((k["fifo"] = s.path("fifo")).c_str(), 0644);
        mkdir((k["dir"] = s.path("dir")).c_str(), 0755);
        symlink("loop2", (k["loop"] = s.path("loop1")).c_str());
        symlink("loop1", s.path("loop2").c_str());
        symlink("self", (k["self"] = s.path("self")).c_str());
        symlink("missing.bin", (k["dangling"] = s.path("dangling")).c_str());
        symlink("small.bin", (k["link"] = s.path("link")).c_str());
        symlink("link", (k["chain"] = s.path("chain")).c_str());
        symlink("dir", (k["linkdir"] = s.path("linkdir")).c_str());
        chmod(s.image("unreadable.bin", 16).c_str(), 0);
        k["unreadable"] = s.path("unreadable.bin");
        mkdir(s.path("locked").c_str(), 0700);
        k["locked"] = s.image("locked/x", 8);
        k["notdir"] = k["small"] + "/x";
        k["missing"] = s.path("missing.bin");
        k["long"] = s.dir;
        while (k["long"].size() < 5000)
            k["long"] += "/" + std::string(200, 'a');
        k["devnull"] = "/dev/null";
        k["root"] = "/";
        // Sysfs attributes claim a page and deliver less: a short read.
        const char *sys = "/sys/devices/system/cpu/online";
        struct stat st;
        if (stat(sys, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
            k["short"] = sys;

        sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", (k["sock"] = s.path("sock")).c_str());
        int sfd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (sfd < 0 || bind(sfd, (sockaddr *)&a, sizeof a) != 0)
            throw std::runtime_error("socket file");
        close(sfd);

        k["pty"] = pty.path;
        tcgetattr(pty.slave, &tty0);
        cfmakeraw(&tty0);             // typed bytes wait as data, a 04 included
        tty0.c_lflag |= ISIG | ECHOE; // the loader clears these: a wrong restore shows
        tcsetattr(pty.slave, TCSANOW, &tty0);
        tcgetattr(pty.slave, &tty0);
        fcntl(pty.master, F_SETFL, O_NONBLOCK);

        mkfifo((k["ttyfifo"] = ttyfifo = s.path("ttyfifo")).c_str(), 0644);
        fifo_fd = open(ttyfifo.c_str(), O_RDWR | O_NONBLOCK);

        mkdir((san = s.path("san")).c_str(), 0777);
        chmod(san.c_str(), 01777); // a run as nobody writes its log here too
    }
    ~Files()
    {
        if (fifo_fd >= 0)
            close(fifo_fd);
    }

    std::string resolve(const std::string &a) const
    {
        if (a.size() > 1 && a[0] == '@') {
            auto it = kinds.find(a.substr(1));
            if (it != kinds.end())
                return it->second;
        }
        return a;
    }

    // Empties the pty and the terminal FIFO and puts the pty's settings back.
    void reset_terminal()
    {
        char buf[4096];
        tcsetattr(pty.slave, TCSANOW, &tty0);
        tcflush(pty.slave, TCIOFLUSH);
        while (read(pty.master, buf, sizeof buf) > 0) {
        }
        while (read(fifo_fd, buf, sizeof buf) > 0) {
        }
    }
};

// What each kind must be for the root and for nobody: a fixture that is wrong shows here
// rather than as a disagreement of the loader.
void check_files(const Files &f)
{
    struct Want {
        const char *kind, *root, *nobody;
    } wants[] = {
        {"empty", "ok", "ok"},
        {"small", "ok", "ok"},
        {"mid", "ok", "ok"},
        {"big", "ok", "ok"},
        {"huge4g", "toolarge", "toolarge"},
        {"huge", "toolarge", "toolarge"},
        {"fifo", "notreg", "notreg"},
        {"dir", "notreg", "notreg"},
        {"loop", "stat", "stat"},
        {"self", "stat", "stat"},
        {"dangling", "enoent", "enoent"},
        {"link", "ok", "ok"},
        {"chain", "ok", "ok"},
        {"linkdir", "notreg", "notreg"},
        {"unreadable", "ok", "openfail"},
        {"locked", "ok", "stat"},
        {"notdir", "stat", "stat"},
        {"missing", "enoent", "enoent"},
        {"long", "stat", "stat"},
        {"devnull", "notreg", "notreg"},
        {"sock", "notreg", "notreg"},
        {"pty", "notreg", "notreg"},
        {"short", "readfail", "readfail"},
    };
    for (auto &w : wants) {
        if (!f.kinds.count(w.kind))
            continue;
        for (bool nobody : {false, true}) {
            std::string got = image_class(probe(f.kinds.at(w.kind), nobody));
            if (got != (nobody ? w.nobody : w.root))
                throw std::runtime_error(std::string("file kind ") + w.kind + " is " + got +
                                         (nobody ? " for nobody" : " for root"));
        }
    }
}

// ---- The model of a run -------------------------------------------------------------------

const std::set<int> good_baud = {300,    600,    1200,   2400,    4800,    9600,
                                 14400,  19200,  38400,  57600,   115200,  230400,
                                 460800, 500000, 921600, 1000000, 1500000, 3000000};
// Positive rates libftdi 0.20 refuses for the FT232R (more than 5 % from the nearest rate it
// makes), found by trying every rate up to 3300000 on the library over the virtual adapter.
bool baud_refused(int b)
{
    return b < 175 || (b > 1575000 && b <= 2000000) || (b > 2100000 && b < 2857143) || b > 3150000;
}

const std::map<std::string, std::string> open_fault = {
    {"busses", "-1 (usb_find_busses() failed)"},
    {"devices", "-2 (usb_find_devices() failed)"},
    {"open", "-4 (usb_open() failed)"},
    {"claim", "-5 (unable to claim usb device. Make sure the default FTDI driver is not in use)"},
    {"reset", "-6 (ftdi_usb_reset failed)"},
    {"baud", "-7 (set baudrate failed)"},
    {"perm", "-8 (inappropriate permissions on device!)"},
    {"close", "-10 (unable to close device)"},
};

uint32_t atox(const std::string &t)
{
    size_t i = t.rfind("0x", 0) == 0 ? 2 : 0;
    uint32_t v = 0;
    for (; i < t.size(); i++) {
        char c = t[i];
        v <<= 4;
        if (c >= '0' && c <= '9')
            v += c - '0';
        else if (c >= 'a' && c <= 'f')
            v += c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v += c - 'A' + 10;
    }
    return v;
}

// The part of a run decided by the command line and the image file alone.
struct Front {
    std::vector<std::string> argv; // as the loader gets them
    std::string out, err, cls;
    int status = 255;
    bool version = false;
    bool link = false; // reaches the link's open
    int baud = 9600;
    bool tmode = false;
    std::string tty, content;
    uint32_t size = 0, addr = 0, type = 0;
};

Front front(const std::vector<std::string> &args, bool nobody, int cap_mb)
{
    Front f;
    f.argv = args;
    if (f.argv.empty())
        f.argv = {""}; // the kernel gives an empty argument vector an empty argv[0]
    auto &a = f.argv;
    size_t n = a.size();
    if (n == 2 && a[1] == "-v") {
        f.version = true;
        f.status = 0;
        f.cls = "version";
        return f;
    }
    if (n < 5 || n % 2 == 0) {
        f.out = "usage: " + a[0] + " DEV *.bin 0xXXXXXXXX 0xXX [-b baudrate] [-t tty]\n";
        f.cls = "usage";
        return f;
    }
    Probe p = probe(a[2], nobody, &f.content);
    f.cls = image_class(p);
    const std::string q = "'" + a[2] + "'";
    if (f.cls == "enoent")
        f.err = "error: " + q + " does not exist\r\n";
    else if (f.cls == "stat")
        f.err = "error: stat() fails for " + q + "\r\n";
    else if (f.cls == "notreg")
        f.err = "error: " + q + " is a not a regular file (or a sym. link)\r\n";
    else if (f.cls == "toolarge")
        f.err = "error: " + q + " is too large (4 GiB or more)\r\n";
    else if (f.cls == "openfail")
        f.err = "error: " + q + " open failed\r\n";
    if (f.cls != "ok" && f.cls != "readfail")
        return f;
    if (a[1] != "libftdi") {
        f.out = "DEV ignored [libftdi version]\n";
        f.cls = "dev";
        return f;
    }
    for (size_t i = 5; i + 1 < n; i++) {
        if (a[i] == "-t") {
            f.tty = a[i + 1];
            f.tmode = true;
        }
        if (a[i] == "-b")
            f.baud = atoi(a[i + 1].c_str());
    }
    f.size = (uint32_t)p.size;
    f.addr = atox(a[3]);
    f.type = atox(a[4]);
    f.out = banner;
    if (f.size > (uint64_t)cap_mb << 20) {
        f.out += "error: [alloc. " + std::to_string((int)f.size) + "] failed\n";
        f.cls = "alloc";
        return f;
    }
    if (f.cls == "readfail") {
        f.err = "error: " + q + " read failed\r\n";
        return f;
    }
    f.link = true;
    return f;
}

// The model against the documented examples, so that a rule read wrongly shows here and
// not as an agreement with the same misreading.
void check_model(const Files &w)
{
    const std::pair<const char *, uint32_t> hex[] = {
        {"0x1F", 0x1F}, {"0x1f", 0x1F},           {"1F", 0x1F},
        {"0X1F", 0x1F}, {"1-2", 0x102},           {"", 0},
        {"0x", 0},      {"0x1ff", 0x1ff},         {"123456789", 0x23456789},
        {"x0x1", 1},    {"ffffffff", 0xffffffff},
    };
    for (auto &h : hex)
        if (atox(h.first) != h.second)
            throw std::runtime_error(std::string("model: atox of ") + h.first);
    const std::string img = w.kinds.at("small");
    struct Scan {
        std::vector<std::string> opts;
        int baud;
        const char *tty; // null: no terminal mode
    } scans[] = {
        {{"-b", "-t", "P", "X"}, 0, "P"},
        {{"-t", "A", "-t", "B"}, 9600, "B"},
        {{"-x", "1", "-b", "19200", "-x", "-t"}, 19200, nullptr},
        {{"-b", "abc"}, 0, nullptr},
        {{"-b", "2147483648"}, -2147483647 - 1, nullptr},
    };
    for (auto &sc : scans) {
        std::vector<std::string> a = {"ld", "libftdi", img, "0", "0"};
        a.insert(a.end(), sc.opts.begin(), sc.opts.end());
        Front f = front(a, false, 1024);
        if (!f.link || f.baud != sc.baud || f.tmode != !!sc.tty || (sc.tty && f.tty != sc.tty))
            throw std::runtime_error("model: option scan of " + sc.opts[0] + " " + sc.opts[1]);
    }
}

// What the terminal of -t gives the terminal mode, when that can be known beforehand.
struct TtyIn {
    enum { OpenFails, Input, Unknown } kind = Unknown;
    bool tty = false;
    Bytes sent; // what the terminal mode sends before it ends
};

TtyIn predict_tty(const Front &f, const Case &c, const Files &w)
{
    TtyIn t;
    std::string content;
    Probe p = probe(f.tty, c.nobody, &content);
    if (!p.opens_rw)
        t.kind = TtyIn::OpenFails;
    else if (f.tty == w.pty.path || f.tty == w.ttyfifo) {
        t.kind = TtyIn::Input;
        t.tty = f.tty == w.pty.path;
        t.sent = c.input;
    } else if (S_ISCHR(p.mode) && p.rdev == makedev(1, 3)) // /dev/null: the end at once
        t.kind = TtyIn::Input;
    else if (S_ISREG(p.mode) && p.size <= 64 && !p.short_read) {
        t.kind = TtyIn::Input;
        t.sent = bytes(content.substr(0, content.find('\x04')));
    }
    return t;
}

struct Expect {
    std::string out, err, cls;
    int status = 255;
    bool version = false;
    Bytes frame, image, sent; // what the board must receive
    size_t image_max = 0;     // an unplugged upload delivers a prefix of at most this
};

Expect predict(const Front &f, const Case &c, const TtyIn &t)
{
    Expect e;
    e.out = f.out;
    e.err = f.err;
    e.cls = f.cls;
    e.status = f.status;
    e.version = f.version;
    if (!f.link)
        return e;
    e.cls = "link";
    auto set_baud = [&](const std::string &why) {
        e.out += "unable to set baudrate: " + why + "\n";
    };
    auto baud_ok = [&] {
        if (f.baud <= 0)
            set_baud("-1 (Silly baudrate <= 0.)");
        else if (baud_refused(f.baud))
            set_baud("-1 (Unsupported baudrate. Note: bitbang baudrates are automatically "
                     "multiplied by 4)");
        else
            return true;
        return false;
    };
    switch (c.link) {
    case Link::Choose:
    case Link::None:
        e.out += "unable to open ftdi device: -3 (device not found)\n";
        return e;
    case Link::Fault:
        if (c.fault == "baud-later") {
            if (baud_ok())
                set_baud("-2 (Setting new baudrate failed)");
        } else
            e.out += "unable to open ftdi device: " + open_fault.at(c.fault) + "\n";
        return e;
    case Link::Device:
    case Link::Board:
        if (!baud_ok())
            return e;
        break;
    }
    char t8[16];
    snprintf(t8, sizeof t8, "0x%02x", f.type);
    e.out = report(f.baud, t8, f.size, f.addr, f.tmode ? f.tty : "");
    if (f.tmode && f.tty.empty()) // report() leaves out an empty path's line
        e.out.insert(banner.size(), "tty    : \n");
    auto be32 = [&](uint32_t v) {
        for (int s = 24; s >= 0; s -= 8)
            e.frame.push_back((uint8_t)(v >> s));
    };
    e.frame = {'D', 'L'};
    be32(f.addr);
    e.frame.push_back(0xAA);
    be32(f.size);
    e.frame.insert(e.frame.end(), {0xAA, 0xAA, 0xAA, 0xAA, 0x43});
    e.status = 1;
    if (c.link == Link::Device) { // no far end: no answer
        e.out += "\ntimeout\n\n";
        e.cls = "timeout";
        return e;
    }
    Bytes r(4, 0);
    std::copy_n(c.answer.begin(), std::min<size_t>(4, c.answer.size()), r.begin());
    char dump[64];
    snprintf(dump, sizeof dump, "dl |0x%02x|0x%02x|0x%02x|0x%02x|\n", r[0], r[1], r[2], r[3]);
    e.out += dump;
    if (r != bytes(std::string("ACK\0", 4))) {
        e.out += "\ninvalid response\n\n\n";
        e.cls = "refused";
        return e;
    }
    e.out += " \nuploading data... ";
    Bytes img(f.content.begin(), f.content.end());
    if (c.unplug > 0) {
        e.out += "failed (-19)\n\n";
        e.cls = "failed";
        e.image = img;
        e.image_max = (size_t)c.unplug;
        return e;
    }
    e.out += "done";
    e.image = img;
    e.image_max = img.size();
    e.status = 0;
    e.cls = "done";
    if (!f.tmode) {
        e.out += "\n\n";
        return e;
    }
    e.out += "\n\n[terminal mode] CTRL+D to quit\n\n";
    if (t.kind == TtyIn::OpenFails) {
        e.out += "failed to open tty [" + f.tty + "]\n";
        e.status = 1;
        e.cls = "ttyfail";
    } else
        e.cls = "terminal";
    if (!t.tty)
        e.out += "isatty error\ntcgetattr error\ntcgetattr error\n";
    e.out += "\n\n";
    e.sent = t.sent;
    return e;
}

// ---- Generation ---------------------------------------------------------------------------

const std::vector<std::string> image_kinds = {
    "@empty",   "@small",   "@ctrl",       "@word",   "@mid",    "@big",      "@huge4g",
    "@huge",    "@fifo",    "@dir",        "@loop",   "@self",   "@dangling", "@link",
    "@chain",   "@linkdir", "@unreadable", "@locked", "@notdir", "@missing",  "@long",
    "@devnull", "@root",    "@sock",       "@pty",    "@short",  "@ttyfifo"};
const std::vector<std::string> tty_kinds = {
    "@pty",   "@pty", "@ttyfifo", "@ttyfifo", "@devnull",    "@word", "@ctrl",
    "@empty", "@dir", "@missing", "@small",   "@unreadable", "@root", "@fifo"};
const std::vector<std::string> words = {
    "-v",       "-t",     "-b",   "-x",  "libftdi", "LIBFTDI", "libftdi ", "ftdi",      "",
    "0x",       "0X1F",   "0x1f", "1F",  "1-2",     "0x1ff",   "ffffffff", "123456789", "-1",
    "9600",     "115200", "0",    "abc", "-",       "--",      "-tt",      "-b9600",    "%s%n",
    "\xff\xfe", "\n",     ".",    "..",  "/",       "-T",      "-B"};
const std::vector<std::string> baud_words = {"9600",
                                             "115200",
                                             "3000000",
                                             "921600",
                                             "300",
                                             "0",
                                             "-9600",
                                             "abc",
                                             " 57600",
                                             "+19200",
                                             "1500000x",
                                             "0x2580",
                                             "2000000",
                                             "1",
                                             "2147483647",
                                             "2147483648",
                                             "99999999999999999999",
                                             "-2147483648",
                                             "4294967296",
                                             "",
                                             "-t",
                                             "-b",
                                             "1000000",
                                             "460800"};

int pick_int(Rng &r, int lo, int hi)
{
    return std::uniform_int_distribution<int>(lo, hi)(r);
}

bool chance(Rng &r, double p)
{
    return std::uniform_real_distribution<double>(0, 1)(r) < p;
}

template <class T> const T &pick(Rng &r, const std::vector<T> &v)
{
    return v[(size_t)pick_int(r, 0, (int)v.size() - 1)];
}

std::string random_text(Rng &r)
{
    size_t n = chance(r, 0.05) ? (size_t)pick_int(r, 256, 65536) : (size_t)pick_int(r, 0, 24);
    std::string s;
    for (size_t i = 0; i < n; i++)
        s += (char)(chance(r, 0.8) ? pick_int(r, 0x20, 0x7e) : pick_int(r, 1, 255));
    return s;
}

std::string hex_text(Rng &r)
{
    static const char digits[] = "0123456789abcdefABCDEFxXg-. ";
    std::string s = chance(r, 0.6) ? "0x" : chance(r, 0.3) ? "0X" : "";
    int n = pick_int(r, 0, 12);
    for (int i = 0; i < n; i++)
        s += chance(r, 0.9) ? digits[pick_int(r, 0, 21)] : digits[pick_int(r, 22, 27)];
    return s;
}

std::string token(Rng &r)
{
    switch (pick_int(r, 0, 6)) {
    case 0:
        return pick(r, image_kinds);
    case 1:
        return pick(r, tty_kinds);
    case 2:
        return pick(r, baud_words);
    case 3:
        return hex_text(r);
    case 4:
        return random_text(r);
    default:
        return pick(r, words);
    }
}

std::string program(Rng &r)
{
    if (chance(r, 0.85))
        return L;
    return chance(r, 0.5) ? std::string(chance(r, 0.5) ? "./ld" : "") : random_text(r);
}

// A command line of the documented form, with pairs, odd counts and the scan's step of 1.
Case structured(Rng &r)
{
    Case c;
    c.origin = "structured";
    static const std::vector<std::string> readable = {"@empty", "@small", "@ctrl",
                                                      "@word",  "@link",  "@chain"};
    std::string image = chance(r, 0.5)   ? pick(r, readable)
                        : chance(r, 0.9) ? pick(r, image_kinds)
                                         : token(r);
    c.args = {program(r), chance(r, 0.85) ? "libftdi" : token(r), image, hex_text(r), hex_text(r)};
    int pairs = pick_int(r, 0, 3);
    for (int i = 0; i < pairs; i++) {
        switch (pick_int(r, 0, 5)) {
        case 0:
        case 1:
            c.args.insert(c.args.end(), {"-b", pick(r, baud_words)});
            break;
        case 2:
        case 3:
            c.args.insert(c.args.end(), {"-t", pick(r, tty_kinds)});
            break;
        case 4: // a value that is also an option name: "-b -t PATH X"
            c.args.insert(c.args.end(), {"-b", "-t", pick(r, tty_kinds), token(r)});
            break;
        default:
            c.args.insert(c.args.end(), {token(r), token(r)});
        }
    }
    if (chance(r, 0.1))
        c.args.push_back(chance(r, 0.5) ? "-t" : token(r)); // an even count
    return c;
}

Case random_case(Rng &r)
{
    Case c;
    c.origin = "random";
    int n = pick_int(r, 0, 11);
    for (int i = 0; i < n; i++)
        c.args.push_back(i == 0 ? program(r) : token(r));
    return c;
}

// Changes the arguments; what the file chose for the run is chosen afresh.
void mutate(Case &c, Rng &r)
{
    Case fresh;
    fresh.args = c.args;
    fresh.nobody = c.nobody;
    fresh.origin = c.origin + "+mutated";
    c = fresh;
    int rounds = pick_int(r, 1, 3);
    for (int k = 0; k < rounds; k++) {
        int n = (int)c.args.size();
        int i = n ? pick_int(r, 0, n - 1) : 0;
        switch (pick_int(r, 0, 7)) {
        case 0:
            if (n)
                c.args[(size_t)i] = token(r);
            break;
        case 1:
            c.args.insert(c.args.begin() + pick_int(r, 0, n), token(r));
            break;
        case 2:
            if (n)
                c.args.erase(c.args.begin() + i);
            break;
        case 3:
            if (n)
                c.args.insert(c.args.begin() + i, c.args[(size_t)i]);
            break;
        case 4:
            if (n > 1)
                std::swap(c.args[(size_t)i], c.args[(size_t)pick_int(r, 0, n - 1)]);
            break;
        case 5: // one byte changed, added or removed
            if (n) {
                std::string &a = c.args[(size_t)i];
                size_t at = a.empty() ? 0 : (size_t)pick_int(r, 0, (int)a.size() - 1);
                int how = a.empty() ? 1 : pick_int(r, 0, 2);
                char ch = (char)pick_int(r, 1, 255);
                if (how == 0)
                    a[at] = ch;
                else if (how == 1)
                    a.insert(a.begin() + (long)at, ch);
                else
                    a.erase(at, 1);
            }
            break;
        case 6:
            c.nobody = !c.nobody;
            break;
        default:
            if (n)
                c.args[(size_t)i] = pick(r, chance(r, 0.5) ? image_kinds : tty_kinds);
        }
    }
}

void decide_cap(Case &c, Rng &r)
{
#ifdef LOADER_SANITIZED
    if (!c.cap_mb)
        c.cap_mb = chance(r, 0.2) ? 32 : 1024;
#else
    // An address space limit instead: much lower would stop the loader's start, and an
    // outcome written for a lower limit no longer holds.
    (void)r;
    if (c.cap_mb && c.cap_mb != 1024)
        c.outcome.clear();
    c.cap_mb = 1024;
#endif
}

// Chooses the link, when the case leaves it open. A board is only given to runs whose whole
// exchange takes a fraction of a second and can be predicted.
void decide_link(Case &c, const Front &f, const Files &w, Rng &r)
{
    if (c.link != Link::Choose)
        return;
    if (!f.link) {
        c.link = Link::None;
        return;
    }
    bool board = !c.nobody && good_baud.count(f.baud);
    if (board && f.tmode) {
        Case probe_case = c;
        probe_case.input.clear();
        board = predict_tty(f, probe_case, w).kind != TtyIn::Unknown;
    }
    double line_s = (36.0 + f.size) * 10 / std::max(f.baud, 1);
    if (board && line_s < 0.15 && chance(r, 0.6)) {
        c.link = Link::Board;
        c.unplug = -1;
        c.input.clear();
        if (chance(r, 0.7)) {
            c.answer = bytes(std::string("ACK\0", 4));
            if (!f.tmode) // after an answer, bytes the terminal mode would show
                for (int i = pick_int(r, 0, 3); i > 0; i--)
                    c.answer.push_back((uint8_t)pick_int(r, 0, 255));
            if (f.size >= 2 && chance(r, 0.2))
                c.unplug = pick_int(r, 1, (int)f.size - 1);
        } else {
            c.answer.clear();
            for (int i = pick_int(r, 4, 6); i > 0; i--)
                c.answer.push_back(chance(r, 0.5) ? (uint8_t) "ACK"[pick_int(r, 0, 2)]
                                                  : (uint8_t)pick_int(r, 0, 255));
            if (c.answer[0] == 'A' && c.answer[1] == 'C' && c.answer[2] == 'K' && !c.answer[3])
                c.answer[3] = '!';
        }
        c.split = pick_int(r, 1, 4);
        if (f.tmode && (f.tty == w.pty.path || f.tty == w.ttyfifo)) {
            // Bytes the pty would take as signals are left out; 04 ends the run.
            for (int i = pick_int(r, 0, 24); i > 0; i--) {
                uint8_t b = (uint8_t)pick_int(r, 0, 255);
                if (b != 0x04 && b != 0x03 && b != 0x1a && b != 0x1c)
                    c.input.push_back(b);
            }
        }
        return;
    }
    int k = pick_int(r, 0, 9);
    if (k < 4)
        c.link = Link::None;
    else if (k < 8) {
        static const std::vector<std::string> faults = {
            "busses", "devices", "open", "claim", "reset", "baud", "perm", "close", "baud-later"};
        c.link = Link::Fault;
        c.fault = pick(r, faults);
    } else
        c.link = baud_refused(f.baud) ? Link::Device : Link::None;
}

// ---- Running and checking -----------------------------------------------------------------

bool exited(pid_t pid)
{
    siginfo_t si = {};
    return waitid(P_PID, (id_t)pid, &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == pid;
}

std::vector<std::string> take_logs(const std::string &dir)
{
    std::vector<std::string> logs;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return logs;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::string p = dir + "/" + e->d_name;
        std::ifstream in(p);
        std::stringstream ss;
        ss << in.rdbuf();
        logs.push_back(ss.str());
        unlink(p.c_str());
    }
    closedir(d);
    return logs;
}

std::string shown(const std::string &s)
{
    const size_t max = 600;
    std::string e = escape(s.substr(0, max));
    return "\"" + e + "\"" + (s.size() > max ? "... (" + std::to_string(s.size()) + " bytes)" : "");
}

std::string shown(const Bytes &b)
{
    return shown(std::string(b.begin(), b.end()));
}

struct Outcome {
    std::string cls;  // the class the model gave the run
    std::string fail; // empty when the run was right
};

Outcome run_case(Files &w, Case c, Rng &rng, Case *decided)
{
    std::vector<std::string> args;
    for (auto &a : c.args)
        args.push_back(w.resolve(a));
    decide_cap(c, rng);
    Front f = front(args, c.nobody, c.cap_mb);
    decide_link(c, f, w, rng);
    *decided = c;
    TtyIn tin;
    if (f.tmode && c.link == Link::Board)
        tin = predict_tty(f, c, w);
    Expect e = predict(f, c, tin);
    Outcome oc;
    oc.cls = e.cls;

    w.reset_terminal();
    if (c.link == Link::Board && f.tmode) {
        Bytes typed = c.input;
        typed.push_back(0x04);
        if (f.tty == w.pty.path)
            w.pty.type(std::string(typed.begin(), typed.end()));
        else if (f.tty == w.ttyfifo &&
                 write(w.fifo_fd, typed.data(), typed.size()) != (ssize_t)typed.size())
            throw std::runtime_error("fifo write");
    }
    unlink(w.s.log().c_str());
    take_logs(w.san);

    Options o;
    std::string san = "log_path=" + w.san + "/log";
#ifdef LOADER_SANITIZED
    o.env = {"ASAN_OPTIONS=exitcode=86:detect_leaks=1:allocator_may_return_null=1:"
             "max_allocation_size_mb=" +
                 std::to_string(c.cap_mb) + ":" + san,
             "UBSAN_OPTIONS=exitcode=86:halt_on_error=1:print_stacktrace=1:" + san};
#else
    o.mem_limit = (size_t)c.cap_mb << 20;
#endif
    o.as_nobody = c.nobody;
    if (c.link == Link::None)
        o.env.push_back("VFTDI_DEVICES=0");
    if (c.link == Link::Fault)
        o.env.push_back("VFTDI_FAULT=" + c.fault);
    if (c.link == Link::Board && c.unplug > 0)
        o.env.push_back("VFTDI_UNPLUG_AFTER_BYTES=" + std::to_string(16 + c.unplug));

    std::unique_ptr<Line> board;
    if (c.link == Link::Board)
        board.reset(new Line(Line::listen(w.s.line())));
    Bytes frame, image, sent, extra;
    bool connected = false, hung = false;
    o.during = [&](pid_t pid) {
        double deadline = now_s() + 10;
        if (board) {
            while (!(connected = board->accept(10)) && !exited(pid) && now_s() < deadline) {
            }
            if (connected) {
                frame = board->read(16, 3000);
                size_t step = (c.answer.size() + c.split - 1) / c.split;
                for (size_t i = 0; i < c.answer.size(); i += step) {
                    if (i)
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    board->write(
                        Bytes(c.answer.begin() + (long)i,
                              c.answer.begin() + (long)std::min(c.answer.size(), i + step)));
                }
                image = board->read(e.image.size(), 3000);
                sent = board->read(e.sent.size(), 3000);
                extra = board->read(1 << 16, 3000); // ends when the line closes
            }
        }
        while (!exited(pid)) {
            if (now_s() > deadline) {
                hung = true;
                kill(pid, SIGKILL);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    };
    Result res = run_loader(w.s, args, o);

    std::vector<std::string> problems;
    auto bad = [&](const std::string &what) { problems.push_back(what); };
    for (auto &log : take_logs(w.san)) {
        // With the allocation limit the sanitizer only warns of the refused request.
        static const std::regex warn("==[0-9]+==WARNING: AddressSanitizer failed to allocate "
                                     "0x[0-9a-f]+ bytes\n");
        if (!(e.cls == "alloc" && std::regex_match(log, warn)))
            bad("sanitizer report:\n" + log);
    }
    if (hung)
        bad("no end within 10 s");
    else if (res.termsig)
        bad("ended by signal " + std::to_string(res.termsig));
    else if (res.status != e.status)
        bad("exit status " + std::to_string(res.status) + ", expected " + std::to_string(e.status));
    static const std::regex version("UNIX [A-Z][a-z]{2} [ 1-3][0-9] [0-9]{4}\n");
    if (e.version ? !std::regex_match(res.out, version) : res.out != e.out)
        bad("stdout " + shown(res.out) + "\n  expected " +
            (e.version ? std::string("the version line") : shown(e.out)));
    if (res.err != e.err)
        bad("stderr " + shown(res.err) + "\n  expected " + shown(e.err));
    if (board) {
        if (!connected && !e.frame.empty())
            bad("the board was never reached");
        if (frame != e.frame)
            bad("frame " + hex(frame) + ", expected " + hex(e.frame));
        size_t same =
            (size_t)(std::mismatch(image.begin(), image.end(), e.image.begin(), e.image.end())
                         .first -
                     image.begin());
        if (c.unplug > 0 ? same < image.size() || image.size() > e.image_max : image != e.image)
            bad("image of " + std::to_string(image.size()) + " bytes, the first " +
                std::to_string(same) + " right; expected " +
                (c.unplug > 0 ? "at most " + std::to_string(e.image_max) + " of " : "") +
                "the file's " + std::to_string(e.image.size()));
        if (sent != e.sent)
            bad("terminal bytes " + shown(sent) + ", expected " + shown(e.sent));
        if (!extra.empty())
            bad("bytes past the end " + shown(extra));
    }
    termios now{};
    tcgetattr(w.pty.slave, &now);
    if (!same_settings(now, w.tty0))
        bad("the pty's settings were not put back");
    char junk[256];
    ssize_t k = read(w.pty.master, junk, sizeof junk);
    if (k > 0)
        bad("the pty got " + shown(std::string(junk, (size_t)k)));
    if (!c.outcome.empty() && c.outcome != e.cls)
        bad("the case ends as " + e.cls + ", not as " + c.outcome);

    if (!problems.empty()) {
        std::string s = "case (" + c.origin + "):\n" + format_case(c) + "outcome " + e.cls + "\n";
        for (auto &p : problems)
            s += "  " + p + "\n";
        std::string log = w.s.read_log();
        if (!log.empty())
            s += "adapter log:\n" + log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
        oc.fail = s;
    }
    return oc;
}

// ---- Driver -------------------------------------------------------------------------------

struct Shared {
    std::vector<Case> seeds;
    double until = 0;
    uint64_t seed = 0;
    std::string faildir;
    std::mutex mu;
    std::map<std::string, long> classes, links;
    long runs = 0, generated = 0;
    int failures = 0;
};

const char *link_name(const Case &c)
{
    switch (c.link) {
    case Link::None:
        return "no adapter";
    case Link::Fault:
        return "failing adapter";
    case Link::Device:
        return "adapter, no board";
    case Link::Board:
        return c.unplug > 0 ? "board, unplugged" : "board";
    default:
        return "?";
    }
}

void record(Shared &sh, int id, const Case &c, const Outcome &oc)
{
    std::lock_guard<std::mutex> g(sh.mu);
    sh.runs++;
    sh.classes[oc.cls]++;
    sh.links[link_name(c)]++;
    if (oc.fail.empty())
        return;
    int n = ++sh.failures;
    fprintf(stderr, "FAIL %d (worker %d) %s\n", n, id, oc.fail.c_str());
    if (!sh.faildir.empty() && n <= 20) {
        std::string p = sh.faildir + "/loader_cli_failure" + std::to_string(n) + ".case";
        std::ofstream out(p);
        std::istringstream msg(oc.fail);
        std::string line;
        std::getline(msg, line); // the text after the case's own lines, as comments
        out << "# " << line << "\n" << format_case(c);
        bool past = false;
        while (std::getline(msg, line)) {
            past = past || line.rfind("  ", 0) == 0;
            if (past)
                out << "# " << line << "\n";
        }
        fprintf(stderr, "  replay: %s %s\n", "loader_cli_fuzz", p.c_str());
    }
}

void worker(Shared &sh, int id, int jobs)
{
    Rng rng(sh.seed + (uint64_t)id * 0x9e3779b97f4a7c15ull);
    Files w;
    check_files(w);
    check_model(w);
    for (size_t i = (size_t)id; i < sh.seeds.size(); i += (size_t)jobs) {
        Case d;
        Outcome oc = run_case(w, sh.seeds[i], rng, &d);
        record(sh, id, d, oc);
    }
    while (now_s() < sh.until) {
        {
            std::lock_guard<std::mutex> g(sh.mu);
            if (sh.failures >= 5)
                return;
            sh.generated++;
        }
        // Mostly command lines of the documented form, which get past the file test.
        Case c;
        int k = pick_int(rng, 0, 19);
        if (k < 6 && !sh.seeds.empty())
            mutate(c = pick(rng, sh.seeds), rng);
        else
            c = k < 18 ? structured(rng) : random_case(rng);
        if (chance(rng, 0.1))
            c.nobody = true;
        Case d;
        Outcome oc = run_case(w, c, rng, &d);
        record(sh, id, d, oc);
    }
}

bool load(const std::string &path, std::vector<Case> *out)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        fprintf(stderr, "%s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    std::vector<std::string> files;
    if (S_ISDIR(st.st_mode)) {
        DIR *d = opendir(path.c_str());
        while (dirent *e = d ? readdir(d) : nullptr) {
            std::string n = e->d_name;
            if (n.size() > 5 && n.substr(n.size() - 5) == ".case")
                files.push_back(path + "/" + n);
        }
        if (d)
            closedir(d);
        std::sort(files.begin(), files.end());
    } else
        files.push_back(path);
    for (auto &p : files) {
        std::ifstream in(p);
        std::stringstream ss;
        ss << in.rdbuf();
        Case c;
        std::string why;
        if (!parse_case(ss.str(), &c, &why)) {
            fprintf(stderr, "%s: %s\n", p.c_str(), why.c_str());
            return false;
        }
        c.origin = p;
        out->push_back(c);
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    Shared sh;
    double seconds = 40;
    int jobs = 4;
    sh.seed = (uint64_t)std::chrono::steady_clock::now().time_since_epoch().count();
    if (const char *e = getenv("LOADER_CLI_FUZZ_SECONDS"))
        seconds = atof(e);
    if (const char *e = getenv("LOADER_CLI_FUZZ_JOBS"))
        jobs = atoi(e);
    if (const char *e = getenv("LOADER_CLI_FUZZ_SEED"))
        sh.seed = strtoull(e, nullptr, 0);
    int opt;
    while ((opt = getopt(argc, argv, "s:j:r:o:")) != -1) {
        if (opt == 's')
            seconds = atof(optarg);
        else if (opt == 'j')
            jobs = atoi(optarg);
        else if (opt == 'r')
            sh.seed = strtoull(optarg, nullptr, 0);
        else if (opt == 'o')
            sh.faildir = optarg;
        else {
            fprintf(stderr,
                    "usage: %s [-s SECONDS] [-j JOBS] [-r SEED] [-o FAILDIR] "
                    "CORPUS_DIR|CASE_FILE...\n",
                    argv[0]);
            return 2;
        }
    }
    for (int i = optind; i < argc; i++)
        if (!load(argv[i], &sh.seeds))
            return 2;
    jobs = std::max(1, jobs);

    // Relative names of the generated arguments resolve in an empty folder.
    Scratch cwd;
    if (chdir(cwd.dir.c_str()) != 0)
        return 2;
    signal(SIGPIPE, SIG_IGN);
    printf("loader: %s\nseed %llu, %d workers, %.0f s, %zu cases from files\n", L.c_str(),
           (unsigned long long)sh.seed, jobs, seconds, sh.seeds.size());
    fflush(stdout);
    double t0 = now_s();
    sh.until = t0 + seconds;
    std::vector<std::thread> ts;
    std::vector<std::string> errors(jobs);
    for (int i = 0; i < jobs; i++)
        ts.emplace_back([&, i] {
            try {
                worker(sh, i, jobs);
            } catch (const std::exception &ex) {
                errors[i] = ex.what();
            }
        });
    for (auto &t : ts)
        t.join();
    if (chdir("/") != 0)
        return 2;

    printf("%ld runs (%ld generated) in %.1f s\n", sh.runs, sh.generated, now_s() - t0);
    for (auto &c : sh.classes)
        printf("  %-9s %ld\n", c.first.c_str(), c.second);
    for (auto &c : sh.links)
        printf("  %-18s %ld\n", c.first.c_str(), c.second);
    for (auto &e : errors)
        if (!e.empty()) {
            fprintf(stderr, "worker error: %s\n", e.c_str());
            sh.failures++;
        }
    printf(sh.failures ? "%d failures\n" : "no failures\n", sh.failures);
    return sh.failures ? 1 : 0;
}
