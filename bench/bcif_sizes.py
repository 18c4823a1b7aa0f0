"""Sizes of dumps_bcif's output on the RCSB pairs of ../shared/bcif/rcsb, against the RCSB's own
BinaryCIF of each entry: the text entry read with parse_tables_file under each typing (text,
inference, the PDBx/mmCIF dictionary), then written with dumps_bcif.

    python bench/bcif_sizes.py [--out bench/results/bcif_sizes.md]
"""

from __future__ import annotations

import argparse
import pathlib
import statistics
import sys

import tessrin

ROOT = pathlib.Path(__file__).resolve().parents[1]
SHARED = ROOT.parent / "shared"
PAIRS = SHARED / "bcif" / "rcsb"
DICTIONARY = SHARED / "corpus" / "dictionaries" / "ddl2" / "mmcif_pdbx.dic"


def typings() -> list[tuple[str, str]]:
    found = [("text", "text"), ("infer", "infer")]
    if DICTIONARY.exists():
        found.append(("mmcif_pdbx.dic", str(DICTIONARY)))
    return found


def float_bytes(data: bytes) -> int:
    """Bytes of the file's float columns (FixedPoint, or float ByteArray) in MessagePack."""
    import msgpack

    total = 0
    for block in msgpack.unpackb(data)["dataBlocks"]:
        for category in block["categories"]:
            for column in category["columns"]:
                first = column["data"]["encoding"][0]
                if first["kind"] == "FixedPoint" or (
                    first["kind"] == "ByteArray" and first["type"] in (32, 33)
                ):
                    total += len(msgpack.packb(column))
    return total


def measure() -> tuple[list[str], list[list[str]]]:
    kinds = typings()
    header = ["entry", "RCSB .bcif (floats)", *[f"ours, types={name}" for name, _ in kinds],
              "all but floats, ours / RCSB"]
    rows, ratios = [], {name: [] for name, _ in kinds}
    rest = []
    for cif in sorted(PAIRS.glob("*.cif")):
        data = cif.with_suffix(".bcif").read_bytes()
        theirs, their_floats = len(data), float_bytes(data)
        row = [cif.stem, f"{theirs:,} ({their_floats / theirs:.0%})"]
        for name, types in kinds:
            tables, _ = tessrin.parse_tables_file(cif, types=types)
            written = tessrin.dumps_bcif(tables)
            ours = len(written)
            ratios[name].append(ours / theirs)
            row.append(f"{ours:,} ({ours / theirs:.2f})")
        # The last typing (the dictionary's, where present) against the RCSB's, floats aside.
        rest.append((ours - float_bytes(written)) / (theirs - their_floats))
        row.append(f"{rest[-1]:.2f}")
        rows.append(row)
    rows.append(["median ratio", "", *[f"{statistics.median(ratios[n]):.2f}" for n, _ in kinds],
                 f"{statistics.median(rest):.2f}"])
    rows.append(["largest ratio", "", *[f"{max(ratios[n]):.2f}" for n, _ in kinds],
                 f"{max(rest):.2f}"])
    return header, rows


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--out", type=pathlib.Path)
    args = parser.parse_args(argv)
    if not PAIRS.is_dir():
        print(f"{PAIRS} is absent", file=sys.stderr)
        return 1
    header, rows = measure()
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    text = "\n".join(lines) + "\n"
    print(text, end="")
    if args.out:
        args.out.write_text(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
