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


def measure() -> tuple[list[str], list[list[str]]]:
    kinds = typings()
    header = ["entry", "RCSB .bcif", *[f"ours, types={name}" for name, _ in kinds]]
    rows, ratios = [], {name: [] for name, _ in kinds}
    for cif in sorted(PAIRS.glob("*.cif")):
        theirs = cif.with_suffix(".bcif").stat().st_size
        row = [cif.stem, f"{theirs:,}"]
        for name, types in kinds:
            tables, _ = tessrin.parse_tables_file(cif, types=types)
            ours = len(tessrin.dumps_bcif(tables))
            ratios[name].append(ours / theirs)
            row.append(f"{ours:,} ({ours / theirs:.2f})")
        rows.append(row)
    rows.append(["median ratio", "", *[f"{statistics.median(ratios[n]):.2f}" for n, _ in kinds]])
    rows.append(["largest ratio", "", *[f"{max(ratios[n]):.2f}" for n, _ in kinds]])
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
