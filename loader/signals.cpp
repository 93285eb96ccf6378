// Ending signals: see signals.h.
#include "signals.h"

#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include "person.h"
#include "tio.h"

// A write of sig_last that the output does not take is given up after this.
#define LAST_WRITE_MS 20

// The signals that end the run through the shutdown path; the alarm is our own.
static const int end_sigs[] = {SIGINT, SIGTERM, SIGHUP, SIGALRM};
// Signals whose default action ends the process: the terminal is put back first. Faults of
// the program itself (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS) are left to the
// default action and the sanitizers' reports.
static const int fatal_sigs[] = {SIGQUIT, SIGABRT,   SIGUSR1, SIGUSR2, SIGPIPE, SIGXCPU,
                                 SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR};

static volatile sig_atomic_t status = 1; // exit status of the end
static volatile sig_atomic_t ending;     // the first ending signal, 0 while none came
static volatile sig_atomic_t end_sig;    // whose text the end writes, once the path runs
static volatile sig_atomic_t bounded;    // an end has begun and its bound runs
static volatile sig_atomic_t said;       // the end's text is out
static volatile sig_atomic_t awaiting;   // the alarm counts: the answer is awaited
static volatile sig_atomic_t last_run;   // sig_last has begun
static volatile sig_atomic_t last_cut;   // sig_last gives up its writes
static volatile sig_atomic_t last_ticks;
static timer_t late; // the bound of the end
static int late_ok;  // the timer exists
static int wake = -1;

// The ending signals, as a set.
static void end_set(sigset_t *s)
{
    sigemptyset(s);
    for (int sig : end_sigs)
        sigaddset(s, sig);
}

static void late_arm(long first_ms, long then_ms)
{
    struct itimerspec t = {{then_ms / 1000, then_ms % 1000 * 1000000},
                           {first_ms / 1000, first_ms % 1000 * 1000000}};
    timer_settime(late, 0, &t, NULL);
}

// Writes all of s; in sig_last, gives up after LAST_WRITE_MS. Async-signal-safe.
static void put(int fd, const char *s, size_t n)
{
    if (last_run) {
        last_cut = 0;
        late_arm(LAST_WRITE_MS, LAST_WRITE_MS);
    }
    while (n > 0 && !last_cut) {
        ssize_t r = write(fd, s, n);
        if (r > 0) {
            s += r;
            n -= (size_t)r;
        } else if (r == 0 || errno != EINTR) {
            return;
        }
    }
}

void sig_say(int sig)
{
    static const char timeout[] = "\ntimeout\n\n", blank[] = "\n\n";
    char note[256];
    sigset_t ends, old;
    int n;

    // Blocked in the shutdown path: delivered as a write returns, before said is set, a
    // second signal would have sig_last write the text again. The bound stays open.
    sigemptyset(&ends);
    if (!last_run)
        end_set(&ends);
    sigprocmask(SIG_BLOCK, &ends, &old);
    n = person_erasure(note, sizeof note);
    put(2, note, (size_t)n);
    if (sig == SIGALRM)
        put(1, timeout, sizeof timeout - 1);
    else
        put(1, blank, sizeof blank - 1);
    n = person_unsent(note, sizeof note);
    put(2, note, (size_t)n);
    said = 1;
    sigprocmask(SIG_SETMASK, &old, NULL);
}

// The last resort: async-signal-safe calls only. The terminal first, since a write may be
// given up; the adapter is released by the process's end.
[[noreturn]] static void sig_last(void)
{
    sigset_t tick;

    last_run = 1;
    sigemptyset(&tick);
    sigaddset(&tick, SIGRTMIN); // blocked when a second ending signal got here
    sigprocmask(SIG_UNBLOCK, &tick, NULL);
    tio_restore();
    if (!said)
        sig_say(end_sig ? end_sig : ending);
    _exit(status);
}

// Notes the first ending signal and bounds the end; one that comes while an end runs ends
// the run at once. An alarm outside the answer's wait, or in an end, is void.
static void sig_end(int sig)
{
    int e = errno;
    uint64_t one = 1;

    if (sig == SIGALRM && (!awaiting || ending || bounded))
        return;
    if (ending || bounded)
        sig_last();
    ending = sig;
    if (write(wake, &one, sizeof one) < 0) {
        // never full: the counter is written once
    }
    if (!late_ok)
        sig_last();
    bounded = 1;
    late_arm(SIG_END_MS, 0);
    errno = e;
}

// The bound ran out: the orderly end did not come, or a write of sig_last waits.
static void sig_late(int)
{
    if (!last_run)
        sig_last();
    last_cut = 1;
    if (++last_ticks > 6)
        _exit(status);
}

// Puts the terminal back, then lets the signal take its default action. SIGPIPE from our
// own write (the reader of the output has gone) is not one: the write fails, the run goes on.
static void sig_fatal(int sig, siginfo_t *si, void *)
{
    if (sig == SIGPIPE && si->si_pid == getpid())
        return;
    tio_restore();
    signal(sig, SIG_DFL);
    raise(sig);
}

void sig_fatal_install(void)
{
    struct sigaction sa, old;

    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = sig_fatal;
    sa.sa_flags = SA_SIGINFO | SA_RESTART | SA_NODEFER;
    for (int s : fatal_sigs) {
        sigaction(s, NULL, &old);
        if (old.sa_handler != SIG_IGN)
            sigaction(s, &sa, NULL);
    }
}

// A continue after a stop: a job-control shell has put its own settings on the terminal.
static void sig_cont(int)
{
    int e = errno;
    tio_raw_again();
    errno = e;
}

void sig_install(void)
{
    struct sigaction sa, old;
    struct sigevent ev;
    sigset_t ends;

    wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    memset(&ev, 0, sizeof ev);
    ev.sigev_notify = SIGEV_SIGNAL;
    ev.sigev_signo = SIGRTMIN;
    late_ok = timer_create(CLOCK_MONOTONIC, &ev, &late) == 0;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = sig_late;
    sa.sa_flags = SA_NODEFER; // no restart: a tick cuts a write of sig_last short
    sigaction(SIGRTMIN, &sa, NULL);

    end_set(&ends);
    sigaddset(&ends, SIGRTMIN);
    for (int s : end_sigs) {
        sigaction(s, NULL, &old);
        if (old.sa_handler == SIG_IGN && s != SIGALRM)
            continue;
        sa.sa_handler = sig_end;
        sa.sa_mask = ends;
        sa.sa_flags = SA_RESTART; // an output that takes its text slowly still gets it
        sigaction(s, &sa, NULL);
    }
    sa.sa_handler = sig_cont;
    sigaction(SIGCONT, &sa, NULL);
    sigprocmask(SIG_UNBLOCK, &ends, NULL);
}

int sig_noted(void)
{
    return ending;
}

void sig_awaiting(int on)
{
    awaiting = on;
}

void sig_status(int st)
{
    status = st;
}

void sig_exit(void)
{
    exit(status);
}

// Blocked while the bound is armed, so that a signal between the two cannot arm it again.
void sig_ending(int sig)
{
    sigset_t ends, old;

    end_set(&ends);
    sigprocmask(SIG_BLOCK, &ends, &old);
    end_sig = sig;
    awaiting = 0;
    if (!bounded) {
        bounded = 1;
        if (late_ok)
            late_arm(SIG_END_MS, 0);
    }
    sigprocmask(SIG_SETMASK, &old, NULL);
}

int sig_wake_fd(void)
{
    return wake;
}
