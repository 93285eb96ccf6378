#!/usr/bin/env bash
# Installs the Debian packages that are missing: `deps.sh demo` only those the demo needs,
# `deps.sh lab` those of the emulated MIPS lab board, `deps.sh lab-arm` those of the ARM one,
# `deps.sh farm` those of the board farm (scripts/farm.sh) with the MIPS lab's, `deps.sh` all
# these and what the full build, the tests and the benchmarks need besides.
set -euo pipefail
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/lib.sh"

# The demo: the loader and the virtual adapter and board.
demo=(build-essential cmake pkg-config libftdi-dev libusb-dev)
# The lab (scripts/lab.sh): the MIPS cross compiler for the driver and the board's firmware,
# and socat for its QMP socket (scripts/lab-temp.sh). Its QEMU is the project's own build
# (scripts/qemu-tmp105.sh, which installs what that takes); lab.sh installs Debian's
# qemu-system-mips only when that build fails.
lab=(g++-mipsel-linux-gnu binutils-mipsel-linux-gnu socat)
# The ARM lab board (lab.sh --arm) besides: its cross compiler and Debian's QEMU; the
# receiver's link test for Cortex-M0 and ARM926 uses the compiler too.
lab_arm=(gcc-arm-none-eabi qemu-system-arm)
# The board farm (scripts/farm.sh): LAVA's server, dispatcher and command-line client, the
# server's manual, and the PostgreSQL the script starts itself. About 180 packages.
farm=(lava-server lava-server-doc lava-dispatcher lavacli postgresql)

# The full build, the tests, the analysis and the benchmarks.
pkgs=(libgtest-dev libgmock-dev
      # the tests' QEMU where the project's own build of it is not there
      qemu-system-mips
      libbenchmark-dev qemu-user
      clang libclang-rt-14-dev clang-tidy valgrind cppcheck dpkg-dev file man-db libftdi1-dev
      libusb-1.0-0-dev
      # the screen as a person sees it (a real terminal emulator) and the packages' checks
      tmux lintian
      # the tests on the real Linux USB stack: the guest under QEMU, its shell and tools, and
      # picocom over the kernel's driver there, the benchmarks' peer
      qemu-system-x86 busybox-static picocom)

want=("${demo[@]}")
case "${1:-}" in
demo) ;;
lab) want+=("${lab[@]}") ;;
lab-arm) want+=("${lab[@]}" "${lab_arm[@]}") ;;
farm) want+=("${lab[@]}" "${farm[@]}") ;;
*) want+=("${lab[@]}" "${lab_arm[@]}" "${farm[@]}" "${pkgs[@]}") ;;
esac
install_missing "${want[@]}"
