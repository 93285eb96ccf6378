#!/usr/bin/env bash
# The throw-away guest for the tests on the real Linux USB stack, from Debian packages only:
# Debian's kernel (fetched with apt-get download and unpacked, never installed here), its
# USB gadget, USB serial and virtio modules, and busybox-static. The kernel and that base
# are cached per machine; what the build made (the loader, the gadget, the guest's case
# runner, and the libraries they load, copied from this machine) goes in a second archive.
#
#   scripts/vm-image.sh OUT FILE...   writes OUT/vmlinux and OUT/initrd; the FILEs go to
#                                     /bin of the guest with the libraries they need, and
#                                     their names to OUT/programs
# Exits 77 when the machine cannot make or run the guest (the tests then skip), 1 on error.
set -euo pipefail
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/lib.sh"
out=$1
shift
cache=$vornal_cache/vm
mkdir -p "$out"
rm -f "$out/skip-reason"
# The reason goes beside the image, for the tests that then skip.
skip() {
    echo "vm-image: $*" >&2
    rm -f "$out/initrd"
    echo "$*" >"$out/skip-reason"
    exit 77
}

command -v qemu-system-x86_64 >/dev/null || skip "no qemu-system-x86_64 (package qemu-system-x86)"
[ -x /bin/busybox ] && file -L /bin/busybox | grep -q 'statically linked' ||
    skip "no static busybox (package busybox-static)"

mods=(configfs dummy_hcd libcomposite usb_f_fs ftdi_sio usbserial virtio_pci virtio_console)

base() {
    local pkg ver tmp
    pkg=$(apt-cache depends linux-image-amd64 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[0-9].*\)$/\1/p' | head -1)
    [ -n "$pkg" ] || skip "apt knows no linux-image-amd64"
    ver=${pkg#linux-image-}
    if [ -f "$cache/$ver/vmlinux" ] && [ -f "$cache/$ver/base.cpio" ]; then
        echo "$ver"
        return
    fi
    tmp=$(mktemp -d)
    # shellcheck disable=SC2064 # the path is fixed now
    trap "rm -rf '$tmp'" RETURN
    (cd "$tmp" && apt-get download "$pkg" >/dev/null 2>&1) || skip "apt-get download $pkg failed"
    mkdir "$tmp/k" "$tmp/root"
    dpkg-deb --fsys-tarfile "$tmp"/linux-image-*.deb | tar -x -C "$tmp/k"
    # The bzImage holds an xz stream: unpacked, QEMU starts the ELF directly (PVH), seconds
    # sooner under TCG than through the boot loader's decompressor.
    local bz=$tmp/k/boot/vmlinuz-$ver off
    off=$(LC_ALL=C grep -obUaP '\xfd7zXZ' "$bz" | head -1 | cut -d: -f1)
    tail -c +$((off + 1)) "$bz" | xz -dc 2>/dev/null >"$tmp/vmlinux" || true
    file "$tmp/vmlinux" | grep -q ELF || { echo "vm-image: no kernel in $bz" >&2; exit 1; }

    local r=$tmp/root kd=$tmp/k/lib/modules/$ver
    /bin/busybox depmod -b "$tmp/k" "$ver" # the package leaves that to its installation
    mkdir -p "$r"/{bin,dev,proc,sys,tmp,etc,lib/modules/"$ver"}
    cp /bin/busybox "$r/bin/busybox"
    # Every module the list needs, with what they depend on, as modprobe finds them.
    local want=() m f dep
    for m in "${mods[@]}"; do want+=("$m"); done
    declare -A seen
    while [ ${#want[@]} -gt 0 ]; do
        m=${want[0]}
        want=("${want[@]:1}")
        [ -z "${seen[$m]:-}" ] || continue
        seen[$m]=1
        f=$(grep -E "(^|/)$m\.ko(\.xz)?:" "$kd/modules.dep" | head -1 || true)
        if [ -z "$f" ]; then
            grep -qE "/$m\.ko" "$kd/modules.builtin" || { echo "vm-image: no module $m" >&2; exit 1; }
            continue
        fi
        for dep in ${f#*:}; do want+=("$(basename "${dep%%.ko*}")"); done
        f=${f%%:*}
        mkdir -p "$r/lib/modules/$ver/$(dirname "$f")"
        cp "$kd/$f" "$r/lib/modules/$ver/$f"
    done
    cp "$kd"/modules.{order,builtin} "$r/lib/modules/$ver/"
    /bin/busybox depmod -b "$r" "$ver"
    mkdir -p "$cache/$ver"
    (cd "$r" && find . | /bin/busybox cpio -o -H newc 2>/dev/null) >"$cache/$ver/base.cpio.tmp"
    mv "$cache/$ver/base.cpio.tmp" "$cache/$ver/base.cpio"
    mv "$tmp/vmlinux" "$cache/$ver/vmlinux"
    echo "$ver"
}

base >"$out/kernel-version" || exit $?
ver=$(cat "$out/kernel-version")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/bin" "$tmp/lib64"
# The programs the guest carries, for the tests and benchmarks that look for one.
: >"$out/programs"
for f in "$@"; do
    cp "$f" "$tmp/bin/"
    basename "$f" >>"$out/programs"
    # Each library at the path the dynamic loader looks in, and the dynamic loader itself.
    ldd "$f" | grep -oE '/[^ ]+' | while read -r lib; do
        mkdir -p "$tmp$(dirname "$lib")"
        cp -L "$lib" "$tmp$lib"
    done
done
cp "$(dirname "$0")/../tests/vm/init" "$tmp/init"
chmod +x "$tmp/init"
(cd "$tmp" && find . | /bin/busybox cpio -o -H newc 2>/dev/null) >"$tmp.payload"
cat "$cache/$ver/base.cpio" "$tmp.payload" >"$out/initrd"
rm -f "$tmp.payload"
ln -sf "$cache/$ver/vmlinux" "$out/vmlinux"
