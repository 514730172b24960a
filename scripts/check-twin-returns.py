#!/usr/bin/env python3
"""Checks that stdcall twins of a 32-bit Tarnok library remove their own arguments.

usage: check-twin-returns.py LIBRARY NAME=BYTES [NAME=BYTES ...]

LIBRARY is a 32-bit Tarnok.dll or an i386 libTarnok.so. For each exported NAME the
check follows every path of the code from the entry point (both ways at a conditional
jump, into the target of a direct jump such as a tail call, past a call) to every return
instruction it reaches, and requires each to be `ret $BYTES` (a plain `ret` for 0 bytes).
A stdcall function that takes n bytes of arguments must return with `ret $n` on every
path; a cdecl one leaves them to the caller. A path ends at a return, at an instruction
that does not continue (ud2, hlt, int3), or where it leaves its function without a jump
(after a call that does not return); a jump that cannot be followed (an indirect one)
fails the name, as does a function in which no return is found.

Exits 0 when every name passes, 1 otherwise, 2 on a usage error.
"""

import os
import re
import subprocess
import sys

OBJDUMP = os.environ.get("OBJDUMP", "objdump")
NM = os.environ.get("NM", "nm")
WINDOW = 4096            # bytes disassembled from a place whose function's end is not known
MAX_INSTRUCTIONS = 4000  # over every path of one name, before giving up

INSTRUCTION = re.compile(r"^\s*([0-9a-f]+):\t(.*)$")
RET = re.compile(r"^(?:(?:rep|repz|bnd)\s+)?ret[lw]?(?:\s+\$0x([0-9a-f]+))?\s*(?:#.*)?$")
JMP = re.compile(r"^(?:bnd\s+)?jmp[l]?\s+([0-9a-f]+)(?:\s+<([^>]*)>)?\s*$")
BRANCH = re.compile(r"^(?:bnd\s+)?(?!jmp)(j[a-z]+|loop[a-z]*)(?:,p[nt])?\s+([0-9a-f]+)\b")
STOP = re.compile(r"^(ud2|hlt|int3)\b")


def run(args):
    done = subprocess.run(args, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(args)} failed:\n{done.stderr.strip()}")
    return done.stdout


def entry_points(path):
    """{exported name: virtual address}."""
    with open(path, "rb") as f:
        magic = f.read(4)
    result = {}
    if magic == b"\x7fELF":
        for line in run([NM, "-D", "--defined-only", path]).splitlines():
            fields = line.split()
            if len(fields) == 3 and fields[1] != "A":
                result[fields[2].split("@")[0]] = int(fields[0], 16)
    elif magic[:2] == b"MZ":
        text = run([OBJDUMP, "-p", path])
        image_base = int(re.search(r"^ImageBase\s+([0-9a-fA-F]+)", text, re.MULTILINE).group(1), 16)
        base = int(re.search(r"^Export Address Table -- Ordinal Base (\d+)", text,
                             re.MULTILINE).group(1))
        rva_of_ordinal = {int(o): int(rva, 16) for o, rva in re.findall(
            r"^\s*\[\s*\d+\]\s*\+base\[\s*(\d+)\]\s+([0-9a-fA-F]+)", text, re.MULTILINE)}
        names = text.split("[Ordinal/Name Pointer] Table", 1)[1].split("\n\n", 1)[0]
        for index, name in re.findall(r"^\s*\[\s*(\d+)\]\s+(\S+)", names, re.MULTILINE):
            rva = rva_of_ordinal.get(int(index) + base)
            if rva is not None:
                result[name] = image_base + rva
    else:
        raise RuntimeError("neither an ELF shared object nor a DLL")
    return result


def function_starts(path):
    """{address: size (0 when not known)} of the code symbols, from the symbol table (the
    dynamic one when the library has no other)."""
    with open(path, "rb") as f:
        elf = f.read(4) == b"\x7fELF"
    starts = {}
    if elf:
        text = run([NM, "--defined-only", "-S", path])
        if not text.strip():
            text = run([NM, "-D", "--defined-only", "-S", path])
        for line in text.splitlines():
            fields = line.split()
            if len(fields) == 4 and fields[2] in "tTwWi":
                starts[int(fields[0], 16)] = int(fields[1], 16)
            elif len(fields) == 3 and fields[1] in "tTwWi":
                starts.setdefault(int(fields[0], 16), 0)
    else:
        # COFF symbol values are offsets in their section (numbered from 1).
        vma = {int(index) + 1: int(address, 16) for index, address in re.findall(
            r"^\s*(\d+)\s+\S+\s+[0-9a-f]+\s+([0-9a-f]+)\s", run([OBJDUMP, "-h", path]),
            re.MULTILINE)}
        for section, value in re.findall(
                r"\(sec\s+(\d+)\)\(fl [^)]*\)\(ty\s+20\)[^\n]*?0x([0-9a-f]+) ",
                run([OBJDUMP, "-t", path])):
            if int(section) in vma:
                starts.setdefault(vma[int(section)] + int(value, 16), 0)
    return starts


class Code:
    """The library's disassembly, decoded one function at a time."""

    def __init__(self, path, entries):
        self.path = path
        self.entries = entries
        sizes = function_starts(path)
        for address in entries.values():
            sizes.setdefault(address, 0)
        self.sizes = sizes
        self.starts = sorted(sizes)
        self.decoded = {}  # address: (text, next address, end of its function)

    def end_of_function(self, start):
        """Where the function that starts at `start` ends: its size, else the next symbol."""
        if self.sizes.get(start):
            return start + self.sizes[start]
        later = [a for a in self.starts if a > start]
        return min(later) if later else start + WINDOW

    def at(self, address):
        """(text, next address, end of its function) of the instruction at address."""
        if address not in self.decoded:
            end = self.end_of_function(address)
            out = run([OBJDUMP, "-d", "--no-show-raw-insn", f"--start-address={address:#x}",
                       f"--stop-address={end:#x}", self.path])
            listed = []
            for line in out.splitlines():
                m = INSTRUCTION.match(line)
                if m:
                    listed.append((int(m.group(1), 16), " ".join(m.group(2).split())))
            for i, (at, text) in enumerate(listed):
                following = listed[i + 1][0] if i + 1 < len(listed) else end
                self.decoded.setdefault(at, (text, following, end))
            if address not in self.decoded:
                return None
        return self.decoded[address]

    def target(self, address, label):
        """Where a direct jump leads: through the PLT to an exported function, that function."""
        label = label or ""
        if label.endswith("@plt") and label[:-4] in self.entries:
            return self.entries[label[:-4]]
        return address

    def returns(self, entry):
        """[(address, bytes removed)] of every return reached from entry, and what stopped a
        path that could not be followed."""
        found, problems, pending, seen, steps = [], [], [entry], set(), 0
        while pending:
            address = pending.pop()
            while address not in seen:
                seen.add(address)
                steps += 1
                if steps > MAX_INSTRUCTIONS:
                    return found, problems + [f"more than {MAX_INSTRUCTIONS} instructions"]
                decoded = self.at(address)
                if decoded is None:
                    problems.append(f"{address:#x}: no instruction there")
                    break
                text, following, end = decoded
                m = RET.match(text)
                if m:
                    found.append((address, int(m.group(1), 16) if m.group(1) else 0))
                    break
                if STOP.match(text):
                    break
                m = JMP.match(text)
                if m:
                    pending.append(self.target(int(m.group(1), 16), m.group(2)))
                    break
                if text.startswith(("jmp", "bnd jmp", "notrack", "(bad)", "ljmp")):
                    problems.append(f"{address:#x}: {text} cannot be followed")
                    break
                m = BRANCH.match(text)
                if m:
                    pending.append(int(m.group(2), 16))
                if following >= end:  # past the function's end: after a call that never returns
                    break
                address = following
        return found, problems


def main(argv):
    if len(argv) < 3:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    path = argv[1]
    pairs = []
    for arg in argv[2:]:
        m = re.fullmatch(r"([A-Za-z_][A-Za-z0-9_]*)=(\d+)", arg)
        if not m:
            print(f"not NAME=BYTES: {arg!r}", file=sys.stderr)
            return 2
        pairs.append((m.group(1), int(m.group(2))))
    try:
        entries = entry_points(path)
    except RuntimeError as error:
        print(f"FAILED: {path}: {error}")
        return 1
    code = Code(path, entries)
    failed = 0
    for name, expected in pairs:
        if name not in entries:
            print(f"FAILED: {path}: {name} is not exported")
            failed += 1
            continue
        returns, problems = code.returns(entries[name])
        want = f"ret ${expected:#x}" if expected else "ret"
        wrong = [(at, got) for at, got in returns if got != expected]
        if returns and not wrong and not problems:
            print(f"ok: {path}: {name} returns with {want} ({len(returns)} returns)")
            continue
        failed += 1
        if not returns:
            print(f"FAILED: {path}: {name}: no return found, expected {want}")
        for at, got in wrong:
            print(f"FAILED: {path}: {name} returns at {at:#x} with "
                  f"{f'ret ${got:#x}' if got else 'ret'}, not {want}")
        for problem in problems:
            print(f"FAILED: {path}: {name}: a path is not followed: {problem}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
