// Ending signals: SIGINT, SIGTERM, SIGHUP and the answer's alarm, the bound every end keeps,
// the last resort, the signals that end the process by default, and the terminal mode's
// wake-up. A signal is only noted; the main flow ends the run at its next safe point. An end
// not done within SIG_END_MS (a transfer that never completes, an output that takes nothing)
// is finished by a last resort of async-signal-safe calls; so is one a second signal meets.
// Results: none; sig_noted gives a signal number or 0.
#ifndef LOADER_SIGNALS_H
#define LOADER_SIGNALS_H

// How long an end may take from its start before the last resort ends it.
#define SIG_END_MS 250

// Installs the handlers of the fatal signals, leaving one that is ignored ignored. From the
// start, so that a closed output cannot end the run before anything else.
void sig_fatal_install(void);

// Installs the handlers of the ending signals, the end's bound, the wake-up and the
// continue's handler; a user's ending signal that was ignored at the start stays ignored.
void sig_install(void);

// The first ending signal that came, 0 while none did.
int sig_noted(void);

// While on, the alarm ends the run; outside the answer's wait it is void.
void sig_awaiting(int on);

// The exit status of every end from now on, the last resort's included (1 until set).
void sig_status(int status);

// Ends the process with that status.
[[noreturn]] void sig_exit(void);

// The shutdown path has begun, with sig's text: its bound runs from now, unless a signal
// began the end (then it runs from that signal). A signal that comes after this ends the run
// at once.
void sig_ending(int sig);

// Writes the end's text once, by the signal (only the alarm has its own): the progress line
// erased, the text, and on a terminal the typed bytes that did not go. Async-signal-safe; a
// second ending signal waits until the text is out, so that it is never written twice.
void sig_say(int sig);

// A descriptor that becomes readable when an ending signal is noted, and stays so: the
// terminal mode's one wait includes it, so that a signal never waits for data.
int sig_wake_fd(void);

#endif
