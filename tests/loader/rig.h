// The rigs that run the built loader end to end, behind one interface: the virtual adapter
// on this machine (HostRig) and the FT232R gadget in a guest on the real Linux USB stack
// (GuestRig, which tests/vm/vm.cpp carries out). A case is written once as a RigCase and
// runs on either; the cases both run are the named rows of rig_cases.h.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common.h"

struct RigCase {
    std::vector<std::pair<std::string, size_t>> images; // pattern files in the case's folder
    // The loader's arguments after its own path; "@DIR" stands for the case's folder and
    // "@PTY" for its terminal.
    std::vector<std::string> args;
    int adapters = 1; // adapters plugged in, each with its line (rig_line) and serial number
    // VORNAL_ADAPTER of the run (none: unset). "@SERIAL<k>", "@DEVICE<k>" and "@PORT<k>"
    // stand for adapter k's serial number, its d:BUS/DEVICE and its port path on the rig.
    std::optional<std::string> choose;
    // The adapter is pulled out this many ms into the open (0: during it; the virtual
    // adapter counts from the library's first usb_open, the gadget from its reset request),
    // or once it has taken this many bytes from the host.
    long unplug_ms = -1, unplug_bytes = -1;
    std::string pty; // the terminal's mode (steps.h): "" none, "plain", "opost", "unusual"
    std::vector<std::string> steps; // what the case does while the loader runs (steps.h)
};

struct RigRun {
    bool ok = false;   // the rig ran the case as written
    std::string fault; // else why not
    int status = -1;   // exit status, or -1 when a signal ended the loader
    int termsig = 0;
    double seconds = 0; // from the loader's start to its end
    std::string out, err;
    std::string pty, screen; // the terminal's path and what reached it
    bool raw_ok = false;     // the terminal's raw mode was its settings less the four flags
    bool restored = false;   // its settings after the run are those before it
    // Per adapter: the kernel's serial driver held it (a /dev/ttyUSBn) before the run, after.
    std::vector<bool> kernel_tty_before, kernel_tty_after;
    std::vector<double> echo_ms; // each echo step's round trip
    double cpu = -1;             // the cpu step's share of a core
};

// What a case may need of a rig beyond running the loader.
enum class Need {
    fast_terminal, // the loader keeps up with a board's burst at 115200 baud
    kernel_driver, // the kernel's serial driver binds the adapter when it is plugged in
};

class Rig
{
  public:
    virtual ~Rig() = default;
    virtual const char *name() const = 0;
    // Runs c in the folder s, with the adapter's line ending at s.line(), where the case's
    // board may listen. on_raw runs at each raw step, once the loader's terminal is raw.
    virtual RigRun run(const RigCase &c, const Scratch &s,
                       const std::function<void()> &on_raw = {}) = 0;
    // Why this rig cannot give what a case needs; nullptr when it can.
    virtual const char *lacks(Need n) const = 0;
    // Seconds by which a run may outlast the loader's own timings here.
    virtual double slack_s() const = 0;
    // The library's "<code> (<text>)" when the adapter goes during the open (unplug_ms 0).
    virtual std::string unplugged_at_open() const = 0;
    // Of two adapters, the one the USB layer lists first: the loader's when none is chosen.
    virtual int listed_first() const = 0;
};

// Adapter k's far end (1 to RigCase::adapters) in the case's folder, and its serial number.
std::string rig_line(const Scratch &s, int k);
std::string rig_serial(int k);
// The adapter names of a case's choose, for adapter k of a rig.
struct RigAdapter {
    std::string serial, device, port; // "BENCH-A", "d:001/005", "1-1"
};
std::string rig_choice(const std::string &choose, const std::function<RigAdapter(int)> &of);
// Connects to a listening line and hangs up at once (never waiting for room), so that a
// board waiting for a loader that never opened its adapter waits no longer.
void rig_nudge(const std::string &line);

// The built loader over the real libftdi and the virtual adapter, on this machine.
class HostRig : public Rig
{
  public:
    const char *name() const override
    {
        return "the virtual adapter";
    }
    RigRun run(const RigCase &c, const Scratch &s,
               const std::function<void()> &on_raw = {}) override;
    const char *lacks(Need n) const override;
    double slack_s() const override
    {
        return 1;
    }
    std::string unplugged_at_open() const override;
    int listed_first() const override
    {
        return 1; // vftdi lists bus by bus, and its adapter 1's bus first
    }
};

struct Vm;
// The loader in the guest, over the real usbcore, usbfs, ftdi_sio, libusb and libftdi, with
// FT232R gadgets on dummy_hcd (tests/vm).
class GuestRig : public Rig
{
  public:
    explicit GuestRig(Vm *vm) : vm_(vm) {}
    const char *name() const override
    {
        return "the guest";
    }
    RigRun run(const RigCase &c, const Scratch &s,
               const std::function<void()> &on_raw = {}) override;
    const char *lacks(Need n) const override;
    double slack_s() const override
    {
        return 3; // under TCG the guest runs the loader many times slower
    }
    std::string unplugged_at_open() const override;
    int listed_first() const override;

  private:
    Vm *vm_;
};

// args with "@DIR" and "@PTY" replaced.
std::vector<std::string> rig_args(const std::vector<std::string> &args, const std::string &dir,
                                  const std::string &pty);
