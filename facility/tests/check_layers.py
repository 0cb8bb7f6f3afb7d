#!/usr/bin/env python3
"""Fails when a file of the facility daemon uses a symbol defined in a higher layer, or includes
a header of a higher layer.

Usage: check_layers.py NM README OBJECT...

README is facility/README.md; its line "Layer order, lowest first: ..." gives the folders from
the lowest layer up, and each folder needs a "## folder/" section. The objects are the daemon's
object files (an argument may hold several, ';'-separated); the build puts each under its source
folder. A symbol that an object leaves undefined and another object defines is a use of that
object; it may go to the same folder or a lower one only.

The sources are the .c and .h files in the layer folders beside README. A header is of the layer
whose folder holds it (its name must be unique among the layers); an #include of it may come from
its own folder or a higher one only. That also keeps the types, macros and static inline helpers
of a header out of the layers below it, which the objects alone do not show.
"""
import os
import re
import subprocess
import sys
from collections import defaultdict

ORDER_LINE = re.compile(r"^Layer order, lowest first:\s*(.+)$", re.M)


def layers_of(readme):
    text = open(readme, encoding="utf-8").read()
    m = ORDER_LINE.search(text)
    if not m:
        sys.exit(f"{readme}: no 'Layer order, lowest first:' line")
    order = m.group(1).split()
    missing = [f for f in order if f"## {f}/" not in text]
    if missing:
        sys.exit(f"{readme}: no section for {', '.join(missing)}")
    return order


INCLUDE_LINE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]')


def sources_of(root, layers):
    """(layer, path relative to root) of every .c and .h file in the layer folders."""
    out = []
    for layer in layers:
        folder = os.path.join(root, layer)
        if not os.path.isdir(folder):
            sys.exit(f"{folder}: no such layer folder")
        for top, dirs, names in os.walk(folder):
            dirs.sort()
            for name in sorted(names):
                if name.endswith((".c", ".h")):
                    out.append((layer, os.path.relpath(os.path.join(top, name), root)))
    return out


def include_faults(root, layers, rank):
    """Lines that include a header of a higher layer, and the number of files read."""
    files = sources_of(root, layers)
    home = {}
    for layer, path in files:
        name = os.path.basename(path)
        if name.endswith(".h"):
            if name in home and home[name] != layer:
                sys.exit(f"{name} is in {home[name]}/ and {layer}/: an include of it names no one layer")
            home[name] = layer
    bad = []
    for layer, path in files:
        with open(os.path.join(root, path), encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE_LINE.match(line)
                target = m and home.get(os.path.basename(m.group(1)))
                if target and rank[target] > rank[layer]:
                    bad.append(f"{path}:{number} includes {m.group(1)} of {target}/: {target}/ is above {layer}/")
    return bad, len(files)


def source_of(obj, layers):
    """'tx/bsm_tx.c' for .../nexfac_core.dir/tx/bsm_tx.c.o"""
    m = re.search(r"\.dir/(?:\./)*(.+)\.o$", obj)
    if not m or m.group(1).split("/")[0] not in layers:
        sys.exit(f"{obj}: not in a layer folder ({' '.join(layers)})")
    return m.group(1)


def symbols(nm, obj):
    out = subprocess.run([nm, "-P", obj], check=True, capture_output=True, text=True).stdout
    defined, used = set(), set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) < 2:
            continue
        name, kind = parts[0], parts[1]
        if kind in "TDBRCV":
            defined.add(name)
        elif kind == "U":
            used.add(name)
    return defined, used


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    nm, readme = sys.argv[1], sys.argv[2]
    objects = [o for arg in sys.argv[3:] for o in arg.split(";") if o]
    layers = layers_of(readme)
    rank = {name: i for i, name in enumerate(layers)}
    if not objects:
        sys.exit("no object files")
    owner, uses = {}, {}
    for obj in objects:
        src = source_of(obj, layers)
        defined, used = symbols(nm, obj)
        for name in defined:
            owner[name] = src
        uses[src] = used
    folder_calls = defaultdict(set)
    bad = []
    for src, used in sorted(uses.items()):
        for name in sorted(used):
            target = owner.get(name)
            if not target or target == src:
                continue
            a, b = src.split("/")[0], target.split("/")[0]
            if a != b:
                folder_calls[a].add(b)
            if rank[b] > rank[a]:
                bad.append(f"{src} calls {name} of {target}: {b}/ is above {a}/")
    bad_includes, nfiles = include_faults(os.path.dirname(os.path.abspath(readme)), layers, rank)
    for line in bad + bad_includes:
        print(line)
    print("folders and the folders they call:")
    for a in layers:
        print(f"  {a}: {' '.join(sorted(folder_calls[a], key=rank.get)) or '-'}")
    if not folder_calls:
        sys.exit("no call between folders found: the objects were not read")
    if bad or bad_includes:
        sys.exit(f"{len(bad)} call(s) and {len(bad_includes)} include(s) go up a layer; the order is in {readme}")
    print(f"{len(objects)} objects, every call goes to its own folder or a lower one")
    print(f"{nfiles} sources, every include is of its own folder or a lower one")


if __name__ == "__main__":
    main()
