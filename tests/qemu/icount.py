#!/usr/bin/env python3
"""Reports (does not test) the instructions the boot program executes per MiB of
decompressed kernel on virt, under QEMU's deterministic -icount shift=0: there
the generic timer advances one tick per 16 instructions, and the probe reads
it at entry. sleep=off keeps QEMU's start-up from warping the clock before the
first instruction (with it on, the bare probe's count varies run to run). Three runs: the bare probe (QEMU's own loader stub only), the image
of the small probe and the image of the padded probe; the difference between
the two images divided by the difference of their kernels' sizes is the cost of
one more MiB, free of the fixed start-up cost.

  icount.py --config build/tests/qemu/config.json [--arch armv4]
"""
import argparse
import sys
from pathlib import Path

sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parent))
import kovra_qemu as kq  # noqa: E402

INSTRUCTIONS_PER_TICK = 16
MIB = 1 << 20


def measure(config, name, image, label):
    case = kq.Case(name, label, ["-M", "virt", "-cpu", "cortex-a15", "-m", "512",
                                 "-icount", "shift=0,sleep=off", "-kernel",
                                 "{image}" if isinstance(image, kq.Image) else "{probe}"],
                   image, group="icount", timeout=300)
    result = kq.run_case(config, case)
    errors = kq.check(result)
    if errors or "cntvct" not in result.report:
        print(kq.describe_failure(result, errors or ["no cntvct in the report"]))
        sys.exit(1)
    ticks = int(result.report["cntvct"], 16)
    size = int(result.report["size"], 16)
    return ticks * INSTRUCTIONS_PER_TICK, size


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--config", type=Path, required=True)
    parser.add_argument("--arch", help="kovra-mkimage --arch for both images")
    args = parser.parse_args()
    config = kq.load_config(args.config)
    bare, _ = measure(config, "bare", kq.Probe("virt"), "bare probe")
    small, small_size = measure(config, "small", kq.Image("virt", arch=args.arch,
                                                          debug_console=False), "small image")
    large, large_size = measure(config, "large", kq.Image("virt-large", arch=args.arch,
                                                          debug_console=False), "large image")
    print(f"instructions to kernel entry (virt cortex-a15, -icount shift=0,sleep=off, "
          f"arch {args.arch or 'default'}):")
    print(f"  bare probe, QEMU loader only : {bare:>12,}")
    print(f"  image, {small_size:>9,}-byte kernel: {small:>12,}  (boot program {small - bare:,})")
    print(f"  image, {large_size:>9,}-byte kernel: {large:>12,}  (boot program {large - bare:,})")
    per_mib = (large - small) / ((large_size - small_size) / MIB)
    overall = (large - bare) / (large_size / MIB)
    print(f"  per MiB of decompressed kernel: {per_mib:,.0f} instructions"
          f" (whole boot of the large kernel: {overall:,.0f} per MiB)")


if __name__ == "__main__":
    main()
