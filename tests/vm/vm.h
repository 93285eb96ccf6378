// The throw-away guest on the host's side: boots it once per test program under QEMU (TCG),
// sends it cases, and carries the gadget's serial line to a far end on the host (a socket a
// test or vboard listens on, as for the virtual adapter).
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

struct GuestCase {
    std::vector<std::string> args;       // the loader's; args[0] is replaced by program
    std::string program = "/bin/loader"; // in the guest
    std::vector<std::pair<std::string, size_t>> images; // pattern files in the case's folder
    std::vector<std::string> gadget;                    // extra options of ft232r-gadget
    bool adapter = true;                                // plug the gadget in
    std::string pty;    // "" none, "plain", "opost" (output not processed) or "unusual"
    bool stdio = false; // the pty is the program's standard input, output and error
    // raw | type BYTES | sleep MS | screen N MS | sigint | hangup | echo N (N bytes typed one
    // at a time, each once the previous came back to the terminal) | cpu MS (the share of a
    // core the program's main thread takes meanwhile)
    std::vector<std::string> steps;
};

struct GuestResult {
    int status = -1, termsig = 0, ms = 0;
    bool tty_before = false, tty_after = false, raw_ok = false, restored = false;
    std::string out, err, screen, pty; // pty: the terminal's path in the guest
    std::vector<double> echo_ms;       // each echo's round trip, on the guest's clock
    double cpu = -1;                   // of the cpu step
    bool ok = false;                   // the guest answered
};

// The guest of this process, booted on first use; nullptr with why when it cannot run here,
// and with *fault set when QEMU ran but the guest failed (a failure, not a skip).
struct Vm;
Vm *vm_get(std::string *why, bool *fault);
// Runs one case with the gadget's line carried to far_end (a listening socket, or "").
// on_mark hears the guest's marks while the case runs ("raw": the loader's terminal is raw).
GuestResult vm_run(Vm *vm, const GuestCase &c, const std::string &far_end,
                   const std::function<void(const std::string &)> &on_mark = {});
// The path of the guest's loader, for the texts that show it.
extern const char *const guest_dir; // the case's folder in the guest, "@DIR" in args
