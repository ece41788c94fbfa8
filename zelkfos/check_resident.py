#!/usr/bin/python3
"""Fails when the resident part of ZELKFOS (everything below resident_end) refers to the transient part,
which DOS gets back when the driver goes resident: a call, jump or address from resident code or data into
the installer, its strings or its data would run or read freed memory.

usage: check_resident.py ELF   (linked with --emit-relocs; readelf and nm on PATH)

Each relocation in a resident section is resolved to the address it produced in the linked image (the
stored value for an absolute one, the next instruction plus the stored displacement for a relative one).
"""

import struct
import subprocess
import sys


def run(command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


def sections(elf):
    found = {}
    out = run(["readelf", "-SW", elf])
    for line in out.splitlines():
        line = line.replace("[ ", "[")
        parts = line.split()
        if len(parts) > 6 and parts[0].startswith("[") and parts[0] != "[Nr]":
            name, address, offset = parts[1], int(parts[3], 16), int(parts[4], 16)
            found[name] = (address, offset)
    return found


def symbol(elf, name):
    out = run(["nm", elf])
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[2] == name:
            return int(parts[0], 16)
    raise SystemExit(f"check_resident: no symbol {name} in {elf}")


# Resident code may name these, but never reaches them: they serve only a port opened with a break
# watcher (its deletion at the close, the program's end after a counted break: breakCounted is false
# without a watcher), which no resident port has.
UNREACHED = {"exit", "_ZdlPv", "_ZdlPvj", "free", "_Z13breakShutdownv", "_ZN12BreakWatcherD1Ev",
             "_ZN12BreakWatcherD2Ev", "_ZNK12BreakWatcher7isOwnerEv"}
# What only ZELKFOS /S and /U run, with the code of their own instance on the resident's data: the removal and
# a port's report, and the ports' destructors the removal reaches through their table of virtual operations,
# which stays resident. Resident code and data may name them (the table does), but never run them; what they
# read and write of data must be resident (resident_set.py keeps it so).
TRANSIENT_RUN = {"_Z12removeDrivertj", "_Z12describePorttj", "_ZN10SerialPortD0Ev", "_ZN10SerialPortD1Ev",
                 "_ZN10SerialPortD2Ev"}
RESIDENT_SECTIONS = {".text", ".rodata", ".data", ".resident_bss"}


def main():
    elf = sys.argv[1]
    image = open(elf, "rb").read()
    where = sections(elf)
    end = symbol(elf, "resident_end")
    start_end = symbol(elf, "start_end")
    out = run(["readelf", "-rW", elf])
    current = None
    faults = []
    for line in out.splitlines():
        if line.startswith("Relocation section"):
            target = line.split("'")[1]
            current = target[len(".rel"):] if target.startswith(".rel") else None
            continue
        parts = line.split()
        if current not in RESIDENT_SECTIONS or len(parts) < 3 or not parts[2].startswith("R_386_"):
            continue
        place, kind = int(parts[0], 16), parts[2]
        name = parts[4] if len(parts) > 4 else "?"
        # The start-up code runs once, before anything is given back.
        if place >= end or place < start_end or name in UNREACHED or name in TRANSIENT_RUN:
            continue
        address, offset = where[current]
        at = offset + place - address
        if kind == "R_386_32":
            resolved = struct.unpack_from("<I", image, at)[0]
        elif kind == "R_386_16":
            resolved = struct.unpack_from("<H", image, at)[0]
        elif kind == "R_386_PC32":
            resolved = place + 4 + struct.unpack_from("<i", image, at)[0]
        elif kind == "R_386_PC16":
            resolved = place + 2 + struct.unpack_from("<h", image, at)[0]
        else:
            faults.append(f"{place:04X}: relocation {kind} not understood")
            continue
        resolved &= 0xFFFF
        if end <= resolved:
            faults.append(f"{place:04X} ({current}) refers to {resolved:04X} ({name}), past resident_end {end:04X}")
    if faults:
        print("check_resident: the resident part refers to the transient part:\n  " + "\n  ".join(faults))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
