#!/usr/bin/env python3
"""Checks the export table of built Tarnok libraries against the library's export list.

usage: check-exports.py [--complete N] EXPORT-LIST LIBRARY [LIBRARY ...]

EXPORT-LIST names the library's functions, one a line, in export order (blank lines and
lines starting with '#' are ignored). Every function F is exported under three names:
VBF (its stdcall twin, an entry point of its own), _F and F (one entry point). A line
"- F" keeps the place of a function that is not built yet: it counts in the order, and
none of its names may be exported.

- A Linux shared object (libTarnok.so, read with `nm -D --defined-only`) exports exactly
  these names and nothing else.
- A DLL (Tarnok.dll, read with `objdump -p`) exports exactly these names, for the k-th
  function (counted from 1) VBF at ordinal 3k-2, _F at 3k-1 and F at 3k, has the
  export name Tarnok.dll, and imports no DLL of the compiler's runtime (lib*.dll), so that
  it needs nothing beside itself but system DLLs.

With --complete N the list must name exactly N functions, every one built (no "- F" place
left), so that the libraries export 3N names.

Exits 0 when every library passes, 1 otherwise, 2 on a usage error.
"""

import os
import re
import subprocess
import sys

OBJDUMP = os.environ.get("OBJDUMP", "objdump")
NM = os.environ.get("NM", "nm")


def read_export_list(path):
    """[(function, built)] in export order."""
    entries = []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            built = not line.startswith("-")
            name = line if built else line[1:].strip()
            if not re.fullmatch(r"[A-Za-z][A-Za-z0-9_]*", name):
                sys.exit(f"{path}:{number}: not a function name: {line!r}")
            entries.append((name, built))
    names = [name for name, _ in entries]
    duplicates = sorted({n for n in names if names.count(n) > 1})
    if duplicates:
        sys.exit(f"{path}: listed more than once: {', '.join(duplicates)}")
    return entries


def expected_names(entries):
    """(name, ordinal) of every name to be exported, in export order."""
    result = []
    for k, (function, built) in enumerate(entries, 1):
        if built:
            result += [("VB" + function, 3 * k - 2), ("_" + function, 3 * k - 1),
                       (function, 3 * k)]
    return result


def run(args):
    done = subprocess.run(args, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(args)} failed:\n{done.stderr.strip()}")
    return done.stdout


def compare_entries(entries, address_of, problems):
    """The underscore name and the name share an entry point; the twin has its own."""
    for function, built in entries:
        if not built:
            continue
        twin, under = address_of.get("VB" + function), address_of.get("_" + function)
        plain = address_of.get(function)
        if under is not None and plain is not None and under != plain:
            problems.append(f"_{function} ({under:#x}) and {function} ({plain:#x}) "
                            f"are different entry points")
        if twin is not None and plain is not None and twin == plain:
            problems.append(f"VB{function} is the same entry point as {function}, "
                            f"not a twin of its own")


def check_elf(path, entries):
    problems = []
    address_of = {}
    for line in run([NM, "-D", "--defined-only", path]).splitlines():
        fields = line.split()
        if len(fields) != 3:
            continue
        address, kind, name = fields
        if kind == "A":  # a symbol-version node, not a symbol
            continue
        address_of[name.split("@")[0]] = int(address, 16)
    wanted = [name for name, _ in expected_names(entries)]
    missing = [n for n in wanted if n not in address_of]
    extra = sorted(set(address_of) - set(wanted))
    if missing:
        problems.append(f"not exported: {', '.join(missing)}")
    if extra:
        problems.append(f"exported but not listed as built: {', '.join(extra)}")
    compare_entries(entries, address_of, problems)
    return problems


def parse_pe_exports(text):
    """Returns (dll name, ordinal base, {ordinal: rva}, {name: ordinal}, imported DLLs)."""
    dll_name, base = None, None
    rva_of_ordinal, ordinal_of_name = {}, {}
    section = None
    for line in text.splitlines():
        m = re.match(r"^Name\s+[0-9a-fA-F]+\s+(\S+)\s*$", line)
        if m and dll_name is None:
            dll_name = m.group(1)
            continue
        m = re.match(r"^Export Address Table -- Ordinal Base (\d+)", line)
        if m:
            base, section = int(m.group(1)), "addresses"
            continue
        if line.startswith("[Ordinal/Name Pointer] Table"):
            section = "names"
            continue
        if not line.strip():
            section = None
            continue
        if section == "addresses":
            m = re.match(r"^\s*\[\s*\d+\]\s*\+base\[\s*(\d+)\]\s+([0-9a-fA-F]+)", line)
            if m:
                rva_of_ordinal[int(m.group(1))] = int(m.group(2), 16)
        elif section == "names":
            m = re.match(r"^\s*\[\s*(\d+)\]\s+(\S+)", line)
            if m:
                ordinal_of_name[m.group(2)] = int(m.group(1)) + base
    imports = re.findall(r"^\s*DLL Name:\s*(\S+)", text, re.MULTILINE)
    return dll_name, base, rva_of_ordinal, ordinal_of_name, imports


def check_pe(path, entries):
    problems = []
    text = run([OBJDUMP, "-p", path])
    if "There is an export table" not in text:
        return ["no export table"]
    dll_name, base, rva_of_ordinal, ordinal_of_name, imports = parse_pe_exports(text)
    if base is None:
        return ["export table not understood (no ordinal base)"]
    if dll_name != "Tarnok.dll":
        problems.append(f"export name is {dll_name!r}, not 'Tarnok.dll'")

    expected = expected_names(entries)
    for name, ordinal in expected:
        got = ordinal_of_name.get(name)
        if got is None:
            problems.append(f"not exported: {name} (ordinal {ordinal})")
        elif got != ordinal:
            problems.append(f"{name} has ordinal {got}, not {ordinal}")
    extra = sorted(set(ordinal_of_name) - {name for name, _ in expected})
    if extra:
        problems.append(f"exported but not listed as built: {', '.join(extra)}")
    named = set(ordinal_of_name.values())
    unnamed = sorted(o for o, rva in rva_of_ordinal.items() if rva and o not in named)
    if unnamed:
        problems.append(f"exported by ordinal only: {', '.join(map(str, unnamed))}")

    address_of = {name: rva_of_ordinal.get(ordinal) for name, ordinal in ordinal_of_name.items()
                  if rva_of_ordinal.get(ordinal) is not None}
    compare_entries(entries, address_of, problems)

    runtime = [dll for dll in imports if re.fullmatch(r"(?i)lib.*\.dll", dll)]
    if runtime:
        problems.append(f"imports the compiler's runtime: {', '.join(runtime)} "
                        f"(link it statically)")
    return problems


def main(argv):
    complete = None
    if len(argv) > 2 and argv[1] == "--complete":
        if not argv[2].isdigit():
            print(__doc__.strip().splitlines()[2], file=sys.stderr)
            return 2
        complete = int(argv[2])
        argv = argv[:1] + argv[3:]
    if len(argv) < 3:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    entries = read_export_list(argv[1])
    built = sum(1 for _, b in entries if b)
    failed = False
    if complete is not None:
        reserved = [name for name, b in entries if not b]
        if len(entries) != complete or reserved:
            print(f"FAILED: {argv[1]}: {len(entries)} functions listed, {complete} expected"
                  + (f"; places not built: {', '.join(reserved)}" if reserved else ""))
            failed = True
    for path in argv[2:]:
        with open(path, "rb") as f:
            magic = f.read(4)
        try:
            if magic == b"\x7fELF":
                problems = check_elf(path, entries)
            elif magic[:2] == b"MZ":
                problems = check_pe(path, entries)
            else:
                problems = ["neither an ELF shared object nor a DLL"]
        except RuntimeError as error:
            problems = [str(error)]
        if problems:
            failed = True
            print(f"FAILED: {path}:")
            for problem in problems:
                print(f"  {problem}")
        else:
            print(f"ok: {path}: {3 * built} names of {built} functions "
                  f"({len(entries) - built} not built yet)")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
