#!/usr/bin/env bash
# Builds QEMU's mipsel system emulator with the TI TMP105 sensor model (Debian's own
# qemu-system-mips leaves it out), with the 16550 of qemu-16550-line.patch (bytes reach the
# guest at the line rate, a full FIFO overruns, as on a real UART) and the -icount align fix
# of qemu-icount-align.patch, from Debian's qemu source package, into a per-machine cache
# outside the repository, and prints the binary's path. Never rebuilt when present; changed
# patches build beside the old ones.
#   bash scripts/qemu-tmp105.sh          # build when missing, print the path
#   bash scripts/qemu-tmp105.sh --path   # print the path it has or would have; build nothing
# Its steps go to the standard error, a line each, as they happen; a build already under way
# on the machine (another checkout's, another run's) is waited for.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/lib.sh
. "$here/lib.sh"

cache=$vornal_cache
# The version in the name: a newer Debian source builds beside an older one.
version=$(dpkg-query -W -f='${Version}' qemu-user 2>/dev/null || true)
[ -n "$version" ] || version=$(apt-cache policy qemu-user | sed -n 's/^ *Candidate: //p')
patches=("$here/qemu-16550-line.patch" "$here/qemu-icount-align.patch")
line=$(cat "${patches[@]}" | sha256sum | cut -c1-12)
dest=$cache/qemu-${version//[:~+]/_}-mipsel-tmp105-line-$line
bin=$dest/qemu-system-mipsel
if [ "${1:-}" = --path ] || [ -x "$bin" ]; then
    echo "$bin"
    exit 0
fi

say() { echo "qemu-tmp105: $*" >&2; }
mkdir -p "$cache"
# One build at a time per machine: a second run waits for the first, then finds its binary.
exec 9>"$cache/qemu-tmp105.lock"
if ! flock -n 9; then
    say "waiting for the build another run has under way"
    flock 9
fi
if [ -x "$bin" ]; then
    echo "$bin"
    exit 0
fi

# Only what this configuration needs; not Debian's whole build-dep list.
deps=(build-essential dpkg-dev patch python3 ninja-build meson pkg-config libglib2.0-dev
      libpixman-1-dev zlib1g-dev libfdt-dev)
mapfile -t missing < <(missing_packages "${deps[@]}")
updated=0
if [ ${#missing[@]} -gt 0 ]; then
    say "installing ${missing[*]}"
    install_missing "${missing[@]}" >"$cache/install.log" 2>&1 ||
        { tail -30 "$cache/install.log" >&2; exit 1; }
    updated=1
fi

# apt-get source needs a deb-src entry: one beside each deb entry, same mirror and suites.
if ! grep -rqsE '^Types:.*deb-src|^deb-src ' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    src=/etc/apt/sources.list.d/vornal-deb-src
    say "adding source entries beside the binary ones; to remove them later:"
    say "  sudo rm -f $src.sources $src.list && sudo apt-get update"
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] && sed 's/^Types:.*$/Types: deb-src/' "$f" && echo
    done | as_root tee "$src.sources" >/dev/null
    [ -f /etc/apt/sources.list ] && sed -n 's/^deb \(.*\)$/deb-src \1/p' /etc/apt/sources.list |
        as_root tee "$src.list" >/dev/null
    updated=0
fi
if ! apt-get source --print-uris qemu >/dev/null 2>&1; then
    [ $updated -eq 1 ] || apt_get update -qq
fi

work=$(mktemp -d "$cache/build.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
say "fetching Debian's qemu source into $work"
apt-get source -qq qemu >"$work/source.log" 2>&1
cd qemu-*/

# The sensor model, for this one target (it brings the I2C bus code along), and the UART.
echo "CONFIG_TMP105=y" >>configs/devices/mipsel-softmmu/default.mak
for p in "${patches[@]}"; do patch -p1 -s <"$p"; done
jobs=$(nproc)
say "configuring for mipsel-softmmu only"
mkdir build && cd build
# The version text carries the patch: lab/qemu-malta.sh tells this build by it.
../configure --target-list=mipsel-softmmu --without-default-features \
    --disable-docs --disable-tools --disable-user --disable-werror \
    --with-pkgversion="vornal-line-$line" \
    >"$work/configure.log" 2>&1 || { tail -30 "$work/configure.log" >&2; exit 1; }
say "building with $jobs jobs (a few minutes on 2 cores)"
ninja -j "$jobs" qemu-system-mipsel >"$work/build.log" 2>&1 || { tail -30 "$work/build.log" >&2; exit 1; }
./qemu-system-mipsel -device help 2>/dev/null | grep -q '"tmp105"' ||
    { say "the build has no tmp105 model"; exit 1; }
./qemu-system-mipsel -version | grep -q "vornal-line-$line" ||
    { say "the build does not carry the patches"; exit 1; }

mkdir -p "$dest.tmp"
cp qemu-system-mipsel "$dest.tmp/"
rm -rf "$dest"
mv "$dest.tmp" "$dest"
say "done: $bin"
echo "$bin"
