// What an end-to-end case does while the loader runs, on either rig (rig.h): the step verbs
// in one table, how a case writes a step, how the host sends it to the guest, and the
// terminal the steps act on. The host's rig and the guest's case runner (tests/vm/guest.cpp)
// run steps with run_steps(). Results: a fault text, "" when all went as written.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

enum class Verb { raw, type, sleep, screen, sigint, hangup, echo, cpu };

struct Step {
    Verb verb = Verb::raw;
    std::string bytes; // type
    int n = 0;         // screen, echo
    int ms = 0;        // sleep, screen, cpu
};

// The verbs, with what a case writes after each, and what it does.
struct VerbInfo {
    Verb verb;
    const char *name;
    const char *args; // "" | "BYTES" (the rest of the step, any bytes) | "MS" | "N MS" | "N"
    const char *what;
};
extern const std::vector<VerbInfo> verbs;

// A step as a case writes it: "raw", "type hi\x03", "screen 2005 15000". false, with why,
// for an unknown verb or arguments that do not fit it.
bool parse_step(const std::string &text, Step *s, std::string *why);
// All the steps of a case; false, with why, at the first that is none.
bool parse_steps(const std::vector<std::string> &texts, std::vector<Step> *steps, std::string *why);
// The step as one word-safe line for the guest's control port ("type 6869"), and back.
std::string step_line(const Step &s);
bool read_step_line(const std::string &line, Step *s, std::string *why);

// A case's terminal: a pseudo-terminal in a mode, "plain", "opost" (the board's bytes shown
// unchanged) or "unusual" (settings a pty does not have by default, so that a field put back
// wrongly shows), read from the start on a thread as a terminal emulator reads it.
class StepTerminal
{
  public:
    explicit StepTerminal(const std::string &mode);
    ~StepTerminal();
    StepTerminal(const StepTerminal &) = delete;
    StepTerminal &operator=(const StepTerminal &) = delete;
    const std::string &path() const
    {
        return path_;
    }
    int slave() const // for a program that has the terminal as its standard input and output
    {
        return slave_;
    }
    // The steps' acts on it.
    bool wait_raw(int ms);
    void type(const std::string &bytes);
    bool wait_screen(size_t n, int ms);
    bool echo(std::vector<double> *ms);
    void hangup();
    // After the loader ended: takes what is still on its way, stops reading.
    void finish();
    std::string screen();
    // The loader's raw mode was the settings before it less ICANON, ECHO, ECHOE and ISIG.
    bool raw_ok() const;
    // The settings after the run are those before it.
    bool restored() const;

  private:
    int master_ = -1, slave_ = -1;
    std::string path_;
    termios before_{}, during_{}, after_{};
    bool raw_seen_ = false, finished_ = false;
    std::atomic<bool> done_{false};
    std::mutex mu_;
    std::string screen_;
    std::thread reader_;
    size_t shown();
    void stop_reading();
};

// Runs the steps while the loader (pid) runs: term is the case's terminal (nullptr without
// one), on_raw runs at each raw step once the loader's terminal is raw, each echo's round trip
// in ms is added to echo_ms, and a cpu step's share of a core goes to *cpu.
std::string run_steps(const std::vector<Step> &steps, pid_t pid, StepTerminal *term,
                      const std::function<void()> &on_raw, std::vector<double> *echo_ms,
                      double *cpu);
