"""Rewrites every extension addition group [[ ... ]] as one OPTIONAL SEQUENCE addition.

Debian's asn1c 0.9.28 flattens a group into separate additions, which breaks
UPER decoding of any value carrying one. A group is encoded in its open type
exactly as a SEQUENCE of its components, so the rewrite keeps the bits.
Usage: ungroup.py OUTDIR FILE...
"""
import os
import re
import sys



def rewrite(match):
    # Named after the group's first component, so the C field name does not depend on file order.
    first = re.match(r"\s*([a-z][A-Za-z0-9-]*)", match.group(1)).group(1)
    return "group-%s SEQUENCE {%s} OPTIONAL" % (first, match.group(1))


out_dir = sys.argv[1]
os.makedirs(out_dir, exist_ok=True)
for src in sys.argv[2:]:
    with open(src, encoding="utf-8") as f:
        text = f.read()
    text = re.sub(r"\[\[(.*?)\]\]", rewrite, text, flags=re.S)
    with open(os.path.join(out_dir, os.path.basename(src)), "w", encoding="utf-8") as f:
        f.write(text)
