"""`tessrin convert --to bcif`: each input's category tables written as one BinaryCIF file.

A file named on the command line becomes `OUT/<stem>.bcif` (`1abc.cif.gz` writes
`OUT/1abc.bcif`); a file found in a directory keeps its place below it (`pdb/ab/1abc.cif.gz`
writes `OUT/ab/1abc.bcif`), so a whole archive converts with its layout. Names are made safe
and kept apart without regard to case as every name `convert` writes. A file's diagnostics,
if it has any, go beside it as `<stem>.diagnostics.jsonl`.
"""

from __future__ import annotations

import errno
import json
import os

from tessrin._run import (
    ENCODING_HINT,
    Unreadable,
    collect_files,
    decode_failure,
    input_stem,
    native_read_reason,
)
from tessrin._write_bcif import dump_bcif
from tessrin.convert.file import STEM_LIMIT, _parse
from tessrin.convert.names import distinct_names, safe_name
from tessrin.convert.options import ConvertOptions

EXTENSION = ".bcif"
DIAGNOSTICS_SUFFIX = ".diagnostics.jsonl"


def bcif_jobs(paths: list[str], out: str) -> tuple[list[tuple[str, str]], list[str]]:
    """(input, output path) for every file the paths give, and the complaints about paths
    that gave none."""
    found: list[tuple[str, str]] = []  # (input, folder of its output relative to OUT)
    problems: list[str] = []
    for arg in paths:
        files, trouble = collect_files([arg])
        problems += trouble
        if not os.path.isdir(arg):
            found += [(path, "") for path in files]
            continue
        for path in files:
            parts = os.path.relpath(os.path.dirname(path), arg).split(os.sep)
            found.append((path, os.path.join(*(safe_name(p) for p in parts if p != "."), "")))
    # Two inputs that would meet in one folder (`a.cif` and `a.cif.gz`) are told apart.
    by_folder: dict[str, list[int]] = {}
    for i, (_, folder) in enumerate(found):
        by_folder.setdefault(folder.lower(), []).append(i)
    jobs: list[tuple[str, str]] = [("", "")] * len(found)
    for indices in by_folder.values():
        stems = distinct_names((input_stem(found[i][0]) for i in indices), STEM_LIMIT)
        for i, stem in zip(indices, stems):
            jobs[i] = (found[i][0], os.path.join(out, found[i][1], stem + EXTENSION))
    return jobs, problems


def convert_file_to_bcif(job: tuple[str, str], options: ConvertOptions) -> dict:
    """Reads one file's category tables (typed as the options say) and writes them to the
    job's `.bcif` path; returns what was written, small enough to send back from a worker."""
    path, target = job
    out_dir, name = os.path.split(target)
    outcome = {"path": path, "out_dir": out_dir, "written": [], "diagnostics": 0, "failure": None}
    try:
        tables, errors = _parse(path, options, by_table=True)
    except UnicodeDecodeError as error:
        outcome["failure"] = decode_failure(error, options.encoding)
        return outcome
    except Unreadable as error:
        outcome["failure"] = f"cannot read: {error}"
        return outcome
    except OSError as error:
        reason = native_read_reason(error)
        if error.errno == errno.EILSEQ and options.encoding is None:
            reason += ENCODING_HINT
        outcome["failure"] = f"cannot read: {reason}"
        return outcome
    outcome["diagnostics"] = len(errors)
    try:
        os.makedirs(out_dir, exist_ok=True)
        dump_bcif(tables, target)
        if errors:
            beside = name[: -len(EXTENSION)] + DIAGNOSTICS_SUFFIX
            with open(os.path.join(out_dir, beside), "w", encoding="utf-8") as stream:
                for error in errors:
                    stream.write(json.dumps(error, ensure_ascii=False) + "\n")
    except OSError as error:
        where = f"{error.filename}: " if error.filename else ""
        outcome["failure"] = f"cannot write: {where}{error.strerror or error}"
        return outcome
    except (ValueError, TypeError, OverflowError) as error:
        outcome["failure"] = f"cannot write as BinaryCIF: {error}"
        return outcome
    outcome["written"] = [name]  # the diagnostics beside it are not data
    return outcome
