/*
 * Turns step texts such as "sleep 50" into Step values and back, and plays them against a running
 * loader. The verbs table drives both directions: a verb's argument pattern decides how its text
 * is parsed and how step_line() prints it. run_steps() carries the steps out in order, most of
 * them on a StepTerminal, a pty whose output a reader thread collects into a screen text under a
 * mutex. The terminal's settings are taken before the run, in raw mode and in finish(), so
 * raw_ok() means something only after wait_raw(), and restored() only after finish().
 */
#include "steps.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <sstream>

#include "common.h"
#include "harness.h"

// The third column is matched literally in numbers(), arguments() and step_line(). A new pattern
// needs a branch there, otherwise it is read as a single N and printed without arguments.
const std::vector<VerbInfo> verbs = {
    {Verb::raw, "raw", "", "wait until the loader's terminal is raw, then tell the board"},
    {Verb::type, "type", "BYTES", "the bytes typed at the terminal"},
    {Verb::sleep, "sleep", "MS", "wait MS ms"},
    {Verb::screen, "screen", "N MS", "wait until N bytes reached the terminal, MS ms at most"},
    {Verb::sigint, "sigint", "", "SIGINT to the loader"},
    {Verb::hangup, "hangup", "", "the terminal hangs up (its master side closes)"},
    {Verb::echo, "echo", "N",
     "N bytes typed one at a time, each once the one before came back to the terminal"},
    {Verb::cpu, "cpu", "MS", "the share of a core the loader's own thread takes for MS ms"},
};

namespace
{

const VerbInfo *verb_named(const std::string &name)
{
    for (const VerbInfo &v : verbs)
        if (name == v.name)
            return &v;
    return nullptr;
}

const VerbInfo &info(Verb v)
{
    for (const VerbInfo &i : verbs)
        if (i.verb == v)
            return i;
    abort(); // every verb has its row
}

// The numbers of a step's arguments: "MS", "N MS" or "N", each a whole number >= 0.
bool numbers(const std::string &args, std::istringstream &in, Step *s)
{
    // A lone "MS" fills ms and a lone "N" fills n; "screen 100 500" gives n = 100 and ms = 500.
    int *to[2] = {args == "MS" ? &s->ms : &s->n, &s->ms};
    int k = args == "N MS" ? 2 : 1;
    for (int i = 0; i < k; i++) {
        long v;
        if (!(in >> v) || v < 0 || v > 86400000)
            return false;
        *to[i] = (int)v;
    }
    // A leftover word refuses the step, so "5 6" and "5x" both fail where one number is due.
    std::string more;
    return !(in >> more);
}

// A step's arguments, after its verb's name and a blank (BYTES as they are, or as a hex word).
bool arguments(const VerbInfo &v, const std::string &rest, bool hex, Step *s)
{
    std::string args = v.args;
    if (args == "BYTES") {
        s->bytes = hex ? unhex_word(rest) : rest;
        return !s->bytes.empty();
    }
    std::istringstream in(rest);
    return numbers(args, in, s);
}

bool parse(const std::string &text, bool hex, Step *s, std::string *why)
{
    size_t sp = text.find(' ');
    const VerbInfo *v = verb_named(text.substr(0, sp));
    if (!v) {
        *why = "unknown step '" + text + "'";
        return false;
    }
    bool bare = sp == std::string::npos;
    // A verb with arguments needs a blank and valid arguments; one without must stand alone, so
    // even "raw " with a trailing blank is refused.
    if (*v->args ? !bare && arguments(*v, text.substr(sp + 1), hex, s) : bare) {
        s->verb = v->verb;
        return true;
    }
    *why = "step '" + text + "': " + v->name +
           (*v->args ? std::string(" takes ") + v->args : std::string(" takes nothing"));
    return false;
}

} // namespace

bool parse_step(const std::string &text, Step *s, std::string *why)
{
    return parse(text, false, s, why);
}

// Appends to what steps already holds; on a bad text, the steps parsed before it stay there.
bool parse_steps(const std::vector<std::string> &texts, std::vector<Step> *steps, std::string *why)
{
    for (const std::string &text : texts) {
        Step s;
        if (!parse_step(text, &s, why))
            return false;
        steps->push_back(s);
    }
    return true;
}

bool read_step_line(const std::string &line, Step *s, std::string *why)
{
    return parse(line, true, s, why);
}

// The inverse of read_step_line(): bytes go out as a hex word, so blanks or line ends among them
// cannot break up the line.
std::string step_line(const Step &s)
{
    const VerbInfo &v = info(s.verb);
    std::string args = v.args;
    std::string l = v.name;
    if (args == "BYTES")
        l += " " + hex_word(s.bytes);
    else if (args == "MS")
        l += " " + std::to_string(s.ms);
    else if (args == "N")
        l += " " + std::to_string(s.n);
    else if (args == "N MS")
        l += " " + std::to_string(s.n) + " " + std::to_string(s.ms);
    return l;
}

StepTerminal::StepTerminal(const std::string &mode)
{
    char name[128];
    if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) {
        perror("openpty");
        return;
    }
    path_ = name;
    if (mode == "unusual")
        unusual(slave_);
    if (mode == "opost") {
        termios v;
        tcgetattr(slave_, &v);
        v.c_oflag &= ~OPOST;
        tcsetattr(slave_, TCSANOW, &v);
    }
    // Taken after the mode's changes, so restored() compares with the settings the loader really
    // found.
    tcgetattr(slave_, &before_);
    // Draining the master keeps the loader from blocking on a full pty. The 20 ms poll limit lets
    // the thread notice done_ even when nothing arrives.
    reader_ = std::thread([this] {
        while (!done_) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            char b[4096];
            ssize_t n = read(master_, b, sizeof b);
            if (n <= 0)
                break;
            std::lock_guard<std::mutex> l(mu_);
            screen_.append(b, (size_t)n);
        }
    });
}

StepTerminal::~StepTerminal()
{
    stop_reading();
    if (master_ >= 0)
        close(master_);
    if (slave_ >= 0)
        close(slave_);
}

// May be called repeatedly: hangup(), finish() and the destructor all come here, and only the
// first call finds a thread to join.
void StepTerminal::stop_reading()
{
    done_ = true;
    if (reader_.joinable())
        reader_.join();
}

size_t StepTerminal::shown()
{
    std::lock_guard<std::mutex> l(mu_);
    return screen_.size();
}

bool StepTerminal::wait_raw(int ms)
{
    raw_seen_ = ::wait_raw(slave_, &during_, ms);
    return raw_seen_;
}

void StepTerminal::type(const std::string &bytes)
{
    if (master_ < 0 || write(master_, bytes.data(), bytes.size()) != (ssize_t)bytes.size())
        perror("type");
}

// Here n counts all bytes since the terminal was opened, not those since the call.
bool StepTerminal::wait_screen(size_t n, int ms)
{
    double end = now_s() + ms / 1000.0;
    while (shown() < n && now_s() < end)
        usleep(5000);
    return shown() >= n;
}

// A typed byte's way to the board and back; fine steps, since the figure is tens of ms.
bool StepTerminal::echo(std::vector<double> *ms)
{
    // Counted before the write, or a fast echo would be missed. Any new output counts as the echo,
    // so the terminal should be quiet by then.
    size_t had = shown();
    double t = now_s();
    if (master_ < 0 || write(master_, "k", 1) != 1)
        return false;
    while (shown() <= had) {
        if (now_s() - t > 2)
            return false;
        usleep(200);
    }
    ms->push_back((now_s() - t) * 1e3);
    return true;
}

void StepTerminal::hangup()
{
    // The reader must end first, since it polls and reads this descriptor without a lock.
    stop_reading();
    close(master_);
    master_ = -1;
}

void StepTerminal::finish()
{
    if (finished_)
        return;
    finished_ = true;
    if (master_ >= 0)
        usleep(100000); // what the loader wrote last is still on its way to the reader
    stop_reading();
    tcgetattr(slave_, &after_);
}

std::string StepTerminal::screen()
{
    std::lock_guard<std::mutex> l(mu_);
    return screen_;
}

// The expected settings are the earlier ones with just these four flags cleared; any other
// difference fails, as does never having seen raw mode.
bool StepTerminal::raw_ok() const
{
    termios want = before_;
    want.c_lflag &= ~(ICANON | ECHO | ECHOE | ISIG);
    return raw_seen_ && same_settings(during_, want);
}

bool StepTerminal::restored() const
{
    return finished_ && same_settings(after_, before_);
}

std::string run_steps(const std::vector<Step> &steps, pid_t pid, StepTerminal *term,
                      const std::function<void()> &on_raw, std::vector<double> *echo_ms,
                      double *cpu)
{
    for (const Step &s : steps) {
        // Without a terminal only sleep, sigint and cpu can run. The steps before a refused one
        // have already taken effect.
        if (!term && s.verb != Verb::sleep && s.verb != Verb::sigint && s.verb != Verb::cpu)
            return std::string("step '") + info(s.verb).name + "' needs the case's terminal";
        switch (s.verb) {
        case Verb::raw:
            term->wait_raw(10000);
            if (on_raw)
                on_raw();
            break;
        case Verb::type:
            term->type(s.bytes);
            break;
        case Verb::sleep:
            usleep(s.ms * 1000);
            break;
        case Verb::screen:
            term->wait_screen((size_t)s.n, s.ms);
            break;
        case Verb::sigint:
            kill(pid, SIGINT);
            break;
        case Verb::hangup:
            term->hangup();
            break;
        case Verb::echo:
            // The first echo that fails ends the step, so echo_ms may gain fewer than n figures.
            for (int i = 0; i < s.n && term->echo(echo_ms); i++)
                usleep(10000 + rand() % 40000); // at random phases of the chip's 16 ms cycle
            break;
        case Verb::cpu: {
            // The main thread's id equals the process id. Dividing by the measured time allows for
            // usleep() running over: 0.05 s of CPU in 0.5 s gives 0.1.
            double c0 = thread_cpu_seconds(pid, pid), t0 = now_s();
            usleep(s.ms * 1000);
            *cpu = (thread_cpu_seconds(pid, pid) - c0) / (now_s() - t0);
            break;
        }
        }
    }
    return "";
}
