"""Writes each <name>.hex of a vector folder as binary <name> into a seed folder."""
import pathlib
import sys

src, dst = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
dst.mkdir(parents=True, exist_ok=True)
for f in sorted(src.glob("*.hex")):
    (dst / f.name[: -len(".hex")]).write_bytes(bytes.fromhex(f.read_text().strip()))
