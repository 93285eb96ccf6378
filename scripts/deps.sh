#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, when any is missing.
set -euo pipefail

pkgs=(build-essential cmake pkg-config libftdi-dev libusb-dev libgtest-dev libgmock-dev
      libbenchmark-dev g++-mipsel-linux-gnu binutils-mipsel-linux-gnu qemu-user
      clang libclang-rt-14-dev clang-tidy valgrind cppcheck dpkg-dev file man-db libftdi1-dev
      libusb-1.0-0-dev
      # the lab board's tests and scripts/lab.sh: QEMU's MIPS Malta (qemu-system-mipsel)
      qemu-system-mips)

missing=()
for p in "${pkgs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
