"""How long the notebook display takes on large results: `_repr_html_` and `repr()` of the
tables, object tree and diagnostics of the ~200 MB mmCIF (`make bench` makes it), and of a
list of 100,000 diagnostics. Process CPU time, the median of several renders after a first
one (which imports what the display uses).

    python bench/display.py [--file bench/data/big_mmcif_200mb.cif] [--repeat 7]
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import time
from pathlib import Path

import tessrin

HERE = Path(__file__).resolve().parent


def timed(render, repeat: int) -> tuple[float, int]:
    """Median milliseconds of `render()` and the size of what it made."""
    made = render()
    times = []
    for _ in range(repeat):
        start = time.process_time()
        render()
        times.append((time.process_time() - start) * 1000)
    return statistics.median(times), len(made)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--file", type=Path, default=HERE / "data" / "big_mmcif_200mb.cif")
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()
    if not args.file.exists():
        print(f"{args.file} is missing: python bench/make_big_mmcif.py makes it", file=sys.stderr)
        return 2
    size = os.path.getsize(args.file) / 1e6
    tables, _ = tessrin.parse_tables_file(args.file)
    rows = sum(t.num_rows for t in tables.values())
    print(f"{args.file.name}: {size:.0f} MB, {len(tables)} categories, {rows:,} rows")
    results = [("parse_tables", tables)]
    text = args.file.read_text(encoding="utf-8")
    cif, _ = tessrin.parse_cif(text)
    del text
    results.append(("parse_cif", cif))
    diagnostics = tessrin.parse_raw("data_x\n" + "stray\n" * 100_000)["errors"]
    results.append(("100,000 diagnostics", diagnostics))
    # A list's repr is a list's: only the tables' and the tree's are summaries.
    summarised = {"parse_tables", "parse_cif"}
    print(f"{'result':<22} {'_repr_html_ ms':>15} {'HTML bytes':>11} {'repr() ms':>10}")
    for name, result in results:
        html_ms, html_size = timed(result._repr_html_, args.repeat)
        repr_ms, _ = timed(lambda r=result, s=name in summarised: repr(r) if s else "",
                           args.repeat)
        print(f"{name:<22} {html_ms:>15.2f} {html_size:>11,} {repr_ms:>10.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
