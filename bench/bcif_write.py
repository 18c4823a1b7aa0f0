"""dumps_bcif against biotite's BinaryCIF writer on the same category tables.

    python bench/bcif_write.py [--runs N] [--json]

Each input's typed tables (parse_tables_file, types="infer") are written by dumps_bcif, and by
biotite from a BinaryCIFFile holding the same columns as NumPy arrays with their masks (built
before timing): `compress` (biotite's search for the smallest encodings, the counterpart of
ours) then `write`, and `write` alone (every column as plain bytes). Process CPU time, median
of N runs after a warm-up; sizes of what each wrote.
"""

from __future__ import annotations

import argparse
import io
import json
import pathlib
import statistics
import sys
import time

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

import tessrin

ROOT = pathlib.Path(__file__).resolve().parents[1]
SHARED = ROOT.parent / "shared"
PAIRS = SHARED / "bcif" / "rcsb"
LARGE = [SHARED / "corpus" / "mmcif-big" / "mmcif_6zu5.cif",
         SHARED / "corpus" / "mmcif-big" / "1ffk.cif", PAIRS / "1gya.cif", PAIRS / "4zxb.cif"]


def biotite_file(tables: dict):
    """A biotite BinaryCIFFile of `tables` (one block per entry: the inputs have one)."""
    from biotite.structure.io import pdbx

    categories = {}
    for name, table in tables.items():
        columns = {}
        for field in table.schema:
            if field.name in ("block", "frame"):
                continue
            column = table.column(field.name).combine_chunks()
            if pa.types.is_string(field.type):
                placeholder = pc.fill_null(pc.is_in(column, pa.array([".", "?"])), True)
                mask = np.where(pc.equal(column, ".").fill_null(False).to_numpy(False), 1, 2)
                values = np.array(pc.fill_null(column, "").to_pylist(), dtype=str)
            else:
                placeholder = column.is_null()
                mask = np.full(len(column), 2)
                kind = np.int32 if pa.types.is_integer(field.type) else np.float64
                values = pc.fill_null(column, 0).to_numpy(False).astype(kind)
            present = ~placeholder.to_numpy(False)
            mask = None if present.all() else np.where(present, 0, mask).astype(np.uint8)
            columns[field.name] = pdbx.BinaryCIFColumn(
                pdbx.BinaryCIFData(values),
                None if mask is None else pdbx.BinaryCIFData(mask))
        categories[name] = pdbx.BinaryCIFCategory(columns, table.num_rows)
    return pdbx.BinaryCIFFile({"entry": pdbx.BinaryCIFBlock(categories)})


def timed(work, runs: int) -> tuple[float, object]:
    result = work()  # warm-up
    times = []
    for _ in range(runs):
        start = time.process_time()
        result = work()
        times.append(time.process_time() - start)
    return statistics.median(times), result


def measure(paths: list[pathlib.Path], runs: int) -> dict:
    from biotite.structure.io import pdbx

    all_tables = [tessrin.parse_tables_file(p)[0] for p in paths]
    files = [biotite_file(t) for t in all_tables]

    def ours():
        return sum(len(tessrin.dumps_bcif(t)) for t in all_tables)

    def written(compressed: bool):
        def work():
            size = 0
            for f in files:
                out = io.BytesIO()
                (pdbx.compress(f) if compressed else f).write(out)
                size += out.tell()
            return size
        return work

    row = {"input": paths[0].name if len(paths) == 1 else f"{len(paths)} RCSB entries",
           "mb": sum(p.stat().st_size for p in paths) / 1e6}
    for name, work in (("dumps_bcif", ours), ("biotite compress+write", written(True)),
                       ("biotite write", written(False))):
        seconds, size = timed(work, runs)
        row[name] = {"s": seconds, "bytes": size}
    return row


def markdown(rows: list[dict]) -> str:
    lines = ["| input | text | dumps_bcif | biotite compress+write | biotite write (plain bytes) |",
             "|---|---|---|---|---|"]
    for row in rows:
        ours = row["dumps_bcif"]["s"]
        cells = [f"{ours * 1e3:.1f} ms, {row['dumps_bcif']['bytes'] / 1e6:.2f} MB"]
        for peer in ("biotite compress+write", "biotite write"):
            r = row[peer]
            cells.append(f"{r['s'] * 1e3:.0f} ms ({r['s'] / ours:.1f}×), {r['bytes'] / 1e6:.2f} MB")
        lines.append(f"| {row['input']} | {row['mb']:.1f} MB | " + " | ".join(cells) + " |")
    return "\n".join(lines) + "\n"


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--json", action="store_true", help="one JSON line of the rows")
    args = parser.parse_args(argv)
    try:
        import biotite  # noqa: F401
    except ImportError:
        print("biotite is not installed", file=sys.stderr)
        return 1
    inputs = [[p] for p in LARGE if p.exists()]
    batch = sorted(PAIRS.glob("*.cif"))
    if batch:
        inputs.append(batch)
    rows = [measure(paths, args.runs) for paths in inputs]
    print(json.dumps(rows) if args.json else markdown(rows), end="\n" if args.json else "")
    return 0


if __name__ == "__main__":
    sys.exit(main())
