#!/usr/bin/env python3
"""The process-object check on small libraries of its own (tests/process_objects_probe): the one
its list names passes; one with an unlisted object in .bss, one with an unlisted thread-local
object, one with a second object (in another file) under a name the list has, and one whose C
file has a static named `completed` (as a start-up file names an object of its own) each fail,
naming that object. A copy without its symbol table, without its local symbols, or without the
names of its files (stripped of debugging symbols) fails; a copy without debug information is
checked by the files' names alone (and the second object still fails).

Usage: check_process_objects_test.py CHECK READELF CXXFILT DWARFDUMP|- OBJCOPY ROOT LIST
                                     LISTED BSS TLS SECOND COMPLETED
"""

import os
import subprocess
import sys
import tempfile

if len(sys.argv) != 13:
    sys.exit(__doc__)
check, readelf, cxxfilt, dwarfdump, objcopy, root, list_path = sys.argv[1:8]
listed, bss, tls, second, completed = sys.argv[8:13]
# the probe's files as the check names them: by their paths where it reads the debug information
probe = "kovrav2x/c_wrapper/tests/process_objects_probe/" if dwarfdump != "-" else ""
failures = []


def checked(library, status, said, paths=True):
    args = [sys.executable, check, readelf, cxxfilt, library, list_path, "--root", root]
    if paths and dwarfdump != "-":
        args += ["--dwarfdump", dwarfdump]
    r = subprocess.run(args, capture_output=True, text=True)
    out = r.stdout + r.stderr
    if (r.returncode == 0) != (status == 0) or said not in out:
        failures.append(f"{os.path.basename(library)}: status {r.returncode}, not {'0' if status == 0 else 'a failure'}"
                        f" saying {said!r}:\n{out}")


with tempfile.TemporaryDirectory() as work:
    checked(listed, 0, "5 writable objects of process lifetime")
    checked(bss, 1, f"(anonymous namespace)::g_unlisted [{probe}probe_a.cpp]")
    checked(tls, 1, f"(anonymous namespace)::t_unlisted [{probe}probe_a.cpp]")
    checked(second, 1, f"(anonymous namespace)::g_mutex [{probe}probe_b.cpp]")
    checked(completed, 1, f"completed [{probe}probe_c.c]")
    copies = {}
    for name, library, how in [("stripped", listed, "--strip-all"), ("discarded", listed, "--discard-all"),
                               ("nofiles", listed, "--strip-debug"), ("nodebug", listed, "--remove-section=.debug*"),
                               ("second-nodebug", second, "--remove-section=.debug*")]:
        copies[name] = os.path.join(work, f"lib{name}.so")
        subprocess.run([objcopy, how, library, copies[name]], check=True)
    checked(copies["stripped"], 1, "no symbol table")
    checked(copies["discarded"], 1, "no writable object")
    checked(copies["nofiles"], 1, "does not name the files of its objects")
    checked(copies["nodebug"], 0, "told by their names alone")
    checked(copies["second-nodebug"], 1, "(anonymous namespace)::g_mutex [probe_b.cpp]")
    # without the debug information's paths asked for, the same
    checked(second, 1, "(anonymous namespace)::g_mutex [probe_b.cpp]", paths=False)

for f in failures:
    print("FAIL " + f)
print(f"{len(failures)} of the check's own cases failed" if failures else "the check held in every case")
sys.exit(1 if failures else 0)
