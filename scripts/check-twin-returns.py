#!/usr/bin/env python3
"""Checks that stdcall twins of a 32-bit Tarnok library remove their own arguments.

usage: check-twin-returns.py LIBRARY NAME=BYTES [NAME=BYTES ...]

LIBRARY is a 32-bit Tarnok.dll or an i386 libTarnok.so. For each exported NAME the
check follows the code from the entry point (through unconditional direct jumps, such as
a tail call) to its first return instruction, and requires `ret $BYTES` (a plain `ret`
for 0 bytes). A stdcall function that takes n bytes of arguments must return with
`ret $n`; a cdecl one leaves them to the caller.

Exits 0 when every name passes, 1 otherwise, 2 on a usage error.
"""

import os
import re
import subprocess
import sys

OBJDUMP = os.environ.get("OBJDUMP", "objdump")
NM = os.environ.get("NM", "nm")
WINDOW = 4096           # bytes disassembled from an entry or a jump target
MAX_INSTRUCTIONS = 400  # on one path, before giving up

INSTRUCTION = re.compile(r"^\s*([0-9a-f]+):\t(.*)$")
RET = re.compile(r"^(?:(?:rep|repz|bnd)\s+)?ret[lw]?(?:\s+\$0x([0-9a-f]+))?\s*(?:#.*)?$")
JMP = re.compile(r"^jmp[l]?\s+([0-9a-f]+)(?:\s+<([^>]*)>)?\s*$")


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


def instructions(path, start):
    """(address, text) of the instructions in WINDOW bytes from start."""
    out = run([OBJDUMP, "-d", "--no-show-raw-insn",
               f"--start-address={start:#x}", f"--stop-address={start + WINDOW:#x}", path])
    for line in out.splitlines():
        m = INSTRUCTION.match(line)
        if m:
            yield int(m.group(1), 16), " ".join(m.group(2).split())


def returned_bytes(path, entry, entries):
    """The immediate of the first return on the path from entry (None if none is found),
    and the jumps taken on the way. A jump through the PLT to an exported function
    continues at that function."""
    address, trail, steps = entry, [], 0
    while True:
        target = None
        for at, text in instructions(path, address):
            steps += 1
            if steps > MAX_INSTRUCTIONS:
                return None, trail
            m = RET.match(text)
            if m:
                return (int(m.group(1), 16) if m.group(1) else 0), trail
            m = JMP.match(text)
            if m or text.startswith(("jmp", "(bad)")):
                trail.append(f"{at:#x}: {text}")
                if not m:  # an indirect jump: the path cannot be followed
                    return None, trail
                target = int(m.group(1), 16)
                label = m.group(2) or ""
                if label.endswith("@plt") and label[:-4] in entries:
                    target = entries[label[:-4]]
                break
        if target is None:
            return None, trail
        address = target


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
    failed = 0
    for name, expected in pairs:
        if name not in entries:
            print(f"FAILED: {path}: {name} is not exported")
            failed += 1
            continue
        got, trail = returned_bytes(path, entries[name], entries)
        want = f"ret ${expected:#x}" if expected else "ret"
        if got == expected:
            print(f"ok: {path}: {name} returns with {want}")
            continue
        failed += 1
        found = "no return found" if got is None else (f"ret ${got:#x}" if got else "ret")
        print(f"FAILED: {path}: {name} returns with {found}, not {want}")
        for step in trail:
            print(f"  via {step}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
