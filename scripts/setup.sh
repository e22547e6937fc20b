#!/bin/sh
# Installs every Debian package the build and the tests need, and unpacks the
# armel libfdt archive the image links against into the build folder
# KOVRA_BUILD (build/ by default), where the configure step looks for it:
#   KOVRA_BUILD=DIR ./scripts/setup.sh && cmake -S . -B DIR && cmake --build DIR
# Safe to run again.
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
build=${KOVRA_BUILD:-$here/build}

packages="cmake make g++ gcc-arm-none-eabi libnewlib-arm-none-eabi binutils-arm-none-eabi \
  qemu-system-arm qemu-efi-arm u-boot-qemu u-boot-tools swtpm \
  libfdt-dev device-tree-compiler xz-utils liblzma-dev gdb-multiarch \
  googletest libgtest-dev clang llvm libclang-rt-14-dev \
  sbsigntool openssl mtools dosfstools python3"

missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q 'install ok installed' || missing="$missing $p"
done
if ! dpkg --print-foreign-architectures | grep -qx armel; then
  dpkg --add-architecture armel
  need_update=1
fi
if [ -n "$missing" ] || [ -n "${need_update:-}" ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
fi
if [ -n "$missing" ]; then
  apt-get install -y -q --no-install-recommends $missing
fi

# libfdt for the image: the armel build of libfdt-dev (archive and headers),
# unpacked into the build folder (it cannot be installed next to the host's
# libfdt-dev).
fdt_dir=$build/armel-libfdt
if [ ! -f "$fdt_dir/libfdt.a" ] || [ ! -f "$fdt_dir/include/libfdt.h" ]; then
  tmp=$(mktemp -d)
  (cd "$tmp" && apt-get download -q libfdt-dev:armel)
  mkdir -p "$fdt_dir/include"
  dpkg-deb -x "$tmp"/libfdt-dev_*_armel.deb "$tmp/x"
  cp "$(find "$tmp/x" -name libfdt.a | head -n1)" "$fdt_dir/libfdt.a"
  for h in libfdt.h libfdt_env.h fdt.h; do
    cp "$(find "$tmp/x" -name "$h" | head -n1)" "$fdt_dir/include/$h"
  done
  rm -rf "$tmp"
fi
echo "setup: dependencies in place"
