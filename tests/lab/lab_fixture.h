// The lab board's fixture: QEMU's MIPS Malta running a download receiver (Board), its QMP
// socket (Qmp), the pty the loader's -t bridges to its console (Console), and a whole
// session of the real loader uploading an image and talking to what it started.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"
#include "lab.h"

// What the board sends for a text: its lines end in CR LF.
std::string wire(const std::string &s);
std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));

Bytes app_image();
// The application padded to size bytes with pattern(seed): its banner sums them all.
Bytes padded_app(size_t size, uint8_t seed);
// The application's first words: its image as the receiver stored it, summed.
std::string banner_for(const Bytes &img, uint32_t addr);
// The receiver's line before it starts the image in the file, with the cksum that the
// host's `cksum FILE` prints for it.
std::string starting_for(const std::string &path, uint32_t addr);

// What the launcher found: QEMU at all, with the sensor model, with COM1 a real line.
struct Probe {
    bool qemu = false, sensor = false, paced = false;
    std::string what;
};
const Probe &probe();

#define NEED_QEMU()                                                                                \
    if (!probe().qemu)                                                                             \
    GTEST_SKIP() << "no qemu-system-mipsel on this machine (Debian package qemu-system-mips)"
#define NEED_SENSOR()                                                                              \
    NEED_QEMU();                                                                                   \
    if (!probe().sensor)                                                                           \
    GTEST_SKIP() << "this machine's QEMU has no TMP105 model (scripts/qemu-tmp105.sh builds one)"
#define NEED_LINE()                                                                                \
    NEED_QEMU();                                                                                   \
    if (!probe().paced)                                                                            \
    GTEST_SKIP() << "this machine's QEMU hands the board a byte only when its UART has room, so "  \
                    "nothing can overrun (scripts/qemu-tmp105.sh builds one whose UART is a real " \
                    "line)"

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

// Where a symbol of a lab ELF lies, from the cross toolchain's nm; 0 when it has none.
uint32_t elf_symbol(const std::string &elf, const std::string &name);

// One boot of the lab board: QEMU with a receiver, COM1 on the scratch line.
struct Board {
    Scratch s;
    std::string receiver; // the ELF it runs
    std::unique_ptr<Child> qemu;
    Qmp qmp;
    // COM1 at baud; the TMP105 on the SMBus if sensor, where this QEMU has it; elf the
    // receiver to start, empty for the build's own.
    explicit Board(int baud = 115200, bool sensor = true, const std::string &elf = "");
    // Ready once QMP answers and the receiver listens: a loader started before that would
    // find no receiver, as on a real board.
    bool up();
    std::string qemu_err() const
    {
        return qemu->err();
    }
    // Waits up to ms until the CPU naps in the receiver's cpu_idle: with nothing on its way
    // to it, the receiver is listening with nothing in progress.
    bool listening(int ms);
    // A word of the board's RAM through QEMU's monitor, -1 when it cannot be read.
    long word(uint32_t addr);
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

// A whole session: upload img at the board's rate, see the receiver's line, the banner and
// the prompt, run `talk`, then CTRL+D. The loader's own output and status are checked here.
void session(Board &b, const Bytes &img, int baud, const std::function<void(Console &)> &talk);
// A session that prints how long the image took to the banner against its line time, and
// asks the console one thing.
void timed_session(Board &b, const Bytes &img, int baud);
