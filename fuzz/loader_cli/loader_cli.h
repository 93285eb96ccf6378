// A model-based random tester of the loader's command line and image file handling (not a
// libFuzzer target). It runs the built loader over the virtual adapter with generated
// argument vectors and file kinds, predicts each run from a model of the command line rules,
// and checks it byte for byte: stdout, stderr, the exit status, no sanitizer report, no crash
// or hang, and for runs that reach a board the frame, the image and the terminal's bytes that
// the board received, with a pty's settings put back exactly. A run that would wait on a slow
// line gets no adapter or a failing one instead, so runs take milliseconds.
//
//   loader_cli_fuzz [-s SECONDS] [-j JOBS] [-r SEED] [-o FAILDIR] CORPUS_DIR|CASE_FILE...
//
// Every case file given, or found in a directory, runs first; then generated cases (fresh
// ones and mutations of those files) run until the time is up (-s 0: the files alone). A
// failing case is written to FAILDIR with every choice made for it, so that running that
// file alone replays it.
//
// The model takes every text and code from the tests' texts.h and library.h, and checks
// itself against the command line examples of cli_cases.h that cli_test runs on the loader.
//
// One file per part: case files (case.cpp), the files a run may name (files.cpp), the model
// (model.cpp), generation (generate.cpp), running and checking (run.cpp).
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "harness.h"

using Rng = std::mt19937_64;

inline const std::string loader_path = LOADER_BIN;

// ---- Case files ---------------------------------------------------------------------------
//
// One item a line, '#' starts a comment.
//   arg TEXT       one argument, argv[0] first; \\ and \xHH escapes; "@name" is a file kind
//   nobody         run as uid 65534, so that file permissions count
//   cap MB         allocation limit of the run
//   link MODE      none (no adapter) | fault NAME | device (no board) | board
//   answer HEX..   the board's answer, sent in `split` pieces
//   split N
//   unplug K       the adapter is unplugged after the frame and K image bytes
//   input HEX..    typed on the terminal (-t) before the run; a 04 follows
//   outcome CLASS  the class the run must end in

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

// The text with backslashes and bytes outside printable ASCII escaped as in a case file.
std::string escape(const std::string &s);
// Parses a case file's text; false with *why set on a malformed line.
bool parse_case(const std::string &text, Case *c, std::string *why);
std::string format_case(const Case &c);
// Appends the case file at path, or every *.case file of the folder in name order; false
// after a message on the standard error.
bool load_cases(const std::string &path, std::vector<Case> *out);

// ---- The files a run may name -------------------------------------------------------------

// What stat, open and a read tell of a path, as the run's user.
struct Probe {
    int stat_rc = -1, err = 0;
    mode_t mode = 0;
    off_t size = 0;
    dev_t rdev = 0;
    bool reads = false;      // opens for reading (regular files only)
    bool short_read = false; // delivers fewer bytes than its size (small regular files only)
    bool long_read = false;  // delivers more (the same files)
    bool opens_rw = false;   // opens as the terminal does (a FIFO or a regular file read only)
    bool tty = false;
};

// As uid 65534 when nobody (in a child of its own; no content then).
Probe probe(const std::string &path, bool nobody, std::string *content = nullptr);

// The image file classes of the loader's file test, in the order it makes them: enoent,
// stat, notreg, toolarge, openfail, readfail, or ok.
std::string image_class(const Probe &p);

// One worker's files (the kinds "@name" stands for), terminal and line; every run of the
// worker uses them in turn.
struct Files {
    Scratch s;
    Pty pty;
    termios tty0{}; // every run starts the pty with these settings
    std::string ttyfifo;
    int fifo_fd = -1; // held open, so that what was written waits in the FIFO
    std::string san;  // the sanitizer logs' folder
    std::map<std::string, std::string> kinds;

    Files();
    ~Files();
    // The path of "@name", else a itself.
    std::string resolve(const std::string &a) const;
    // Empties the pty and the terminal FIFO and puts the pty's settings back.
    void reset_terminal();
};

// Throws when a kind is not the class it must be for the root and for nobody: a fixture that
// is wrong shows here rather than as a disagreement of the loader.
void check_files(const Files &f);

// ---- The model of a run -------------------------------------------------------------------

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

Front front(const std::vector<std::string> &args, bool nobody, int cap_mb);

// Throws when the model disagrees with an example of cli_cases.h, so that a rule read wrongly
// shows here and not as an agreement with the same misreading.
void check_model(const Files &w);

// What the terminal of -t gives the terminal mode, when that can be known beforehand.
struct TtyIn {
    enum { OpenFails, Input, Unknown } kind = Unknown;
    bool tty = false;
    Bytes sent; // what the terminal mode sends before it ends
};

TtyIn predict_tty(const Front &f, const Case &c, const Files &w);

struct Expect {
    std::string out, err, cls;
    int status = 255;
    bool version = false;
    Bytes frame, image, sent; // what the board must receive
    size_t image_max = 0;     // an unplugged upload delivers a prefix of at most this
};

// The whole run, with the link the case decided.
Expect predict(const Front &f, const Case &c, const TtyIn &t);

// ---- Generation ---------------------------------------------------------------------------

int pick_int(Rng &r, int lo, int hi);
bool chance(Rng &r, double p);
template <class T> const T &pick(Rng &r, const std::vector<T> &v)
{
    return v[(size_t)pick_int(r, 0, (int)v.size() - 1)];
}

// A command line of the documented form, with pairs, odd counts and the scan's step of 1.
Case structured(Rng &r);
// Any arguments at all.
Case random_case(Rng &r);
// Changes the arguments; what the file chose for the run is chosen afresh.
void mutate(Case &c, Rng &r);
// The allocation limit, when the case leaves it open.
void decide_cap(Case &c, Rng &r);
// The link, when the case leaves it open. A board is only given to runs whose whole
// exchange takes a fraction of a second and can be predicted.
void decide_link(Case &c, const Front &f, const Files &w, Rng &r);
