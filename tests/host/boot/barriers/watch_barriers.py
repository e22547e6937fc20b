"""Runs inside gdb-multiarch (gdb -batch -x watch_barriers.py), attached to a
QEMU that waits at its first instruction. Puts a breakpoint on every CP15
barrier instruction of the boot program, wherever it may run, and prints one
line per hit with the processor state that decides whether the barrier is
enabled: "barrier PC CPSR SCTLR HSCTLR" in hex. Once the kernel is entered
the breakpoints go, so the kernel's own code (which may come to lie where the
boot program was) is never taken for ours. The plan comes as JSON in the file
that KOVRA_BARRIER_PLAN names: {"socket": PATH, "barriers": [addresses],
"kernel": address}.
"""
import json
import os

import gdb  # provided by gdb itself

PLAN = json.loads(open(os.environ["KOVRA_BARRIER_PLAN"]).read())


def register(name: str) -> int:
    return int(gdb.parse_and_eval(f"${name}")) & 0xFFFFFFFF


class Barrier(gdb.Breakpoint):
    def stop(self) -> bool:
        print(f"barrier {register('pc'):08x} {register('cpsr'):08x} {register('SCTLR'):08x} "
              f"{register('SCTLR_EL2'):08x}", flush=True)
        return False


class KernelEntry(gdb.Breakpoint):
    def stop(self) -> bool:
        print(f"kernel {register('pc'):08x} {register('cpsr'):08x}", flush=True)
        for breakpoint in BARRIERS:
            breakpoint.enabled = False
        return False


gdb.execute("set pagination off")
gdb.execute("set confirm off")
gdb.execute("set architecture arm")
gdb.execute("set arm force-mode arm")
gdb.execute(f"target remote {PLAN['socket']}")
BARRIERS = [Barrier(f"*{address:#x}", internal=True) for address in PLAN["barriers"]]
KernelEntry(f"*{PLAN['kernel']:#x}", internal=True)
print("watch: attached", flush=True)
try:
    gdb.execute("continue")
except gdb.error as error:
    # The probe ends QEMU through semihosting, which closes the connection.
    print(f"watch: {error}", flush=True)
