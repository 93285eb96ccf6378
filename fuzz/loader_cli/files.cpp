// The files a run of loader_cli_fuzz may name: see loader_cli.h.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include "loader_cli.h"

// Sets up the files, links, devices and FIFOs that runs name, and finds out how the system answers
// for them. The Files constructor records each path in kinds, which resolve uses to replace
// "@name". probe collects the results of stat, open and read, image_class reduces them to one
// word, and check_files compares that word with a table for both users. The constructor also saves
// tty0 and opens the descriptors without blocking; reset_terminal depends on both to empty the
// terminal and the FIFO. Large files get their size from ftruncate alone, without any data being
// written.
static void sparse(const std::string &path, off_t size)
{
    int fd = creat(path.c_str(), 0644);
    if (fd < 0 || ftruncate(fd, size) != 0)
        throw std::runtime_error("sparse file " + path);
    close(fd);
}

static const off_t kContentMax = 1 << 20; // regular files up to this size are read whole

// *content is written only for a regular file that opens and is no larger than kContentMax;
// otherwise the caller's string stays as it was.
static Probe probe_here(const std::string &path, std::string *content)
{
    Probe p;
    struct stat st;
    p.stat_rc = stat(path.c_str(), &st);
    // Means something only when stat failed, and image_class looks at it only then.
    p.err = errno;
    if (p.stat_rc == 0) {
        p.mode = st.st_mode;
        p.size = st.st_size;
        p.rdev = st.st_rdev;
        if (S_ISREG(st.st_mode)) {
            int fd = open(path.c_str(), O_RDONLY);
            p.reads = fd >= 0;
            // Larger files such as the 40 MB @mid are opened but not read, so both read flags stay
            // false for them.
            if (fd >= 0 && st.st_size <= kContentMax) {
                // One byte more than the size: a /proc file claims 0 and yields more.
                std::string buf((size_t)st.st_size + 1, '\0');
                // read may deliver in pieces, so the loop goes on until the buffer is full, the
                // file ends or an error comes. A 97-byte file has a buffer of 98 and stops at 97,
                // which sets neither flag below.
                ssize_t got = 0, k;
                while (got < (ssize_t)buf.size() && (k = read(fd, &buf[got], buf.size() - got)) > 0)
                    got += k;
                p.short_read = got < st.st_size;
                p.long_read = got > st.st_size;
                if (content)
                    *content = buf.substr(0, (size_t)got);
            }
            if (fd >= 0)
                close(fd);
        }
    }
    // A FIFO or a regular file is the typed side alone: read only.
    bool typed_only = p.stat_rc == 0 && (S_ISFIFO(p.mode) || S_ISREG(p.mode));
    // Without O_NONBLOCK, opening a FIFO for reading would wait for a writer. O_NOCTTY keeps a
    // terminal from becoming this process's controlling one.
    int fd = open(path.c_str(), (typed_only ? O_RDONLY : O_RDWR) | O_NONBLOCK | O_NOCTTY);
    p.opens_rw = fd >= 0;
    if (fd >= 0) {
        p.tty = isatty(fd);
        close(fd);
    }
    return p;
}

// As uid 65534 the probe runs in a child of its own; the content is not needed there.
Probe probe(const std::string &path, bool nobody, std::string *content)
{
    // Only root can switch to another user, so without root the answer is for the current user
    // even when nobody is set.
    if (!nobody || geteuid() != 0)
        return probe_here(path, content);
    int pp[2];
    if (pipe(pp))
        throw std::runtime_error("pipe");
    pid_t pid = fork();
    if (pid == 0) {
        close(pp[0]);
        Probe p;
        // The group goes first, because after setuid the process no longer has the right to change
        // it.
        if (setgid(65534) == 0 && setuid(65534) == 0)
            p = probe_here(path, nullptr);
        // The raw bytes can cross the pipe because both ends are the same program and Probe holds
        // only plain values.
        if (write(pp[1], &p, sizeof p) != (ssize_t)sizeof p)
            _exit(1);
        // _exit skips the destructors and buffered output that the child inherited as copies from
        // its parent.
        _exit(0);
    }
    // With the parent's write end closed, a child that dies early makes the read below return 0
    // instead of waiting forever.
    close(pp[1]);
    Probe p;
    bool ok = read(pp[0], &p, sizeof p) == (ssize_t)sizeof p;
    close(pp[0]);
    waitpid(pid, nullptr, 0);
    if (!ok)
        throw std::runtime_error("probe " + path);
    return p;
}

// The first test that matches decides, so the order counts: a folder is notreg whatever its size
// or permissions.
std::string image_class(const Probe &p)
{
    if (p.stat_rc != 0)
        return p.err == ENOENT ? "enoent" : "stat";
    if (!S_ISREG(p.mode))
        return "notreg";
    // True from 4 GiB up: @huge4g, exactly 4 << 30 bytes, shifts to 1, while @big at 3 GiB and 7
    // bytes shifts to 0.
    if ((uint64_t)p.size >> 32)
        return "toolarge";
    if (!p.reads)
        return "openfail";
    if (p.short_read || p.long_read)
        return "readfail";
    return "ok";
}

Files::Files()
{
    auto &k = kinds;
    k["empty"] = s.file("empty.bin", "");
    k["small"] = s.image("small.bin", 97);
    k["ctrl"] = s.file("ctrl.bin", {'a', 'b', 0x04, 'c', 'd', '\n'});
    k["word"] = s.file("word.bin", "typed\r\n");
    sparse(k["mid"] = s.path("mid.bin"), 40 << 20);
    // The LL matters, since 3 << 30 does not fit an int. The assignment inside the call stores the
    // path in kinds and passes it on.
    sparse(k["big"] = s.path("big.bin"), (3LL << 30) + 7);
    sparse(k["huge4g"] = s.path("huge4g.bin"), 4LL << 30);
    sparse(k["huge"] = s.path("huge.bin"), (5LL << 30) + 3);
    mkfifo((k["fifo"] = s.path("fifo")).c_str(), 0644);
    mkdir((k["dir"] = s.path("dir")).c_str(), 0755);
    // loop1 and loop2 point at each other, so stat fails with ELOOP and not ENOENT, which makes
    // the class stat.
    symlink("loop2", (k["loop"] = s.path("loop1")).c_str());
    symlink("loop1", s.path("loop2").c_str());
    symlink("self", (k["self"] = s.path("self")).c_str());
    symlink("missing.bin", (k["dangling"] = s.path("dangling")).c_str());
    symlink("small.bin", (k["link"] = s.path("link")).c_str());
    symlink("link", (k["chain"] = s.path("chain")).c_str());
    symlink("dir", (k["linkdir"] = s.path("linkdir")).c_str());
    // Mode 0 stops uid 65534 at the open, while root still reads the file.
    chmod(s.image("unreadable.bin", 16).c_str(), 0);
    k["unreadable"] = s.path("unreadable.bin");
    // Others cannot pass through a 0700 folder, so for uid 65534 stat itself fails on the file
    // inside.
    mkdir(s.path("locked").c_str(), 0700);
    k["locked"] = s.image("locked/x", 8);
    // A regular file used as a folder gives ENOTDIR, which is a different class from a missing
    // file.
    k["notdir"] = k["small"] + "/x";
    k["missing"] = s.path("missing.bin");
    k["long"] = s.dir;
    // Each turn adds 201 characters until the path is past Linux's limit of 4096. Each name stays
    // below the limit of 255, so it is the whole length that fails.
    while (k["long"].size() < 5000)
        k["long"] += "/" + std::string(200, 'a');
    k["devnull"] = "/dev/null";
    k["root"] = "/";
    // Sysfs attributes claim a page and deliver less: a short read.
    const char *sys = "/sys/devices/system/cpu/online";
    struct stat st;
    // The kind is added only where the system behaves this way; elsewhere check_files skips it and
    // resolve leaves "@short" as plain text.
    if (stat(sys, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        k["short"] = sys;
    // A /proc file claims 0 bytes and yields more.
    if (stat("/proc/version", &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0)
        k["proc"] = "/proc/version";

    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", (k["sock"] = s.path("sock")).c_str());
    int sfd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (sfd < 0 || bind(sfd, (sockaddr *)&a, sizeof a) != 0)
        throw std::runtime_error("socket file");
    // The socket file that bind made stays in the folder after the close.
    close(sfd);

    k["pty"] = pty.path;
    tcgetattr(pty.slave, &tty0);
    cfmakeraw(&tty0);             // typed bytes wait as data, a 04 included
    tty0.c_lflag |= ISIG | ECHOE; // the loader clears these: a wrong restore shows
    tcsetattr(pty.slave, TCSANOW, &tty0);
    // Read back because tcsetattr may succeed with only part of the settings taken; tty0 then
    // holds what the terminal really has.
    tcgetattr(pty.slave, &tty0);
    // Lets the read loop in reset_terminal end once nothing is left.
    fcntl(pty.master, F_SETFL, O_NONBLOCK);

    mkfifo((k["ttyfifo"] = ttyfifo = s.path("ttyfifo")).c_str(), 0644);
    fifo_fd = open(ttyfifo.c_str(), O_RDWR | O_NONBLOCK);

    mkdir((san = s.path("san")).c_str(), 0777);
    // mkdir's mode is cut by the umask, chmod's is not.
    chmod(san.c_str(), 01777); // a run as nobody writes its log here too
}

Files::~Files()
{
    if (fifo_fd >= 0)
        close(fifo_fd);
}

// An unknown "@name" or a lone "@" comes back unchanged and is then an ordinary argument.
std::string Files::resolve(const std::string &a) const
{
    if (a.size() > 1 && a[0] == '@') {
        auto it = kinds.find(a.substr(1));
        if (it != kinds.end())
            return it->second;
    }
    return a;
}

void Files::reset_terminal()
{
    char buf[4096];
    tcsetattr(pty.slave, TCSANOW, &tty0);
    // Drops what is queued at the slave; the loop below takes what has already reached the master.
    tcflush(pty.slave, TCIOFLUSH);
    while (read(pty.master, buf, sizeof buf) > 0) {
    }
    while (read(fifo_fd, buf, sizeof buf) > 0) {
    }
}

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
        {"proc", "readfail", "readfail"},
    };
    for (auto &w : wants) {
        // Kinds that depend on the machine, such as short and proc, may be absent.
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
