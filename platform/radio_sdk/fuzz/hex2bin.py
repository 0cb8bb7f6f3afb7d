"""Writes each <name>.hex vector of a folder as binary <name>.bin into the output folder (fuzz seeds)."""
import os
import sys

src, out = sys.argv[1], sys.argv[2]
os.makedirs(out, exist_ok=True)
for name in sorted(os.listdir(src)):
    if name.endswith(".hex"):
        with open(os.path.join(src, name), encoding="ascii") as f:
            data = bytes.fromhex(f.read().strip())
        with open(os.path.join(out, name[:-4] + ".bin"), "wb") as f:
            f.write(data)
