#!/usr/bin/env python3
"""Runs one end-to-end case (or all of them) under QEMU and prints one pass line
per case; on failure prints what differed and the logs, and exits 1.

  run.py --list                       case names, one per line
  run.py --config build/tests/qemu/config.json --case GROUP.NAME
  run.py --config ... GLOB            several cases, one after another
  --verbose                           also show the logs of passing cases
Logs stay in the build's tests/qemu/work/GROUP.NAME/ (command, serial.log, debug.log).
"""
import argparse
import fnmatch
import sys
from pathlib import Path

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, str(Path(__file__).resolve().parent))
import kovra_qemu  # noqa: E402


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--config", type=Path)
    parser.add_argument("--case", action="append", default=[])
    parser.add_argument("--verbose", action="store_true")
    parser.add_argument("pattern", nargs="?", help="glob over GROUP.NAME")
    args = parser.parse_args()
    cases = kovra_qemu.load_cases()
    if args.list:
        for case in cases:
            print(case.full_name)
        return 0
    if not args.config:
        parser.error("--config is required to run cases")
    config = kovra_qemu.load_config(args.config)
    chosen = [c for c in cases if c.full_name in args.case or
              (args.pattern and fnmatch.fnmatch(c.full_name, args.pattern))]
    missing = set(args.case) - {c.full_name for c in cases}
    if missing:
        print(f"unknown case(s): {', '.join(sorted(missing))}", file=sys.stderr)
        return 2
    if not chosen:
        print("no case chosen", file=sys.stderr)
        return 2
    failed = 0
    for case in chosen:
        try:
            result = kovra_qemu.run_case(config, case)
            errors = kovra_qemu.check(result)
        except (OSError, RuntimeError, ValueError) as error:
            print(f"FAIL qemu.{case.full_name}: {case.summary}\n  - {error}")
            failed += 1
            continue
        if errors:
            print(kovra_qemu.describe_failure(result, errors))
            failed += 1
        else:
            print(f"PASS qemu.{case.full_name}: {case.summary}")
            if args.verbose:
                print(result.serial.rstrip() + "\n" + result.debug.rstrip())
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
