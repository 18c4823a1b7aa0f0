"""Reading BinaryCIF: tessrin's parse_bcif_file against its own text path on the same entry
(parse_tables_file of the text twin, typed) and against the peers' readers of the same .bcif
to typed columns: biotite (BinaryCIFFile, every column's as_array and mask) and mmcif
(BinaryCifReader.deserialize). On the largest RCSB entries and on all 23 as a batch.

    python bench/bcif.py [--runs N] [--out bench/results/bcif.md]

Process CPU time, best of N runs after a warm-up, each reader on each input in a fresh process. Prints one JSON object (the figures) as its last line.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time
from pathlib import Path

for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import tessrin

RCSB = Path(__file__).resolve().parents[2] / "shared" / "bcif" / "rcsb"
LARGEST = 4  # entries timed one by one, by .bcif size
TARGET_TEXT = 2.0  # parse_bcif_file at least this many times as fast as the text path
TARGET_PEER = 5.0  # ... and as the faster peer


def read_biotite(path: Path) -> None:
    from biotite.structure.io.pdbx import BinaryCIFFile

    for block in BinaryCIFFile.read(str(path)).values():
        for name in block:
            category = block[name]
            for column_name in category:
                column = category[column_name]
                column.as_array()
                if column.mask is not None:
                    column.mask.array  # noqa: B018  (decodes the mask)


def read_mmcif(path: Path) -> None:
    from mmcif.io.BinaryCifReader import BinaryCifReader

    BinaryCifReader(storeStringsAsBytes=False).deserialize(str(path))


def readers() -> dict:
    found = {
        "parse_bcif_file": lambda paths: [tessrin.parse_bcif_file(p) for p in paths],
        "text parse_tables_file": lambda paths: [
            tessrin.parse_tables_file(p.with_suffix(".cif"))
            for p in paths
            if p.with_suffix(".cif").exists()
        ],
    }
    for name, module, read in (("biotite", "biotite", read_biotite),
                               ("mmcif", "mmcif", read_mmcif)):  # fmt: skip
        try:
            __import__(module)
        except ImportError:
            continue
        found[name] = lambda paths, read=read: [read(p) for p in paths]
    return found


def best_time(function: str, paths: list, runs: int) -> float:
    """Best process CPU time of `runs` calls, after a warm-up (imports, caches)."""
    call = readers()[function]
    call(paths)
    best = float("inf")
    for _ in range(runs):
        t = time.process_time()
        call(paths)
        best = min(best, time.process_time() - t)
    return best


def best_times(inputs: dict, runs: int) -> dict:
    """Each reader on each input in a fresh process, as bench/measure.py does: one reader's
    heap (and its allocator's background threads, which the process clock counts) never
    weighs on another's figure."""
    functions = list(readers())
    times = {i: {} for i in inputs}
    for name, paths in inputs.items():
        for f in functions:
            done = subprocess.run(
                [sys.executable, __file__, "--one", f, "--runs", str(runs),
                 *[str(p) for p in paths]],
                capture_output=True, text=True, check=False,
            )  # fmt: skip
            lines = done.stdout.strip().splitlines()
            times[name][f] = float(lines[-1]) if done.returncode == 0 and lines else float("nan")
    return times


def markdown(inputs: dict, times: dict) -> str:
    peers = [p for p in ("biotite", "mmcif") if p in next(iter(times.values()))]
    lines = [
        "## Reading BinaryCIF",
        "",
        "Process CPU time in ms, best of the runs, each reader in a fresh process. `text` is",
        "`parse_tables_file` of the entry's",
        "`.cif` twin (typed); the batch has 22 twins for 23 `.bcif` files (1crr has none: its",
        "text ratio is over the 22).",
        "",
        "| input | .bcif | parse_bcif_file | text | " + " | ".join(peers)
        + f" | × text (≥ {TARGET_TEXT:g}) | × faster peer (≥ {TARGET_PEER:g}) |",
        "|---|---:|---:|---:|" + "---:|" * len(peers) + "---:|---:|",
    ]
    for name, paths in inputs.items():
        t = times[name]
        ours = t["parse_bcif_file"]
        size = sum(p.stat().st_size for p in paths)
        text = t["text parse_tables_file"]
        if name == "all 23":
            twins = [p for p in paths if p.with_suffix(".cif").exists()]
            ours_twins = times.get("_twins", {}).get("parse_bcif_file", ours)
            text_ratio = text / ours_twins if twins else None
        else:
            text_ratio = text / ours if paths[0].with_suffix(".cif").exists() else None
        faster = min((t[p] for p in peers), default=None)
        cells = [f"{t[p] * 1e3:.1f}" for p in peers]
        lines.append(
            f"| {name} | {size / 1e6:.2f} MB | {ours * 1e3:.2f} | "
            f"{'no twin' if text_ratio is None else f'{text * 1e3:.2f}'} | "
            + " | ".join(cells) + " | "
            f"{'n/a' if text_ratio is None else f'{text_ratio:.2f}'} | "
            f"{'n/a' if faster is None else f'{faster / ours:.1f}'} |"
        )
    return "\n".join(lines) + "\n"


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--out", type=Path)
    parser.add_argument("--one", help=argparse.SUPPRESS)  # a reader, in its own process
    parser.add_argument("paths", nargs="*", type=Path, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.one:
        print(best_time(args.one, args.paths, args.runs))
        return 0
    if not RCSB.is_dir():
        print(json.dumps({"error": f"{RCSB} is absent"}))
        return 0
    files = sorted(RCSB.glob("*.bcif"), key=lambda p: -p.stat().st_size)
    inputs = {p.stem: [p] for p in files[:LARGEST]}
    inputs["all 23"] = sorted(files)
    inputs["_twins"] = [p for p in sorted(files) if p.with_suffix(".cif").exists()]
    times = best_times(inputs, args.runs)
    shown = {k: v for k, v in inputs.items() if not k.startswith("_")}
    text = markdown(shown, times)
    if args.out:
        args.out.write_text(text)
    print(text, file=sys.stderr)
    print(json.dumps({"runs": args.runs, "times": times}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
