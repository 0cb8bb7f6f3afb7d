#!/usr/bin/env python3
"""The writable objects of a shared library that live as long as the process, against their list.

An object is a symbol of the library's symbol table, of an object's type, in a section written at
run time (one that may be written and is not made read-only once the library is loaded, or a
thread-local one), together with the file that defines it: the symbol table groups the symbols of
each file after the file's name, and the debug information, where there is some, gives the file's
path. An object of one file stands apart from an object of the same name in another. Each object
is named as the list names it: demangled, without ABI tags, a function's parameters shown as "()"
(unless two objects of one file would then share a name), a guard variable counted as its object,
and its file after it in brackets ("name [path]"; by its name alone where the file has no debug
information, and without one for an object the library exports, which is one whatever its file).
Left out: what the toolchain makes (the start-up files' objects, sanitizer and coverage data, the
compiler's unnamed constants). The check fails when the library holds more objects of a name and
file than the list has lines for, and when its symbol table tells nothing: none at all, no object
in it, or no file for its objects (a stripped library, or one the check cannot read). Each line of
the list is one object: "name [path] | why it carries no station's settings, files or trust into a
later station".

Usage: check_process_objects.py READELF CXXFILT LIBRARY LIST [--dwarfdump TOOL] [--root DIR]...
                                [--show]
  --dwarfdump  llvm-dwarfdump, for the files' paths (without it a file is known by its name alone)
  --root       a folder the paths are given from (the source and the build folder)
  --show       print the library's objects as the list names them, one a line, and nothing else
"""

import collections
import os
import re
import subprocess
import sys

# what the toolchain makes: sanitizer and coverage data, the compiler's unnamed constants, the
# personality routine's reference; names that no source may give an object
TOOLCHAIN = re.compile(r"^(__unnamed_\d+|__asan_.*|___asan_.*|__odr_asan_.*|__sancov_.*|__llvm_.*|__profc_.*|"
                       r"__profd_.*|__ubsan_.*|DW\.ref\..*)$")
# the start-up files that the linker adds (their `completed`, `__dso_handle`, ...), known by their
# name and by having no debug information, and the linker's own symbols after them
STARTUP_FILES = {"crtstuff.c", "crtbegin.c", "crtend.c"}
OBJECT_TYPES = {"OBJECT", "TLS"}


def run(args, **kw):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kw).stdout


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


def written_sections(readelf, library):
    """Indexes of the sections written at run time: writable and outside the part made read-only
    once the library is loaded (RELRO), or thread-local."""
    relro = []
    for line in run([readelf, "-lW", library]).splitlines():
        f = line.split()
        if f and f[0] == "GNU_RELRO":
            start = int(f[2], 16)
            relro.append((start, start + int(f[5], 16)))
    written = set()
    for line in run([readelf, "-SW", library]).splitlines():
        m = re.match(r"^\s*\[\s*(\d+)\]\s+(.*)$", line)
        if not m or m.group(1) == "0":
            continue
        f = m.group(2).split()  # name type address offset size entry-size [flags] link info align
        if len(f) < 9:
            continue
        addr, size, flags = int(f[2], 16), int(f[4], 16), f[6] if len(f) >= 10 else ""
        read_only_once_loaded = any(lo <= addr and addr + size <= hi for lo, hi in relro)
        if "A" in flags and "W" in flags and ("T" in flags or not read_only_once_loaded):
            written.add(m.group(1))
    return written


def unit_paths(dwarfdump, library):
    """The paths of the compilation units, in the order the library holds them."""
    if not dwarfdump:
        return []
    paths, in_unit = [], False
    for line in run([dwarfdump, "--debug-info", "-r", "0", library]).splitlines():
        if "DW_TAG_compile_unit" in line:
            in_unit = True
        elif in_unit:
            m = re.match(r'^\s*DW_AT_name\s+\("(.*)"\)\s*$', line)
            if m:
                paths.append(m.group(1))
                in_unit = False
    return paths


def relative(path, roots):
    for root in sorted(roots, key=len, reverse=True):
        root = root.rstrip("/") + "/"
        if path.startswith(root):
            return path[len(root):]
    return path


def objects(readelf, cxxfilt, library, dwarfdump=None, roots=()):
    """{(file number, file label, has debug information): {object: name}}, where an object is its
    demangled name with the numbered suffix of a copy (the guard variable joined to its object),
    and the name is that without the suffix. An exported object is one per library: file number
    -1, no label."""
    table = run([readelf, "-sW", library])
    start = table.find("Symbol table '.symtab'")
    if start < 0:
        sys.exit(f"{library}: no symbol table (a stripped library): its objects cannot be told")
    written = written_sections(readelf, library)
    units = unit_paths(dwarfdump, library)
    next_unit, number, label, debug = 0, -1, "", False
    found = []
    for line in table[start:].splitlines()[2:]:
        f = line.split()  # number: value size type bind visibility section name
        if len(f) < 8 or not f[0].endswith(":"):
            continue
        kind, bind, section, name = f[3], f[4], f[6], " ".join(f[7:])
        if kind == "FILE":
            number, label, debug = number + 1, name, False
            # the units come in the order of the files; a file without debug information has none
            for k in range(next_unit, len(units)):
                if os.path.basename(units[k]) == name:
                    label, debug, next_unit = relative(units[k], roots), True, k + 1
                    break
            continue
        if kind not in OBJECT_TYPES or section not in written:
            continue
        base, suffix = re.match(r"^(.*?)((?:\.\d+)*)$", name).groups()
        if TOOLCHAIN.match(base):
            continue
        if bind != "LOCAL":
            found.append(((-1, "", False), base, suffix))
        elif number < 0:
            sys.exit(f"{library}: its symbol table does not name the files of its objects ({name} has none): "
                     "objects of one name in two files cannot be told apart")
        elif not (label in STARTUP_FILES and not debug):
            found.append(((number, label, debug), base, suffix))
    demangled = run([cxxfilt], input="".join(o[1] + "\n" for o in found)).splitlines()
    if len(demangled) != len(found):
        sys.exit(f"{cxxfilt} answered {len(demangled)} names for {len(found)}")
    result = collections.defaultdict(dict)
    for (unit, _, suffix), name in zip(found, demangled):
        name = name.replace("[abi:cxx11]", "")
        if name.startswith("guard variable for "):
            name = name[len("guard variable for "):]
        result[unit][name + suffix] = name
    return result


def named(found):
    """Counter of "name [label]" over the objects, and whether the library has debug information
    (a path for any file)."""
    names = collections.Counter()
    for (_, label, _), objs in found.items():
        short = collections.Counter(collapse_parameters(n) for n in objs.values())
        full = collections.Counter(objs.values())
        for obj, name in objs.items():
            shown = collapse_parameters(name) if short[collapse_parameters(name)] == 1 else name
            if full[name] > 1:
                shown = obj  # copies of one name in one file: told by their suffixes
            names[f"{shown} [{label}]" if label else shown] += 1
    return names, any(debug for (_, _, debug) in found)


def listed(path):
    """Counter of "name [file]" over the list's lines."""
    names = collections.Counter()
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            text = line.strip()
            if not text or text.startswith("#"):
                continue
            name, bar, why = text.partition(" | ")
            if not bar or not why.strip():
                sys.exit(f"{path}:{number}: no reason given (\"name [file] | why\"): {text}")
            names[name.strip()] += 1
    return names


def by_file_name(key):
    """"name [path]" -> "name [file name]"."""
    m = re.match(r"^(.*) \[([^\[\]]+)\]$", key)
    return f"{m.group(1)} [{os.path.basename(m.group(2))}]" if m else key


def main():
    args, show, dwarfdump, roots, plain = sys.argv[1:], False, None, [], []
    while args:
        a = args.pop(0)
        if a == "--show":
            show = True
        elif a == "--dwarfdump" and args:
            dwarfdump = args.pop(0)
        elif a == "--root" and args:
            roots.append(args.pop(0))
        else:
            plain.append(a)
    if len(plain) != 4:
        sys.exit(__doc__)
    readelf, cxxfilt, library, list_path = plain
    found, any_debug = named(objects(readelf, cxxfilt, library, dwarfdump, roots))
    if show:
        print("".join(key + "\n" for key in sorted(found.elements())), end="")
        return
    if not found:
        sys.exit(f"{library}: no writable object in its symbol table: it tells nothing (a stripped library, "
                 "or one this check cannot read)")
    known = listed(list_path)
    if not any_debug:
        print(f"no paths of the files of {library} (it has no debug information, or --dwarfdump was not given): "
              "its files are told by their names alone")
        found = collections.Counter(by_file_name(k) for k in found.elements())
        known = collections.Counter(by_file_name(k) for k in known.elements())
    missing, absent = found - known, known - found
    names = {re.sub(r" \[[^\[\]]+\]$", "", k) for k in found}
    print(f"{sum(found.values())} writable objects of process lifetime in {library} under {len(names)} names, "
          f"{sum(known.values())} listed")
    if absent:
        print("listed, not in this build (optimised away or made read-only by this compiler):")
        print("".join(f"  {k}\n" * n for k, n in sorted(absent.items())), end="")
    if missing:
        print(f"not in {list_path} (or more of them than it has lines for): add each with why it carries nothing "
              "of one station into a later one, or make it per station:", file=sys.stderr)
        print("".join(f"  {k}\n" * n for k, n in sorted(missing.items())), end="", file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
