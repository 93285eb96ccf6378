// The lab boards' fixture: QEMU's MIPS Malta or ARM Versatile/PB (LabKind) running a download
// receiver (Board), its QMP socket (Qmp), the pty the loader's -t bridges to its console
// (Console), and a whole session of the real loader uploading an image and talking to what
// it started.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "lab.h"
#include "skip.h"

// What the board sends for a text: its lines end in CR LF.
std::string wire(const std::string &s);
std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));

// What a case may need of a lab board beyond booting it.
enum class LabNeed {
    qemu,       // the board's QEMU is on this machine
    sensor,     // a TMP105 on its I2C bus
    paced_line, // its UART is a real line: bytes come at the line rate and a full FIFO overruns
};

// A lab board: its QEMU launcher and firmware, its memory map, and what it lacks. The table
// of cases runs on each (the rows say which needs they have, as the rigs' do).
struct LabKind {
    const char *name;                     // "malta", "versatile": a test's parameter name
    const char *what;                     // for a reason: "QEMU's MIPS Malta"
    const char *launcher, *env;           // lab/qemu-*.sh, the build's lab*.env
    const char *receiver, *watch, *quick; // the receiver, with LAB_WATCH, and quick too
    const char *slow;                     // the slow receiver, or nullptr
    const char *app;                      // the application's raw image
    uint32_t app_addr, receiver_addr, ram_base, phys_mask;
    const char *nm;                             // the cross toolchain's nm
    const char *idle_lo, *idle_hi;              // symbols around the nap's code
    const char *pc_key;                         // the program counter in `info registers`
    Bytes (*back_to_receiver)(const LabKind &); // code that starts the receiver again
    // Why the board cannot give what a case needs on this machine; nullptr when it can.
    const char *lacks(LabNeed n) const;
};
extern const LabKind malta, versatile;
const std::vector<const LabKind *> &lab_kinds();
std::string lab_kind_name(const testing::TestParamInfo<const LabKind *> &i);
inline void PrintTo(const LabKind *k, std::ostream *os)
{
    *os << k->name;
}

// Skips the running case, with the board's reason, unless it has every need.
#define LAB_NEEDS(kind, ...)                                                                       \
    for (LabNeed lab_need_ : {LabNeed::qemu, __VA_ARGS__})                                         \
    SKIP_IF_LACKING((kind).what, (kind).lacks(lab_need_))

Bytes app_image(const LabKind &k);
// The application padded to size bytes with pattern(seed): its banner sums them all.
Bytes padded_app(const LabKind &k, size_t size, uint8_t seed);
// The application's first words: its image as the receiver stored it, summed.
std::string banner_for(const Bytes &img, uint32_t addr);
// The receiver's line before it starts the image in the file, with the cksum that the
// host's `cksum FILE` prints for it.
std::string starting_for(const std::string &path, uint32_t addr);

// What a launcher found: QEMU at all, with the sensor model, with the UART a real line.
struct Probe {
    bool qemu = false, sensor = false, paced = false;
    std::string what;
};
const Probe &probe(const LabKind &k);

// QMP, QEMU's JSON control socket: one command, one answer line.
class Qmp
{
  public:
    bool open(const std::string &path);
    ~Qmp();
    // The command's answer ("return" or "error"), events skipped.
    std::string command(const std::string &json);
    // A monitor command's text (e.g. "info registers").
    std::string hmp(const std::string &cmd);
    bool set_temperature(int millidegrees);

  private:
    std::string line();
    int fd = -1;
};

// Where a symbol of a lab ELF lies, from the board's nm; 0 when it has none.
uint32_t elf_symbol(const LabKind &k, const std::string &elf, const std::string &name);

// One boot of a lab board: QEMU with a receiver, its UART on the scratch line.
struct Board {
    const LabKind &kind;
    Scratch s;
    std::string receiver; // the ELF it runs
    std::unique_ptr<Child> qemu;
    Qmp qmp;
    std::string failed; // up()'s step that failed
    // The UART at baud; the TMP105 if sensor, where the board has it; elf the receiver to
    // start, empty for the build's own.
    explicit Board(const LabKind &k, int baud = 115200, bool sensor = true,
                   const std::string &elf = "");
    // Ready once QMP answers and the receiver listens: a loader started before that would
    // find no receiver, as on a real board.
    bool up();
    // Why up() failed: the step, how long it took, whether QEMU still runs, and its stderr.
    std::string qemu_err() const;
    // Waits up to ms until the CPU naps in the receiver's cpu_idle: with nothing on its way
    // to it, the receiver is listening with nothing in progress.
    bool listening(int ms);
    // A word of the board's RAM through QEMU's monitor, -1 when it cannot be read.
    long word(uint32_t addr);
    // A symbol's word; -1 when the receiver has no such symbol (address 0 is RAM).
    long word(const std::string &symbol)
    {
        uint32_t a = elf_symbol(kind, receiver, symbol);
        return a ? word(a) : -1;
    }
    // How much of img the board has stored at addr so far (it stores from the start on).
    uint32_t stored(const Bytes &img, uint32_t addr);
};

// The pty the loader's -t bridges to the board, raw both ways so that the screen holds the
// board's bytes unchanged.
struct Console {
    Pty pty;
    Console();
    // Reads until the screen ends with `end`, or idle_ms pass in which neither a byte came
    // nor `progress` (when given) changed.
    std::string until(const std::string &end, int idle_ms = 5000,
                      const std::function<long()> &progress = nullptr);
    // Types a command line; the reply up to the next prompt, the echo and prompt stripped.
    std::string ask(const std::string &line);
};

// The adapter's settings in front of QEMU (lab.h).
extern const std::vector<std::string> lab_env;

std::vector<std::string> upload_args(const std::string &img, uint32_t addr, int baud,
                                     const std::string &tty = "");

// A whole session: upload img to the board's application address at the board's rate, see
// the receiver's line, the banner and the prompt, run `talk`, then CTRL+D. The loader's own
// output and status are checked here.
void session(Board &b, const Bytes &img, int baud, const std::function<void(Console &)> &talk);
// A session that prints how long the image took to the banner against its line time, and
// asks the console one thing.
void timed_session(Board &b, const Bytes &img, int baud);
