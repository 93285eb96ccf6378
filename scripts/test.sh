#!/usr/bin/env bash
# Builds everything and runs every test: the whole suite on the normal build, then again
# with the loader and its modules under AddressSanitizer and UndefinedBehaviorSanitizer,
# and once more with the loader linked against libftdi 1.x. The tests that make their own
# build from the sources (the demo, the lab script, the x_vsprintf fuzzing) are registered in
# the normal build only.
set -euo pipefail
cd "$(dirname "$0")/.."
# Most tests wait on a line, a pty or a guest: four times as many as cores run at once (on 2
# cores 116 s of wall time for the normal build, where one a core took 206 s). A test that
# keeps a core busy counts two (ctest's PROCESSORS); the full-rate streams run alone.
jobs=$(($(nproc) * 4))

bash scripts/build.sh
echo "== QEMU with the TMP105 sensor model for the lab board (built once per machine)"
bash scripts/qemu-tmp105.sh || echo "(no QEMU with the sensor: the lab's sensor tests report themselves skipped)"
echo "== static analysis"
bash scripts/analyze.sh
echo "== the whole suite"
ctest --test-dir "${BUILD_DIR:-build}" --output-on-failure -j "$jobs"

echo "== the same suite with ASan and UBSan"
BUILD_DIR=build-asan bash scripts/build.sh -DLOADER_SANITIZE=ON -DLOADER_DRIVER=OFF
ctest --test-dir build-asan --output-on-failure -j "$jobs"

echo "== the same suite with the loader on libftdi 1.x (libusb 1.0 beneath)"
BUILD_DIR=build-ftdi1 bash scripts/build.sh -DLOADER_LIBFTDI1=ON -DLOADER_DRIVER=OFF
ctest --test-dir build-ftdi1 --output-on-failure -j "$jobs"
