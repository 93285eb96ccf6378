// The throw-away guest on the host's side: boots it once per test program under QEMU (TCG),
// sends it cases, and carries the gadget's serial line to a far end on the host (a socket a
// test or vboard listens on, as for the virtual adapter). GuestRig (tests/loader/rig.h) runs
// the rows of tests/loader/rig_cases.h there.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "rig.h"

// A case in the guest: a RigCase, run by a program of the guest's /bin.
struct GuestCase : RigCase {
    std::string program = "/bin/loader"; // with args after its path, as for the loader
    std::vector<std::string> gadget;     // extra options of each ft232r-gadget
    // The terminal is the program's standard input, output and error and its controlling
    // terminal (a terminal program such as picocom).
    bool stdio = false;
};

// The guest of this process, booted on first use; nullptr with why when it cannot run here,
// and with *fault set when QEMU ran but the guest failed (a failure, not a skip).
struct Vm;
Vm *vm_get(std::string *why, bool *fault);
// Runs one case with gadget k's line carried to far_ends[k - 1] (a listening socket, or "").
// on_mark hears the guest's marks while the case runs ("raw": the loader's terminal is raw).
RigRun vm_run(Vm *vm, const GuestCase &c, const std::vector<std::string> &far_ends,
              const std::function<void(const std::string &)> &on_mark = {});
