"""Every corpus mmCIF file (mmcif-big/ and the RCSB pairs' text) through dumps_bcif and back
through parse_bcif, under each typing: prints what differs (tests/test_bcif_write.py's
`differences`, which `make test` runs on a sample) and a summary line; exit status 1 if any.

    python bench/bcif_round_trip.py [--types text,infer,DICTIONARY]
"""

from __future__ import annotations

import argparse
import pathlib
import sys
import time

import tessrin

ROOT = pathlib.Path(__file__).resolve().parents[1]
SHARED = ROOT.parent / "shared"
sys.path.insert(0, str(ROOT / "tests"))

from test_bcif_write import differences


def inputs() -> list[pathlib.Path]:
    return sorted((SHARED / "corpus" / "mmcif-big").rglob("*.cif")) + sorted(
        (SHARED / "bcif" / "rcsb").glob("*.cif"))


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--types", default="text,infer")
    args = parser.parse_args(argv)
    files = inputs()
    if not files:
        print(f"no mmCIF files under {SHARED}", file=sys.stderr)
        return 1
    failed = 0
    started = time.perf_counter()
    for types in args.types.split(","):
        for path in files:
            tables, _ = tessrin.parse_tables_file(path, types=types)
            back, errors = tessrin.parse_bcif(tessrin.dumps_bcif(tables))
            found = [str(e) for e in errors] + differences(tables, back)
            if found:
                failed += 1
                print(f"{path.relative_to(SHARED)} (types={types}): " + "; ".join(found[:5]))
    runs = len(files) * len(args.types.split(","))
    print(f"{runs - failed} of {runs} round trips the same "
          f"({len(files)} files, types {args.types}; {time.perf_counter() - started:.0f} s)")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
