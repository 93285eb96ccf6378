// The lab board's fixture: see lab_fixture.h.
#include "lab_fixture.h"

#include <gtest/gtest.h>
#include <stdarg.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "texts.h"

// Gives text the line ends it has on the serial line: "a\n" becomes "a\r\n". Apply it once only,
// since a second pass would double the carriage return.
std::string wire(const std::string &s)
{
    std::string o;
    for (char c : s)
        o += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return o;
}

// Formats like printf. Results longer than 1023 characters are cut.
std::string fmt(const char *f, ...)
{
    char b[1024];
    va_list ap;
    va_start(ap, f);
    vsnprintf(b, sizeof b, f, ap);
    va_end(ap);
    return b;
}

// ---- The boards --------------------------------------------------------------------------

// MIPS: a3 = the RAM size, as the boot passes it, then a jump to the receiver's entry.
static Bytes mips_back(const LabKind &k)
{
    const uint32_t entry = k.receiver_addr;
    // The RAM size is a whole number of megabytes, so its low 16 bits are zero and one lui is
    // enough. ori does not sign-extend, so the entry's halves need no carry correction: 0x80123456
    // is built from 0x8012 and 0x3456. The nop fills the delay slot of jr.
    const uint32_t code[] = {
        0x3c070000u | (LAB_RAM_MB << 20) >> 16, // lui a3, RAM >> 16
        0x3c080000u | entry >> 16,              // lui t0, entry >> 16
        0x35080000u | (entry & 0xffff),         // ori t0, t0, entry & 0xffff
        0x01000008u,                            // jr t0
        0,                                      // nop
    };
    Bytes b;
    // Each word goes out lowest byte first, as the little-endian board fetches it.
    for (uint32_t w : code)
        for (int sh = 0; sh < 32; sh += 8)
            b.push_back((uint8_t)(w >> sh));
    return b;
}

// ARM: ldr pc, [pc, #-4] and the entry's address.
static Bytes arm_back(const LabKind &k)
{
    Bytes b;
    // In ARM state pc reads as the instruction's address plus 8, so pc - 4 is the word right after
    // the ldr. The two words must stay adjacent and in this order.
    for (uint32_t w : {0xe51ff004u, k.receiver_addr})
        for (int sh = 0; sh < 32; sh += 8)
            b.push_back((uint8_t)(w >> sh));
    return b;
}

// The values are positional and must follow the field order of LabKind. The mask 0x1fffffff turns
// a kernel segment address into the physical one that word() reads, for example 0x80100000 into
// 0x00100000. The two symbol names bound the code in which listening() takes the receiver to be
// napping.
const LabKind malta = {"malta",
                       "QEMU's MIPS Malta",
                       LAB_LAUNCHER,
                       LAB_ENV,
                       LAB_RECEIVER,
                       LAB_RECEIVER_WATCH,
                       LAB_RECEIVER_QUICK,
                       LAB_RECEIVER_SLOW,
                       LAB_APP,
                       LAB_APP_ADDR,
                       LAB_RECEIVER_ADDR,
                       0x80000000u,
                       0x1fffffffu,
                       LAB_NM,
                       "cpu_idle",
                       "cpu_boot_exceptions",
                       "pc=0x",
                       mips_back};

// The null pointer stands where malta names its slow receiver; this board has none, so a test that
// wants one must check first. The mask of all ones leaves addresses as they are.
const LabKind versatile = {"versatile",
                           "QEMU's ARM Versatile/PB",
                           LAB_ARM_LAUNCHER,
                           LAB_ENV_DIR "/lab-arm.env",
                           LAB_ARM_DIR "/receiver.elf",
                           LAB_ARM_DIR "/receiver-watch.elf",
                           LAB_ARM_DIR "/receiver-quick.elf",
                           nullptr,
                           LAB_ARM_DIR "/app.bin",
                           LAB_ARM_APP_ADDR,
                           LAB_ARM_RECEIVER_ADDR,
                           0,
                           0xffffffffu,
                           LAB_ARM_NM,
                           "cpu_idle",
                           "cpu_idle_end",
                           "R15=",
                           arm_back};

const std::vector<const LabKind *> &lab_kinds()
{
    static const std::vector<const LabKind *> v = {&malta, &versatile};
    return v;
}

// The result becomes part of a test name, so a kind's name may hold only letters, digits and
// underscores.
std::string lab_kind_name(const testing::TestParamInfo<const LabKind *> &i)
{
    return i.param->name;
}

// Returns nullptr when the need is met, else the reason as text. The answers come from probe(), so
// the first call for a kind runs its launcher.
const char *LabKind::lacks(LabNeed n) const
{
    const Probe &p = probe(*this);
    // The board is recognised by address, so a copy of versatile would be treated as the MIPS one.
    bool arm = this == &versatile;
    switch (n) {
    case LabNeed::qemu:
        if (arm && !*LAB_ARM_DIR)
            return "this build has no ARM firmware (Debian package gcc-arm-none-eabi)";
        if (!p.qemu)
            return arm ? "no qemu-system-arm on this machine (Debian package qemu-system-arm)"
                       : "no qemu-system-mipsel on this machine (Debian package qemu-system-mips)";
        return nullptr;
    // Without QEMU the probe reports no sensor either, so ask for LabNeed::qemu first to get the
    // more basic reason.
    case LabNeed::sensor:
        return p.sensor ? nullptr
                        : "this machine's QEMU has no TMP105 model (scripts/qemu-tmp105.sh "
                          "builds one)";
    case LabNeed::paced_line:
        if (p.paced)
            return nullptr;
        return arm ? "QEMU's PL011 takes a byte only when its FIFO has room and reports no "
                     "line error: nothing can overrun"
                   : "this machine's QEMU hands the board a byte only when its UART has room, "
                     "so nothing can overrun (scripts/qemu-tmp105.sh builds one whose UART is "
                     "a real line)";
    }
    // A need without a case above counts as met.
    return nullptr;
}

// The first line a command prints, run as every child of the suite is (fork_child).
static std::string first_line(const std::vector<std::string> &argv)
{
    Scratch s;
    Child c(argv, s.dir);
    // A failing command and one that prints nothing look the same to the caller: an empty string.
    if (c.wait(60000) != 0)
        return "";
    std::string out = c.out();
    return out.substr(0, out.find('\n'));
}

Bytes app_image(const LabKind &k)
{
    return bytes(slurp(k.app));
}

// The program stays unchanged at the front and only the tail is filler. size must be at least the
// program's own size, because the subtraction is unsigned and would wrap.
Bytes padded_app(const LabKind &k, size_t size, uint8_t seed)
{
    Bytes img = app_image(k), pad = pattern(size - img.size(), seed);
    img.insert(img.end(), pad.begin(), pad.end());
    return img;
}

std::string banner_for(const Bytes &img, uint32_t addr)
{
    // A plain sum of unsigned bytes, modulo 2^32: the bytes ff 02 give 0x101. The text is returned
    // without wire(), which session() applies, whereas starting_for() applies it itself.
    uint32_t sum = 0;
    for (uint8_t c : img)
        sum += c;
    return fmt(LAB_BANNER, (unsigned)img.size(), addr, sum);
}

// The host's POSIX cksum, as the README tells a person to run it.
std::string starting_for(const std::string &path, uint32_t addr)
{
    unsigned long crc = 0, size = 0;
    // cksum prints the checksum before the size. On failure the returned text matches no receiver
    // output, so the comparison in session() shows the cause.
    if (sscanf(first_line({"/usr/bin/env", "cksum", path}).c_str(), "%lu %lu", &crc, &size) != 2)
        return "(cksum failed)";
    return wire(fmt(RCV_STARTING, (unsigned)size, addr, (unsigned)crc));
}

const Probe &probe(const LabKind &k)
{
    // Each kind is probed once per process, and a failed probe is kept as well. References handed
    // out stay valid because a map does not move its elements.
    static std::map<const LabKind *, Probe> probes;
    auto it = probes.find(&k);
    if (it != probes.end())
        return it->second;
    Probe r;
    r.what = first_line({"/bin/bash", k.launcher, "--probe"});
    // An empty line means the launcher failed, which counts as having no QEMU, just as an answer
    // starting with "none" does.
    r.qemu = r.what.rfind("none", 0) != 0 && !r.what.empty();
    r.sensor = r.qemu && r.what.find(" sensor") != std::string::npos;
    // The second launcher run happens only when there is a QEMU to ask.
    r.paced = r.qemu && first_line({"/bin/bash", k.launcher, "--probe-line"}) == "paced";
    return probes[&k] = r;
}

// ---- QMP --------------------------------------------------------------------------------

bool Qmp::open(const std::string &path)
{
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    // Up to 500 tries with 10 ms between them, so about 5 s for QEMU to start accepting.
    for (int i = 0; i < 500; i++, sleep_ms(10)) {
        // A socket of its own for each try: one whose connect failed is not reused.
        if (fd >= 0)
            close(fd);
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Once connected there is no further try. The greeting must be read first, and
        // qmp_capabilities must come before anything else, since QEMU refuses other commands until
        // then.
        if (fd >= 0 && connect(fd, (sockaddr *)&a, sizeof a) == 0)
            return line().find("QMP") != std::string::npos &&
                   command(R"({"execute":"qmp_capabilities"})").find("return") != std::string::npos;
    }
    return false;
}

Qmp::~Qmp()
{
    if (fd >= 0)
        close(fd);
}

std::string Qmp::command(const std::string &json)
{
    std::string c = json + "\n";
    // MSG_NOSIGNAL turns a QEMU that has gone away into a failed send instead of a SIGPIPE that
    // would end the test program.
    if (send(fd, c.data(), c.size(), MSG_NOSIGNAL) != (ssize_t)c.size())
        return "";
    // Events can arrive at any moment, also ahead of the reply, and are skipped. An error reply is
    // returned like any other, which is why callers look for "return" in it.
    for (;;) {
        std::string l = line();
        if (l.empty() || l.find("\"event\"") == std::string::npos)
            return l;
    }
}

// cmd is placed in the JSON text unescaped, so it must hold no quotes or backslashes. The result
// is the raw reply line, with the monitor's output still inside the JSON.
std::string Qmp::hmp(const std::string &cmd)
{
    return command(R"({"execute":"human-monitor-command","arguments":{"command-line":")" + cmd +
                   "\"}}");
}

// The value is in thousandths of a degree Celsius: 25062 sets 25.062 C. When no device has this
// path QEMU replies with an error and the result is false.
bool Qmp::set_temperature(int millidegrees)
{
    return command(R"({"execute":"qom-set","arguments":{"path":"/machine/peripheral/tmp0",)"
                   R"("property":"temperature","value":)" +
                   std::to_string(millidegrees) + "}}")
               .find("return") != std::string::npos;
}

// Reading byte by byte takes nothing beyond the newline, so no leftover has to be kept between
// calls. At the end of the connection it returns what has come so far, which command() treats as
// failure when empty.
std::string Qmp::line()
{
    std::string l;
    char c;
    for (;;) {
        ssize_t n = recv(fd, &c, 1, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n != 1 || c == '\n')
            return l;
        l += c;
    }
}

// ---- The board --------------------------------------------------------------------------

uint32_t elf_symbol(const LabKind &k, const std::string &elf, const std::string &name)
{
    // Results are kept by path and symbol, not by file contents, so a file rewritten under the
    // same path is not read again. Failures are not kept.
    static std::map<std::pair<std::string, std::string>, uint32_t> known;
    auto it = known.find({elf, name});
    if (it != known.end())
        return it->second;
    Scratch s;
    Child c({k.nm, elf}, s.dir);
    if (c.wait(30000) != 0)
        return 0;
    std::istringstream in(c.out());
    for (std::string line; std::getline(in, line);) {
        unsigned long long a;
        char t, n[200];
        // A row reads "80001234 T cpu_idle". Undefined symbols have no address and fail to give
        // three fields. The width 199 leaves room in n for the terminator.
        if (sscanf(line.c_str(), "%llx %c %199s", &a, &t, n) == 3 && name == n)
            return known[{elf, name}] = (uint32_t)a;
    }
    // Zero means not found, so a symbol that really lies at address 0 cannot be told apart; up()
    // and listening() rely on this.
    return 0;
}

// Only starts QEMU. Call up() before using the board, as neither socket need exist yet when this
// returns. An empty elf selects the kind's standard receiver.
Board::Board(const LabKind &k, int baud, bool sensor, const std::string &elf)
    : kind(k), receiver(elf.empty() ? k.receiver : elf)
{
    std::vector<std::string> argv = {
        "/bin/bash", k.launcher,           k.env,        s.line(), s.path("qmp"),
        "--baud",    std::to_string(baud), "--receiver", receiver};
    if (!sensor)
        argv.push_back("--no-sensor");
    qemu = std::make_unique<Child>(argv, s.dir);
}

bool Board::up()
{
    double t0 = now_s();
    // Keeps the first failure only, with the time since up() began rather than since the step
    // began.
    auto step = [&](bool ok, const char *what) {
        if (!ok && failed.empty())
            failed = fmt("%s, after %.0f ms", what, (now_s() - t0) * 1000);
        return ok;
    };
    // The chain stops at the first step that fails. The symbols are checked before listening(),
    // which would return false at once without them and blame the receiver.
    return step(appears(s.path("qmp"), 10000), "no QMP socket") &&
           step(qmp.open(s.path("qmp")), "QMP did not greet") &&
           step(appears(s.line(), 5000), "no line socket") &&
           step(elf_symbol(kind, receiver, kind.idle_lo) != 0, "the receiver's symbols unread") &&
           step(listening(20000), "the receiver never napped");
}

std::string Board::qemu_err() const
{
    int st = 0;
    if (qemu->pid <= 0) // reaped already: waitpid(-1) would take another child's end
        return failed + "; QEMU ended; its error output: \"" + qemu->err() + "\"";
    // WNOHANG keeps this from blocking while QEMU still runs; waitpid then returns 0 and ended is
    // false.
    bool ended = waitpid(qemu->pid, &st, WNOHANG) == qemu->pid;
    std::string how = !ended            ? "still running"
                      : WIFEXITED(st)   ? fmt("exited with status %d", WEXITSTATUS(st))
                      : WIFSIGNALED(st) ? fmt("ended by signal %d", WTERMSIG(st))
                                        : "ended";
    // Records that the process has been reaped, so a later call takes the branch at the top.
    if (ended)
        qemu->pid = -1;
    return failed + "; QEMU " + how + "; its error output: \"" + qemu->err() + "\"";
}

// Samples the program counter every 20 ms or so until it lies from idle_lo up to, but not
// including, idle_hi. If the register is missing from the reply, pc is 0, which is below any
// usable lo.
bool Board::listening(int ms)
{
    uint32_t lo = elf_symbol(kind, receiver, kind.idle_lo);
    uint32_t hi = elf_symbol(kind, receiver, kind.idle_hi);
    size_t key = strlen(kind.pc_key);
    for (double t0 = now_s(); lo && now_s() - t0 < ms / 1000.0; sleep_ms(20)) {
        std::string r = qmp.hmp("info registers");
        size_t at = r.find(kind.pc_key);
        uint32_t pc =
            at == std::string::npos ? 0 : (uint32_t)strtoul(r.c_str() + at + key, nullptr, 16);
        if (pc >= lo && pc < hi)
            return true;
    }
    return false;
}

// Reads one word of physical memory, or gives -1 when the reply holds none. Where long has 64
// bits, -1 stays distinct from a stored 0xffffffff.
long Board::word(uint32_t addr)
{
    std::string r = qmp.hmp(fmt("xp /1wx 0x%x", addr & kind.phys_mask));
    size_t at = r.find(": 0x");
    // Skipping two characters passes the colon and blank and leaves the 0x, which strtol accepts
    // in base 16.
    return at == std::string::npos ? -1 : strtol(r.c_str() + at + 2, nullptr, 16);
}

// Finds by binary search how far the image has reached memory, assuming it is stored in rising
// order. With 2 of 4 words stored, word 2 differs (hi = 2), word 1 matches (lo = 2), and the
// result is 8 bytes. A last partial word is not counted. Old memory that happens to equal the
// image can raise the answer, so use it as a sign of progress, not as proof.
uint32_t Board::stored(const Bytes &img, uint32_t addr)
{
    size_t lo = 0, hi = img.size() / 4; // in words: up to lo stored, from hi on not yet
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        const uint8_t *p = &img[4 * mid];
        // Assembled lowest byte first, to match what QEMU shows for a little-endian board. The
        // cast keeps the top byte from being shifted into the sign bit.
        uint32_t w = p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24;
        if (word(addr + 4 * (uint32_t)mid) == (long)w)
            lo = mid + 1;
        else
            hi = mid;
    }
    return (uint32_t)(4 * lo);
}

// ---- The console ------------------------------------------------------------------------

Console::Console()
{
    termios t;
    tcgetattr(pty.slave, &t);
    // Raw mode stops the terminal from echoing typed text or translating line ends, either of
    // which would alter the text the tests compare.
    cfmakeraw(&t);
    tcsetattr(pty.slave, TCSANOW, &t);
}

// Collects output until it ends with end, and returns what has come even if end never does. Only
// the tail is compared, so end must be the last thing sent before a pause.
std::string Console::until(const std::string &end, int idle_ms,
                           const std::function<long()> &progress)
{
    std::string got;
    long seen = progress ? progress() : 0;
    double quiet_since = now_s();
    while (got.size() < end.size() || got.compare(got.size() - end.size(), end.size(), end)) {
        // Without progress, a single silent read of idle_ms ends the wait. With it, reads are cut
        // to 500 ms so that progress can be polled in between.
        std::string k = pty.screen(1, progress ? 500 : idle_ms);
        got += k;
        if (!k.empty()) {
            quiet_since = now_s();
            continue;
        }
        if (!progress)
            break;
        long now_seen = progress();
        // Any change in progress counts as activity and restarts the quiet period, even though
        // nothing was printed.
        if (now_seen != seen)
            quiet_since = now_s();
        else if ((now_s() - quiet_since) * 1000 >= idle_ms)
            break;
        seen = now_seen;
    }
    return got;
}

// Types a command and returns its answer without echo and prompt: for "res", the leading "res\r\n"
// and the closing prompt are removed.
std::string Console::ask(const std::string &line)
{
    pty.type(line + "\r");
    std::string got = until(LAB_PROMPT);
    std::string head = line + "\r\n";
    if (got.compare(0, head.size(), head) == 0)
        got.erase(0, head.size());
    else
        got = "(no echo) " + got;
    if (got.size() >= strlen(LAB_PROMPT))
        got.erase(got.size() - strlen(LAB_PROMPT));
    return got;
}

// ---- A session --------------------------------------------------------------------------

const std::vector<std::string> lab_env = {LAB_ADAPTER_ENV};

// The "0x43" here is repeated in the report that session() expects, so the two must change
// together. An empty tty leaves out the -t option.
std::vector<std::string> upload_args(const std::string &img, uint32_t addr, int baud,
                                     const std::string &tty)
{
    char a[16];
    snprintf(a, sizeof a, "0x%08x", addr);
    std::vector<std::string> v = {LOADER_BIN, "libftdi",           img, a, "0x43",
                                  "-b",       std::to_string(baud)};
    if (!tty.empty())
        v.insert(v.end(), {"-t", tty});
    return v;
}

// Uploads img with the loader, checks the greeting, lets talk use the console, and then checks the
// loader's whole output and exit status. The board must already be up.
void session(Board &b, const Bytes &img, int baud, const std::function<void(Console &)> &talk)
{
    Console con;
    std::string path = b.s.path("image.bin");
    {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the loader opens it.
        std::ofstream(path, std::ios::binary).write((const char *)img.data(), img.size());
    }
    Options o;
    o.env = lab_env;
    // Capturing by reference is sound because run_loader() is called within the lifetime of every
    // captured object.
    o.during = [&](pid_t) {
        // The receiver's line and the banner follow the whole image, however long it takes
        // to come: the wait goes on while the board stores more of it, and ends after 30 s
        // in which it stored nothing (a board that has stopped).
        std::string hello =
            con.until(LAB_PROMPT, 30000, [&] { return (long)b.stored(img, b.kind.app_addr); });
        EXPECT_EQ(hello, starting_for(path, b.kind.app_addr) +
                             wire(banner_for(img, b.kind.app_addr)) + LAB_PROMPT);
        // With no more than a prompt's worth of text there is no working console, and talk would
        // only add further failures.
        if (hello.size() > strlen(LAB_PROMPT))
            talk(con);
        // Sent whether or not talk ran, so that the loader's terminal mode is ended after a failed
        // greeting too.
        con.pty.type("\x04");
    };
    Result r = run_loader(b.s, upload_args(path, b.kind.app_addr, baud, con.pty.path), o);
    EXPECT_EQ(r.out, report(baud, "0x43", (uint32_t)img.size(), b.kind.app_addr, con.pty.path) +
                         ack_dump + upload_done + terminal_mode + end_line);
    EXPECT_EQ(r.status, 0) << r.err;
    // HasFailure covers the whole test so far, so a failure from before this session also prints
    // these lines.
    if (testing::Test::HasFailure()) { // what the adapter saw of the line
        std::istringstream log(b.s.read_log());
        for (std::string l; std::getline(log, l);)
            if (l.find("dropped") != std::string::npos || l.find("lost") != std::string::npos)
                printf("adapter: %s\n", l.c_str());
    }
}

void timed_session(Board &b, const Bytes &img, int baud)
{
    // The clock starts before the session, so writing the file and starting the loader are part of
    // the figure.
    double t0 = now_s();
    session(b, img, baud, [&](Console &c) {
        // A byte takes 10 bits on the line with its start and stop bits: 11520 bytes at 115200
        // baud need 1.00 s. The times are printed only; no limit is checked.
        printf("[ figure ] %zu bytes at %d baud: %.2f s to the banner (line time %.2f s)\n",
               img.size(), baud, now_s() - t0, img.size() * 10.0 / baud);
        EXPECT_EQ(c.ask("res"), wire(LAB_USAGE_RES));
    });
}
