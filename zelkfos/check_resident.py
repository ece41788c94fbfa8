#!/usr/bin/python3
"""Fails when the resident part of ZELKFOS (everything below resident_end) refers to the transient part,
which DOS gets back when the driver goes resident: a call, jump or address from resident code or data into
the installer, its strings or its data would run or read freed memory. The ports' interrupt stacks
(portStackSlots) must be the last of the resident part, and nothing resident may name them either: the
install keeps only the slots of the ports it serves, which reach theirs through their entry frames alone.

usage: check_resident.py ELF   (linked with --emit-relocs; readelf and nm on PATH)

It fails too when the code that ZELKFOS /S and /U run on the resident's data (TRANSIENT_RUN, and the
transient code that calls) refers to data from the ports' stacks on: with DS the resident's segment, that
data is not there; and when the link holds a table of virtual operations of SerialPort. ZELKFOS links the sealed
form, which has none: through a table the resident would keep every byte operation whether or not it calls
them, and the calls through it leave no relocation for resident_set.py to follow (the removal's closing of
a port would reach the destructor through a table address that is the transient instance's).

Each relocation in a resident section is resolved to the address it produced in the linked image (the
stored value for an absolute one, the next instruction plus the stored displacement for a relative one).
"""

import struct
from bisect import bisect_right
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


def symbol(elf, name, size=False):
    """The symbol's address, or with size (address, size)."""
    out = run(["nm", "-S", elf])
    for line in out.splitlines():
        parts = line.split()
        if parts[-1:] == [name] and len(parts) >= 3:
            address = int(parts[0], 16)
            return (address, int(parts[1], 16) if len(parts) == 4 else 0) if size else address
    raise SystemExit(f"check_resident: no symbol {name} in {elf}")


# Resident code may name these, but never reaches them: they serve only a port opened with a break
# watcher (its deletion at the close, the program's end after a counted break: breakCounted is false
# without a watcher), which no resident port has.
UNREACHED = {"exit", "_ZdlPv", "_ZdlPvj", "free", "_Z13breakShutdownv", "_ZN12BreakWatcherD1Ev",
             "_ZN12BreakWatcherD2Ev", "_ZNK12BreakWatcher7isOwnerEv"}
# What only ZELKFOS /S and /U run, with the code of their own instance on the resident's data: the removal and
# a port's report. Resident code and data never name them; what they, and the code they call, read and
# write of data must be resident (resident_set.py keeps it so).
TRANSIENT_RUN = {"_Z12removeDrivertj", "_Z12describePorttj"}
RESIDENT_SECTIONS = {".text", ".rodata", ".data", ".resident_bss"}


def relocations(elf, image, where):
    """(section, place, kind, name, resolved) of every relocation of the linked image's sections; resolved
    is None for a kind not understood."""
    current = None
    for line in run(["readelf", "-rW", elf]).splitlines():
        if line.startswith("Relocation section"):
            target = line.split("'")[1]
            current = target[len(".rel"):] if target.startswith(".rel") else None
            continue
        parts = line.split()
        if current not in where or len(parts) < 3 or not parts[2].startswith("R_386_"):
            continue
        place, kind = int(parts[0], 16), parts[2]
        name = parts[4] if len(parts) > 4 else "?"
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
            resolved = None
        yield current, place, kind, name, None if resolved is None else resolved & 0xFFFF


def transient_run_faults(elf, found, end):
    """What the code run on the resident's data (TRANSIENT_RUN, and the transient code it calls) refers to
    from `end` (the ports' stacks) on other than code: data that the resident's segment may not hold."""
    starts = sorted({int(p[0], 16) for p in (line.split() for line in run(["nm", elf]).splitlines())
                     if len(p) == 3 and p[1] in "tT"})
    code_begin, code_size = section_extents(elf)[".transient_text"]

    def function_at(address):
        i = bisect_right(starts, address) - 1
        return starts[i] if i >= 0 else None

    by_function = {}
    for section, place, kind, name, resolved in found:
        if section == ".transient_text" and name not in UNREACHED:
            by_function.setdefault(function_at(place), []).append((place, name, resolved))
    work = [symbol(elf, name) for name in TRANSIENT_RUN]
    seen = set()
    faults = []
    while work:
        f = work.pop()
        if f in seen or f < end:
            continue
        seen.add(f)
        for place, name, resolved in by_function.get(f, []):
            if resolved is None or resolved < end:
                continue
            if code_begin <= resolved < code_begin + code_size:
                work.append(function_at(resolved))
            else:
                faults.append(f"{place:04X} (run on the resident's data) refers to {resolved:04X} ({name}), "
                              f"past the part every install keeps, {end:04X}")
    return faults


def section_extents(elf):
    found = {}
    for line in run(["readelf", "-SW", elf]).splitlines():
        parts = line.replace("[ ", "[").split()
        if len(parts) > 6 and parts[0].startswith("[") and parts[0] != "[Nr]":
            found[parts[1]] = (int(parts[3], 16), int(parts[5], 16))
    return found


def main():
    elf = sys.argv[1]
    image = open(elf, "rb").read()
    where = sections(elf)
    # What every install keeps: up to the ports' stacks, which end the resident part.
    stacks, stacks_size = symbol(elf, "portStackSlots", size=True)
    if stacks + stacks_size != symbol(elf, "resident_end") or stacks % 16 != 0:
        print(f"check_resident: the ports' stacks ({stacks:04X}, {stacks_size} bytes) are not the last of the "
              "resident part from a paragraph boundary (resident.ld.in's .port_stacks)")
        return 1
    end = stacks
    start_end = symbol(elf, "start_end")
    found = list(relocations(elf, image, where))
    faults = []
    for current, place, kind, name, resolved in found:
        # The start-up code runs once, before anything is given back.
        if current not in RESIDENT_SECTIONS or place >= end or place < start_end or name in UNREACHED:
            continue
        if resolved is None:
            faults.append(f"{place:04X}: relocation {kind} not understood")
        elif end <= resolved:
            faults.append(f"{place:04X} ({current}) refers to {resolved:04X} ({name}), past the part every "
                          f"install keeps, {end:04X}")
    faults += transient_run_faults(elf, found, end)
    tables = [p[2] for p in (line.split() for line in run(["nm", elf]).splitlines())
              if len(p) == 3 and p[2].startswith("_ZTV") and "SerialPort" in p[2]]
    if tables:
        print("check_resident: a table of virtual operations of SerialPort in the link (ZELKFOS must link the "
              "sealed form, zelk_sealed): " + ", ".join(tables))
    if faults:
        print("check_resident: the resident part refers to the transient part:\n  " + "\n  ".join(faults))
    return 1 if tables or faults else 0


if __name__ == "__main__":
    sys.exit(main())
