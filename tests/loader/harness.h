// End-to-end harness: runs the built loader over the real libftdi and the virtual adapter,
// with the test playing the target board on the far end of the adapter's line (a Line).
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common.h"

struct Result {
    std::string out, err;
    int status = -1;    // exit status, or -1 when a signal ended the process
    int termsig = 0;    // the signal that ended it
    double seconds = 0; // from the start to the end of the process
    long maxrss_kb = 0; // peak resident memory
};

struct Options {
    std::vector<std::string> env;      // extra NAME=VALUE for the virtual adapter
    bool adapter = true;               // preload the virtual adapter
    bool as_nobody = false;            // drop root, so that file permissions count
    size_t mem_limit = 0;              // address space limit in bytes
    bool close_stdin = false;          // start with descriptor 0 closed
    std::vector<std::string> wrapper;  // runs the loader under this command, e.g. valgrind
    int stderr_fd = -1;                // the loader's standard error, e.g. a pty; else a pipe
    int stdout_fd = -1;                // the loader's standard output; else a pipe into out
    std::vector<int> ignored;          // signals ignored when the loader starts (nohup); the
                                       // others at their defaults, whatever the test had
    std::function<void(pid_t)> during; // runs while the loader runs
};

// Runs the loader with args (argument 0 is the loader's path) against scratch's line.
Result run_loader(const Scratch &s, const std::vector<std::string> &args, const Options &o = {});

// Waits up to ms for the process to end, leaving it to be reaped; true when it ended.
bool ends_within(pid_t pid, int ms);

// Accepts the loader's connection on b within ms, or false as soon as over is set (the loader
// ended without connecting, as one that a signal killed at its start).
bool accept_unless(Line &b, const std::atomic<bool> &over, int ms);

// A pseudo-terminal pair: the test holds the master and a descriptor of the slave, whose
// path the loader gets with -t.
struct Pty {
    int master = -1, slave = -1;
    std::string path;
    Pty();
    ~Pty();
    void type(const std::string &s); // bytes typed by the user
    // Reads what reaches the terminal until n bytes came or ms passed without a byte.
    std::string screen(size_t n, int ms);
};

// Every field of two terminal settings, line discipline and speeds included, is the same.
bool same_settings(const termios &a, const termios &b);

// A board running the download receiver's happy path on a thread: takes the frame,
// answers with `answer` (in pieces of `piece` bytes, pausing `gap_ms` between them),
// and receives `image` bytes.
struct BoardRun {
    Bytes frame, image;
    bool connected = false;
};
std::function<void()> receiver(Line &b, BoardRun &r, const Bytes &answer, size_t image,
                               size_t piece = 0, int gap_ms = 0);

// The loader's expected text for a run with an accepted answer.
std::string report(int baud, const std::string &type, uint32_t size, uint32_t addr,
                   const std::string &tty = "");
extern const std::string banner;
extern const std::string ack_dump;

// n numbered text lines of 81 bytes, "[line 000001] 0123456789 ABC...XYZ abc...xyz" CR LF.
std::string numbered_lines(size_t n);

// Plays a board that streams: writes data to the line at bytes_per_s, lead_s of it ahead of
// that pace, so that with a lead the adapter's line carries it back to back (at the adapter's
// own rate, whatever bytes_per_s says).
void stream_to(Line &b, const std::string &data, double bytes_per_s, double lead_s = 0);

// The longest time in ms that the adapter's log shows a stream going without a USB read.
double largest_read_gap(const std::string &log);

// Plays a board that echoes every byte it is sent, on a thread, until stop() or the line's end.
struct EchoBoard {
    explicit EchoBoard(Line &b);
    ~EchoBoard();
    void stop();
    size_t echoed() const
    {
        return count;
    }
    Bytes received(); // all it was sent so far, in order

  private:
    Line &line;
    std::atomic<bool> done{false};
    std::atomic<size_t> count{0};
    std::mutex m;
    Bytes got;
    std::thread t;
};

// Reads what reaches the terminal on a thread, at once, as a prompt terminal does, except while
// paused.
struct PtyReader {
    explicit PtyReader(Pty &p);
    ~PtyReader();
    void pause(bool on);
    // Waits until n bytes came or idle_ms passed without one; what came so far.
    std::string wait(size_t n, int idle_ms);

  private:
    Pty &pty;
    std::atomic<bool> paused{false}, done{false};
    std::mutex m;
    std::string got;
    double last = 0;
    std::thread t;
};

// A tmux server of its own (its socket in a scratch folder, no configuration) with one detached
// session: a real terminal emulator, whose screen capture() gives as a person sees it.
struct Tmux {
    Tmux(int cols, int rows);
    ~Tmux(); // kills the server
    // Starts the session running command (a shell command line) in its one pane.
    void start(const std::string &command);
    std::string capture();                    // the pane's rows, as capture-pane -p prints them
    void keys(const std::string &text);       // typed, byte for byte
    void key(const std::string &name);        // one key by tmux's name: C-d, Enter
    std::string pane(const std::string &fmt); // a pane's format variable, e.g. #{pane_tty}
    void resize(int cols, int rows);          // the window, as a person drags it

  private:
    std::string run(const std::vector<std::string> &args);
    Scratch s;
    std::string socket;
    int cols, rows;
};

// The rows a terminal of cols columns shows for text written from a fresh line (line ends
// as rows, long lines wrapped), with blanks at the ends of rows and empty rows at the end
// dropped: as capture-pane's rows compare.
std::vector<std::string> rows_of(const std::string &text, int cols);
