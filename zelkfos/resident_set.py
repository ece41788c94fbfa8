#!/usr/bin/python3
"""Chooses what of ZELKFOS stays resident: the input sections that what runs after the install can reach,
and nothing else. Reads a first link of the whole program (its map and, kept by --emit-relocs, its
relocations) and writes the linker script of the real link, which puts those sections first, up to
resident_end, and everything else after it.

usage: resident_set.py --elf FIRST.elf --map FIRST.map --template resident.ld.in --out resident.ld
                       --installer FILE...

What runs after the install:
- the entries the install hooks: INT 14h, the timer tick, Ctrl-Break (ROOTS);
- everything whose address the program takes (an absolute relocation in data, or in code an immediate
  operand or a LEA's; not a call or a jump, nor an instruction that only reads or writes what it names)
  outside the installer's own files (--installer, e.g. install.cpp.obj or libdosruntime.a:format.cpp.obj):
  such an address may be stored where the resident part finds it (a vector, an object's table of virtual
  operations, a port's feature record), as the open of a port does. What the open only reads or writes,
  such as its settings, goes with the code that does. The jump table of a function is the function's own
  and goes with it;
- whatever any of these refers to, transitively, except the functions check_resident.py knows the
  resident code names but never reaches (UNREACHED), nor those only ZELKFOS /S and /U run (TRANSIENT_RUN);
- the data that those functions, and whatever code they reach, refer to: they run in the /S or /U
  instance with its code but with the resident's data, DS being the resident's segment.
A section reached that way in one of the installer's files fails the build: the installer would have to
stay resident. check_resident.py checks the real link afterwards.
"""

import argparse
import os
import re
import sys
from bisect import bisect_right

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_resident import TRANSIENT_RUN, UNREACHED, run  # noqa: E402

ROOTS = ("int14Entry", "timerEntry", "breakEntry")
ABSOLUTE = {"R_386_32": 4, "R_386_16": 2}  # with the size of the address
KINDS = (".text", ".rodata", ".data", ".bss")


class Section:
    def __init__(self, name, address, size, file, shown):
        self.name, self.address, self.size, self.file, self.shown = name, address, size, file, shown
        self.kind = next((k for k in KINDS if name == k or name.startswith(k + ".")), None)
        self.suffix = name[len(self.kind):] if self.kind else name

    def pattern(self):
        return f"{self.file}({self.name})"


def file_of(shown):
    """The map's name of an input file as a linker script names it: archive:member, or the path."""
    archive = re.match(r"^(.*)\((.*)\)$", shown)
    if archive:
        return "*" + os.path.basename(archive.group(1)) + ":" + archive.group(2)
    return shown


def short_name(file):
    return file[1:] if file.startswith("*") else os.path.basename(file)


def input_sections(map_path):
    sections = []
    text = open(map_path).read()
    text = text[text.index("Linker script and memory map"):]
    pending = None
    for line in text.splitlines():
        whole = re.match(r"^ (\S+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$", line)
        if pending is not None:
            rest = re.match(r"^\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$", line)
            if rest:
                whole = (pending, rest.group(1), rest.group(2), rest.group(3))
            pending = None
        elif whole:
            whole = whole.groups()
        elif re.match(r"^ (\.\S+)$", line):
            pending = line.strip()
            continue
        if whole:
            name, address, size, shown = whole
            if int(size, 16) != 0 and not name.startswith("*"):
                sections.append(Section(name, int(address, 16), int(size, 16), file_of(shown.strip()), shown.strip()))
    return sorted(sections, key=lambda s: s.address)


def object_relocations(paths):
    """(file, section, offset, target, symbol, absolute) of every relocation of the input files (objects
    and archives, readelf's names normalised as short_name does): target is (file, section name) where the
    file defines the symbol, else None, for the link to resolve the symbol; absolute is the size of an
    absolute address, else None."""
    for path in paths:
        current = file_of(path)
        names = {}
        defined = {}
        where = None
        for line in run(["readelf", "-SsrW", path]).splitlines():
            member = re.match(r"^File: (.*)$", line)
            if member:
                current, names, defined = file_of(member.group(1)), {}, {}
                continue
            header = re.match(r"^\s*\[\s*(\d+)\] (\S+)", line)
            if header:
                names[int(header.group(1))] = header.group(2)
                continue
            symbol = re.match(r"^\s*\d+: [0-9a-f]+\s+\d+ \S+\s+\S+\s+\S+\s+(\d+) (\S+)$", line)
            if symbol:
                defined[symbol.group(2)] = names.get(int(symbol.group(1)))
                continue
            section = re.match(r"^Relocation section '\.rel(\S+)'", line)
            if section:
                where = section.group(1)
                continue
            parts = line.split()
            if where is None or len(parts) < 5 or not parts[2].startswith("R_386_") or where.startswith(".debug"):
                continue
            name = parts[4]
            target = name if name.startswith(".") else defined.get(name)
            yield short_name(current), where, int(parts[0], 16), (short_name(current), target) if target else None, \
                name, ABSOLUTE.get(parts[2])


class Instructions:
    """The link's code, instruction by instruction, to tell an address taken from one an instruction only
    reads or writes through."""

    def __init__(self, elf):
        self.starts, self.rest = [], []
        for line in run(["objdump", "-d", "-M", "i8086", "--insn-width=16", elf]).splitlines():
            parts = line.split("\t")
            at = re.match(r"^\s*([0-9a-f]+):$", parts[0]) if len(parts) >= 3 else None
            if at:
                text = parts[2].strip()
                self.starts.append(int(at.group(1), 16))
                self.rest.append((len(parts[1].split()), text.startswith("lea"), "$" in text))

    def memory_operand(self, place, size):
        """Whether the absolute address of `size` bytes at `place` is an instruction's memory operand:
        its displacement, the instruction reading or writing there (no LEA), not an immediate, which is
        the last field of an instruction and would end where it ends."""
        i = bisect_right(self.starts, place) - 1
        if i < 0:
            return False
        length, lea, immediate = self.rest[i]
        end = self.starts[i] + length
        return place + size <= end and not lea and not (immediate and place + size == end)


class Index:
    def __init__(self, sections):
        self.sections = sections
        self.starts = [s.address for s in sections]

    def containing(self, address):
        i = bisect_right(self.starts, address) - 1
        return [s for s in self.sections[max(i, 0):i + 1] if s.address <= address < s.address + s.size]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--elf", required=True)
    parser.add_argument("--map", required=True)
    parser.add_argument("--template", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--installer", nargs="*", default=[])
    args = parser.parse_args()

    sections = [s for s in input_sections(args.map) if s.kind is not None]
    index = Index(sections)
    by_name = {}
    for s in sections:
        by_name.setdefault((short_name(s.file), s.name), []).append(s)
    symbols = {}
    for line in run(["nm", args.elf]).splitlines():
        parts = line.split()
        if len(parts) == 3:
            symbols[parts[2]] = int(parts[0], 16)
    # A name that no longer matches (a function renamed) would leave its data to chance: fail instead.
    missing = sorted(name for name in TRANSIENT_RUN if name not in symbols)
    if missing:
        print(f"resident_set: not in the link, though /S and /U run them on the resident's data: "
              f"{', '.join(missing)} (check_resident.py's TRANSIENT_RUN must name them as the link does)",
              file=sys.stderr)
        return 1
    installer = set(args.installer)
    refers = {id(s): [] for s in sections}
    escapes = set()
    files = sorted({re.sub(r"\(.*\)$", "", s.shown) for s in sections})
    code = Instructions(args.elf)
    for file, where, offset, target, name, absolute in object_relocations(files):
        sources = by_name.get((file, where), [])
        if not sources or name in UNREACHED:
            continue
        # A section of the file itself, unless the link kept another file's copy (an inline function's).
        targets = by_name.get(target, []) if target else []
        if not targets and name in symbols:
            at = symbols[name]
            targets = index.containing(at)
        transient_run = name in TRANSIENT_RUN
        for source in sources:
            for t in targets:
                refers[id(source)].append((t, transient_run))
                jump_table = t.file == source.file and t.suffix == source.suffix
                access = absolute and source.kind == ".text" and code.memory_operand(source.address + offset, absolute)
                if absolute and not jump_table and not access and short_name(t.file) not in installer and \
                        not transient_run:
                    escapes.add(id(t))

    # The data of what /S and /U run on the resident's: reached through their code, kept resident.
    run_on_resident = []
    seen = set()
    code_work = [s for name in TRANSIENT_RUN if name in symbols for s in index.containing(symbols[name])]
    while code_work:
        s = code_work.pop()
        if id(s) in seen:
            continue
        seen.add(id(s))
        if s.kind != ".text":
            run_on_resident.append(s)
            continue
        code_work.extend(t for t, _ in refers[id(s)])

    work = [s for s in sections if id(s) in escapes] + run_on_resident
    for root in ROOTS:
        work += index.containing(symbols[root])
    resident = {}
    parent = {}
    while work:
        s = work.pop()
        if id(s) in resident:
            continue
        resident[id(s)] = s
        followed = [t for t, transient_run in refers[id(s)] if not transient_run]
        for t in followed:
            parent.setdefault(id(t), s)
        work.extend(followed)
    wrong = [s for s in resident.values() if short_name(s.file) in installer or s.name == ".start"]
    if wrong:
        print("resident_set: the resident part would need the installer's\n  " +
              "\n  ".join(f"{s.pattern()}, reached from {parent[id(s)].pattern() if id(s) in parent else 'a root'}"
                          for s in wrong))
        return 1

    lists = {kind: [] for kind in KINDS}
    for s in sections:
        if id(s) in resident:
            lists[s.kind].append(s.pattern())
    script = open(args.template).read()
    for kind in KINDS:
        script = script.replace(f"@RESIDENT{kind.upper().replace('.', '_')}@",
                                "\n        ".join(dict.fromkeys(lists[kind])))
    with open(args.out + ".new", "w") as f:
        f.write(script)
    os.replace(args.out + ".new", args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
