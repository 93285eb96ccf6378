// What every fixture of the tests shares: byte strings, time, a scratch folder, the far end
// of the virtual adapter's serial line (a Unix-domain socket), the download request, and
// child processes (vboard, the installed loader) with their output captured.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

// The FT232R's own figures, from its data sheet, that both models of the chip are held to.
constexpr size_t kFt232rRxBuffer = 256, kFt232rTxBuffer = 128, kFt232rPacket = 64;
constexpr int kFt232rLatencyMs = 16; // the latency timer at power-up

Bytes bytes(const std::string &s);
// The bytes as two hex digits each, space separated ("0A FF", or "0a ff" when !upper).
std::string hex(const Bytes &b, bool upper = true);
// n pseudo-random bytes, the same for the same seed.
Bytes pattern(size_t n, uint8_t seed = 0);

// The download request for size bytes at addr, of the given type.
Bytes frame(uint32_t addr, uint32_t size, uint8_t type);
// The board's checksum as it prints it: the byte sum, "0x%08x".
std::string sum32(const Bytes &b);

// Monotonic time in seconds.
double now_s();
void sleep_ms(int ms);
std::string slurp(const std::string &path);

// A scratch folder (readable by every user), removed with its contents, unreadable ones
// included, at the end of the test.
struct Scratch {
    std::string dir;
    Scratch();
    ~Scratch();
    std::string path(const std::string &name) const
    {
        return dir + "/" + name;
    }
    // Writes a file of n pattern bytes (or the given text) and returns its path.
    std::string image(const std::string &name, size_t n) const;
    std::string file(const std::string &name, const std::string &text) const;
    std::string line() const
    {
        return path("line");
    } // the adapter's far end
    std::string log() const
    {
        return path("vftdi.log");
    } // the adapter's log
    std::string read_log() const
    {
        return slurp(log());
    }
};

// A socket end of the serial line: listening (the target side of a virtual adapter, or a
// test playing the board) or connecting (a test playing the adapter in front of vboard).
class Line
{
  public:
    static Line listen(const std::string &path);
    static Line connect(const std::string &path);
    Line(Line &&o) noexcept;
    ~Line();
    bool accept(int ms);
    bool connected() const
    {
        return fd >= 0;
    }
    // Reads until n bytes came, the line closed, or ms passed without a byte.
    Bytes read(size_t n, int ms);
    // One receive: what is there once something came (empty after ms without a byte).
    Bytes read_some(int ms);
    // Times of the first and last byte of the last read(), in now_s().
    double first_at = 0, last_at = 0;
    bool eof = false; // the last read() ended at the line's close
    // Writes all of b; false when the line is not connected or the other side has gone.
    bool write(const Bytes &b);
    bool write(const std::string &s)
    {
        return write(bytes(s));
    }
    // The other side has closed the line (bytes it sent may still wait to be read).
    bool hung_up() const;
    // Writes without blocking until the other side stops taking bytes; returns the count.
    size_t flood(size_t limit);
    void close();

  private:
    Line() = default;
    int lfd = -1, fd = -1;
};

// fork() for a child of a test, which the test may send signals: the child starts with every
// signal at its default disposition (those in `ignored` ignored, as under nohup) and none
// blocked, whatever the test process had (a background job of a script starts with SIGINT
// and SIGQUIT ignored). The signals stay blocked from before the fork until the child has
// set them, so one sent at any moment after the fork meets those dispositions. Returns what
// fork() does; the caller's signal mask is as it was.
pid_t fork_child(const std::vector<int> &ignored = {});

// A child process (started by fork_child) with stdin from /dev/null and stdout and stderr in
// files in dir; its environment is env when given, else the test's own.
struct Child {
    pid_t pid = -1;
    std::string out_path, err_path;
    Child(const std::vector<std::string> &argv, const std::string &dir,
          const std::vector<std::string> *env = nullptr);
    Child(Child &&o) noexcept : pid(o.pid), out_path(o.out_path), err_path(o.err_path)
    {
        o.pid = -1;
    }
    Child(const Child &) = delete;
    ~Child();
    // Exit status, or -1 when ms passed (the child is killed) or a signal ended it.
    int wait(int ms);
    std::string out() const
    {
        return slurp(out_path);
    }
    std::string err() const
    {
        return slurp(err_path);
    }
};

// Waits until path exists, up to ms.
bool appears(const std::string &path, int ms);

// The environment entries that preload the shared library at lib (the virtual adapter).
// LD_PRELOAD parts its list at blanks with no escape: a path holding one is named by its file
// name alone, found on LD_LIBRARY_PATH (which parts at colons only).
std::vector<std::string> preload_env(const std::string &lib);
// The same entries as words of a shell command line, each value quoted.
std::string preload_words(const std::string &lib);

// A named scenario of the virtual board and the options it stands for ("" for none), as
// `vboard --help` lists them from its table; empty when vboard cannot say.
struct VboardScenario {
    std::string name, options;
};
std::vector<VboardScenario> vboard_scenarios(const std::string &vboard);
// What the virtual board's monitor answers to `help`, CR LF line ends and all.
extern const std::string vboard_help;

// Gives the terminal fd settings that are not a pty's defaults, so that a field put back
// wrongly shows; returns them as they are now.
termios unusual(int fd);

// CPU seconds (user and system) that a /proc stat file counts: /proc/PID/stat for a whole
// process, /proc/PID/task/TID/stat for one thread.
double cpu_seconds(const std::string &stat);
// CPU seconds of one thread to the nanosecond (/proc/PID/task/TID/schedstat: the tick-sampled
// counts of cpu_seconds cannot see an idle loop), and the times it went to sleep of its own
// accord: each is a wake-up later.
double thread_cpu_seconds(pid_t pid, pid_t tid);
long thread_sleeps(pid_t pid, pid_t tid);

// The load average of the last minute, for figures measured on a shared machine.
double load_average();

// Waits up to ms until a program has put the terminal fd into raw input mode (ICANON off);
// the settings then in *seen.
bool wait_raw(int fd, termios *seen = nullptr, int ms = 5000);

// Byte strings as one word of hex digits, "-" for none: how the guest's control lines carry
// them.
std::string hex_word(const std::string &s);
std::string unhex_word(const std::string &h);
