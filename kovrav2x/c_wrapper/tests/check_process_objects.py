#!/usr/bin/env python3
"""The writable objects of a shared library that live as long as the process, against their list.

Reads the symbols of the library's writable data (.data, .bss and their thread-local kinds) with
objdump, leaves out what the toolchain makes (sanitizer data, unwinder references, start-up files'
own), names each object as the list does (demangled, without ABI tags, a function's parameters
shown as "()", a guard variable as its object), and fails when one is not in the list. Each line
of the list is "name | why it carries no station's settings, files or trust into a later station".

Usage: check_process_objects.py OBJDUMP CXXFILT LIBRARY LIST [--show]
"""

import re
import subprocess
import sys

SECTIONS = {".data", ".bss", ".tdata", ".tbss"}
TOOLCHAIN = re.compile(r"^(__unnamed_\d+|__asan|___asan|__odr_asan|__sancov|__llvm|__profc|__profd|__ubsan|DW\.ref\.|"
                       r"completed$|__dso_handle$|__TMC_END__$|_GLOBAL_OFFSET_TABLE_$|_DYNAMIC$)")
SYMBOL = re.compile(r"^[0-9a-f]+ (.{7}) (\S+)\s+[0-9a-f]+\s+(.*)$")


def collapse_parameters(name):
    """f(int, char const*)::x -> f()::x; "(anonymous namespace)" stays."""
    out, i = [], 0
    while i < len(name):
        if name[i] == "(" and not name.startswith("(anonymous namespace)", i):
            depth, j = 0, i
            while j < len(name):
                depth += {"(": 1, ")": -1}.get(name[j], 0)
                if depth == 0:
                    break
                j += 1
            out.append("()")
            i = j + 1
        else:
            out.append(name[i])
            i += 1
    return "".join(out)


def normal(name):
    name = name.replace("[abi:cxx11]", "")
    if name.startswith("guard variable for "):
        name = name[len("guard variable for "):]
    return collapse_parameters(name)


def objects(objdump, cxxfilt, library):
    table = subprocess.run([objdump, "-t", library], check=True, capture_output=True, text=True).stdout
    raw = []
    for line in table.splitlines():
        m = SYMBOL.match(line)
        if not m or m.group(2) not in SECTIONS:
            continue
        name = m.group(3).replace(".hidden ", "").strip()
        # a sanitizer's copy of a global carries a numbered suffix
        raw.append(re.sub(r"\.\d+$", "", name))
    raw = [n for n in raw if not TOOLCHAIN.match(n)]
    demangled = subprocess.run([cxxfilt], input="\n".join(raw), check=True, capture_output=True,
                               text=True).stdout.splitlines()
    return sorted({normal(n) for n in demangled if n and not TOOLCHAIN.match(n)})


def listed(path):
    names = {}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            text = line.strip()
            if not text or text.startswith("#"):
                continue
            name, bar, why = text.partition(" | ")
            if not bar or not why.strip():
                sys.exit(f"{path}:{number}: no reason given (\"name | why\"): {text}")
            names[name.strip()] = why.strip()
    return names


def main():
    if len(sys.argv) < 5:
        sys.exit(__doc__)
    objdump, cxxfilt, library, list_path = sys.argv[1:5]
    found = objects(objdump, cxxfilt, library)
    if "--show" in sys.argv[5:]:
        print("\n".join(found))
        return
    known = listed(list_path)
    missing = [n for n in found if n not in known]
    absent = [n for n in known if n not in found]
    print(f"{len(found)} writable objects of process lifetime in {library}, {len(known)} listed")
    if absent:
        print("listed, not in this build (optimised away or made read-only by this compiler):")
        print("\n".join("  " + n for n in absent))
    if missing:
        print(f"not in {list_path}: add each with why it carries nothing of one station into a later one, "
              "or make it per station:", file=sys.stderr)
        print("\n".join("  " + n for n in missing), file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
