#!/bin/sh
# The main job on the bundled default, from a fresh machine: installs the
# dependencies, builds everything, packs the bundled probe kernel into a boot
# image with kovra-mkimage and boots it on QEMU's virt board, where the probe
# prints its hand-off report (registers, mode, caches, its own CRC, the
# device tree) on the serial port and ends QEMU with its status.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

"$here/scripts/setup.sh"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"

mkdir -p build/demo
build/tools/mkimage/kovra-mkimage build/tests/qemu/probe/virt.elf build/demo/kovra-probe.img
echo "demo: booting build/demo/kovra-probe.img on qemu-system-arm -M virt"
exec timeout 60 qemu-system-arm -M virt -cpu cortex-a15 -m 512 \
  -nographic -monitor none -nic none -semihosting-config enable=on,target=native \
  -kernel build/demo/kovra-probe.img -append "console=ttyAMA0 demo"
