#!/usr/bin/env python3
"""Writes the binary seed corpus of one fuzz target from the vector folders.

Usage: seeds.py OUT_DIR TYPE VECTOR_DIR...
Takes every valid vector whose JSON names TYPE and every invalid one NEGATIVE.md lists for it.
"""
import json
import os
import re
import sys


def main():
    out, typ, dirs = sys.argv[1], sys.argv[2], sys.argv[3:]
    os.makedirs(out, exist_ok=True)
    for d in dirs:
        if not os.path.isdir(d):
            continue
        names = []
        for f in sorted(os.listdir(d)):
            if f.endswith('.json'):
                with open(os.path.join(d, f)) as fh:
                    if json.load(fh).get('type') == typ:
                        names.append(f[:-5] + '.hex')
        neg = os.path.join(d, 'NEGATIVE.md')
        if os.path.exists(neg):
            with open(neg) as fh:
                for line in fh:
                    m = re.match(r'\|\s*`([^`]+)`\s*\|\s*`([^`]+)`', line)
                    if m and m.group(2) == typ:
                        names.append(m.group(1))
        for name in names:
            with open(os.path.join(d, name)) as fh:
                data = bytes.fromhex(fh.read().strip())
            with open(os.path.join(out, os.path.basename(d) + '_' + name.replace('.hex', '')), 'wb') as fh:
                fh.write(data)


if __name__ == '__main__':
    main()
