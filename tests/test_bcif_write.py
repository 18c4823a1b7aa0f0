"""Writing BinaryCIF: what dumps_bcif writes reads back as the same tables (parse_bcif) and
in the peers; each column takes the encoding that fits it, exactly; what BinaryCIF cannot
hold is refused by name."""

import gzip
import json
import math
import subprocess
import sys
from pathlib import Path

import pyarrow as pa
import pyarrow.compute as pc
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import tessrin

SHARED = Path(__file__).resolve().parents[1].parent / "shared"
PAIRS = SHARED / "bcif" / "rcsb"
MMCIF = SHARED / "corpus" / "mmcif-big"
needs_files = pytest.mark.skipif(not PAIRS.is_dir(), reason="../shared is absent")

# A quick sample: the whole set runs in bench/bcif_round_trip.py.
SAMPLE = ["mmcif-big/small/1cbs.cif", "mmcif-big/medium/ciftools-java/1acj-cases.cif",
          "rcsb/1l2y.cif", "rcsb/5zng.cif"]  # fmt: skip


def shared_path(name: str) -> Path:
    return (SHARED / "corpus" / name) if name.startswith("mmcif-big") else SHARED / "bcif" / name


def _rows(ranges) -> set:
    return {r for first, count in ranges for r in range(first, first + count)}


def differences(tables: dict, back: dict) -> list[str]:
    """How `back` (parse_bcif of dumps_bcif(tables)) differs from `tables`. A `.` or `?`
    comes back null with its kind in `tessrin.nulls`: a text one as it stood, a number
    column's as the table's own `tessrin.nulls` says (`?` where the table says nothing). An
    item some rows of a block lack is `?` there; a column with no value in a block is absent
    from its category."""
    names = [name for name, table in tables.items() if table.num_rows]
    if list(back) != names:
        return [f"categories: {sorted(set(names) ^ set(back))}"]
    found = []
    for name in names:
        table, read = tables[name], back[name]
        nulls = json.loads((read.schema.metadata or {}).get(b"tessrin.nulls", b"{}"))
        own = json.loads((table.schema.metadata or {}).get(b"tessrin.nulls", b"null"))
        if table.num_rows != read.num_rows:
            found.append(f"{name}: {table.num_rows} rows, {read.num_rows} read")
            continue
        for field in table.schema:
            ours = table.column(field.name)
            if field.name == "frame" or (field.name not in read.column_names
                                          and ours.null_count == len(ours)):
                continue
            if field.name not in read.column_names:
                found.append(f"{name}.{field.name}: missing")
                continue
            absent = set(pc.indices_nonzero(ours.is_null()).to_pylist())
            if pa.types.is_string(field.type) and field.name != "block":
                kinds = {k: set(pc.indices_nonzero(pc.fill_null(pc.equal(ours, k), False))
                                .to_pylist()) for k in ".?"}  # fmt: skip
                ours = pc.if_else(pc.is_in(ours, pa.array([".", "?"])), None, ours)
            elif own is not None:
                kinds = {k: _rows(own.get(field.name, {}).get(k, [])) for k in ".?"}
                absent -= kinds["."] | kinds["?"]
            else:
                kinds, absent = {".": set(), "?": absent}, set()
            got = read.column(field.name)
            if got.type != ours.type or not got.equals(ours):
                found.append(f"{name}.{field.name}: {ours.type} values, {got.type} read")
            marked = {k: _rows(nulls.get(field.name, {}).get(k, [])) for k in ".?"}
            if marked["."] != kinds["."] or not kinds["?"] <= marked["?"] <= kinds["?"] | absent:
                found.append(f"{name}.{field.name}: the rows of . or ?")
    return found


@needs_files
@pytest.mark.parametrize("types", ["text", "infer"])
@pytest.mark.parametrize("name", SAMPLE)
def test_round_trip(name, types):
    tables, _ = tessrin.parse_tables_file(shared_path(name), types=types)
    back, errors = tessrin.parse_bcif(tessrin.dumps_bcif(tables))
    assert errors == []
    assert differences(tables, back) == []


def test_placeholder_kinds_survive_a_second_round():
    text = "data_x\nloop_ _a.n _a.s _a.f\n1 . 1.5\n. ? ?\n3 c .\n? d 2.5\n"
    tables, _ = tessrin.parse_tables(text)
    once, _ = tessrin.parse_bcif(tessrin.dumps_bcif(tessrin.parse_tables(text, types="text")[0]))
    twice, _ = tessrin.parse_bcif(tessrin.dumps_bcif(once))
    assert twice["a"].equals(once["a"])
    nulls = json.loads(twice["a"].schema.metadata[b"tessrin.nulls"])
    assert nulls == {"n": {".": [[1, 1]], "?": [[3, 1]]}, "s": {".": [[0, 1]], "?": [[1, 1]]},
                     "f": {"?": [[1, 1]], ".": [[2, 1]]}}  # fmt: skip
    # Typed from text: the table says which of a number column's nulls were which.
    typed, _ = tessrin.parse_bcif(tessrin.dumps_bcif(tables))
    assert json.loads(typed["a"].schema.metadata[b"tessrin.nulls"])["n"] == nulls["n"]
    # A table that says nothing of its nulls: a number column's are `?`.
    bare = tables["a"].replace_schema_metadata(None)
    read, _ = tessrin.parse_bcif(tessrin.dumps_bcif({"a": bare}))
    assert json.loads(read["a"].schema.metadata[b"tessrin.nulls"])["n"] == {"?": [[1, 1], [3, 1]]}


@needs_files
@pytest.mark.parametrize("peer", ["biotite", "mmcif"])
def test_peers_read_our_files(peer, tmp_path):
    tables, _ = tessrin.parse_tables_file(PAIRS / "1aki.cif")
    path = tmp_path / "1aki.bcif"
    tessrin.dump_bcif(tables, path)
    if peer == "biotite":
        pdbx = pytest.importorskip("biotite.structure.io.pdbx")
        block = pdbx.BinaryCIFFile.read(str(path)).block
        read = {name: {c: _biotite_cells(block[name][c]) for c in block[name]} for name in block}
    else:
        pytest.importorskip("mmcif")
        from mmcif.io.BinaryCifReader import BinaryCifReader

        [container] = BinaryCifReader().deserialize(str(path))
        read = {}
        for name in container.getObjNameList():
            obj = container.getObj(name)
            read[name] = {c: [obj.getValue(c, i) for i in range(obj.getRowCount())]
                          for c in obj.getAttributeList()}  # fmt: skip
    assert read == {name: _cells(table) for name, table in tables.items()}


def _cells(table) -> dict:
    """Column -> values, a null as the `.` or `?` the table's metadata says it was."""
    nulls = json.loads(table.schema.metadata[b"tessrin.nulls"])
    cells = {}
    for c in table.column_names[2:]:
        values = table.column(c).to_pylist()
        for kind, ranges in nulls.get(c, {}).items():
            for row in _rows(ranges):
                values[row] = kind
        cells[c] = values
    return cells


def _biotite_cells(column) -> list:
    values = column.as_array().tolist()
    if column.mask is None:
        return values
    return [v if m == 0 else ".?"[m - 1] for v, m in zip(values, column.mask.array.tolist())]


def _chain(data: bytes, column: str) -> list:
    msgpack = pytest.importorskip("msgpack")
    [block] = msgpack.unpackb(data)["dataBlocks"]
    [category] = block["categories"]
    [found] = [c for c in category["columns"] if c["name"] == column]
    return [{k: v for k, v in e.items() if k in ("kind", "type", "factor")}
            for e in found["data"]["encoding"]]  # fmt: skip


F64 = [{"kind": "ByteArray", "type": 33}]


@pytest.mark.parametrize(
    ("values", "kind", "chain", "back"),
    [
        # A counter: differences of 1, one run of them.
        (list(range(1, 2001)), pa.int64(), [{"kind": "Delta"}, {"kind": "RunLength"},
                                            {"kind": "ByteArray", "type": 5}], None),
        ([7] * 200, pa.int64(), [{"kind": "RunLength"}, {"kind": "ByteArray", "type": 4}], None),
        # Values at and past the packing units' limits.
        ([127, 128, -128, -129, 255, 256, 32767, -32769, 0, 1] * 40, pa.int64(), None, None),
        ([4294967295, 0, 7], pa.int64(), [{"kind": "ByteArray", "type": 6}], None),
        ([2**40, -(2**40), None], pa.int64(), None, ["1099511627776", "-1099511627776", None]),
        ([1.5, 2.25, -3.125] * 50, pa.float64(),
         [{"kind": "FixedPoint", "factor": 1000}, {"kind": "ByteArray", "type": 2}], None),
        # Digits no int32 holds, or none at all: the float64 bytes.
        ([0.1 + 0.2] * 20, pa.float64(), F64, None),
        ([-0.0, 1.0] * 20, pa.float64(), F64, None),
        ([math.nan, math.inf, 1.0] * 20, pa.float64(), F64, None),
        ([1e-20, 5e9] * 20, pa.float64(), F64, None),
        (["é", "ab", "é", "\U0001d11e", "", None], pa.string(), [{"kind": "StringArray"}], None),
        ([True, False, None], pa.bool_(), None, [1, 0, None]),
        ([1.25, None], pa.float32(), None, None),
    ],
)
def test_each_column_exactly(values, kind, chain, back):
    table = pa.table({"block": ["b"] * len(values), "frame": pa.nulls(len(values), pa.string()),
                      "v": pa.array(values, kind)})  # fmt: skip
    data = tessrin.dumps_bcif({"c": table})
    if chain is not None:
        assert [{k: e[k] for k in step} for e, step in zip(_chain(data, "v"), chain)] == chain
    read, errors = tessrin.parse_bcif(data)
    assert errors == []
    got = read["c"].column("v").to_pylist()
    expected = back if back is not None else table.column("v").to_pylist()
    assert [repr(v) for v in got] == [repr(v) for v in expected]


@settings(max_examples=60, deadline=None)
@given(
    ints=st.lists(st.one_of(st.none(), st.integers(-(2**31), 2**31 - 1)), min_size=1),
    digits=st.integers(0, 6),
    reals=st.lists(st.floats(-1e6, 1e6), min_size=1),
)
def test_numbers_come_back_exactly(ints, digits, reals):
    """Whatever chain each column takes: integers, floats of a few digits, any floats."""
    rounded = [round(x, digits) for x in reals]
    for values, kind in ((ints, pa.int64()), (rounded, pa.float64()), (reals, pa.float64())):
        table = pa.table({"block": ["b"] * len(values), "v": pa.array(values, kind)})
        read, errors = tessrin.parse_bcif(tessrin.dumps_bcif({"c": table}))
        assert errors == [] and read["c"].column("v").equals(table.column("v"))


def _table(**columns):
    n = len(next(iter(columns.values())))
    return pa.table({"block": ["b"] * n, **columns})


@pytest.mark.parametrize(
    ("tables", "error", "message"),
    [
        ({"c": pa.table({"block": ["b", "b"], "frame": ["f", None], "v": [1, 2]})}, ValueError,
         "category c: row 0 is in save frame f, and BinaryCIF has no save frames"),
        ({"c": pa.table({"block": ["b", None], "v": [1, 2]})}, ValueError,
         "category c: row 1 has no block"),
        ({"c": _table(v=pa.array([[1], [2]]))}, ValueError,
         "category c, column v: no BinaryCIF column holds Arrow type list"),
        ({"c": pa.table({"block": [1], "v": [1]})}, TypeError, "the block column must be text"),
        ({"c": pa.table({"v": [1]})}, ValueError, "table c has no block column"),
        ([("c", _table(v=[1]))], TypeError, "dict of category tables"),
    ],
)
def test_what_cannot_be_written_is_refused(tables, error, message):
    with pytest.raises(error, match=message):
        tessrin.dumps_bcif(tables)


def test_blocks_and_their_order():
    one = pa.table({"block": ["x", "y", "x"], "v": [1, 2, 3]})
    two = pa.table({"block": ["z", "y"], "w": ["a", "b"]}).replace_schema_metadata(
        {b"tessrin.block_order": b'["y", "x"]'})
    read, _ = tessrin.parse_bcif(tessrin.dumps_bcif({"one": one, "two": two}))
    assert read["one"].column("block").to_pylist() == ["y", "x", "x"]
    assert read["one"].column("v").to_pylist() == [2, 1, 3]
    assert read["two"].column("block").to_pylist() == ["y", "z"]


@needs_files
def test_convert_a_directory_of_gzipped_files(tmp_path):
    source = tmp_path / "pdb"
    (source / "l2").mkdir(parents=True)
    (source / "l2" / "1l2y.cif.gz").write_bytes(gzip.compress((PAIRS / "1l2y.cif").read_bytes()))
    (source / "x.cif").write_text("data_x\n_a.b 1\n_a.b 2\n")
    out = tmp_path / "out"
    done = subprocess.run(
        [sys.executable, "-m", "tessrin", "convert", str(source), "--to", "bcif", "-o", str(out),
         "-j", "2"], check=False, capture_output=True, text=True,
    )  # fmt: skip
    assert done.returncode == 0, done.stderr
    assert sorted(p.relative_to(out).as_posix() for p in out.rglob("*")) == [
        "l2", "l2/1l2y.bcif", "x.bcif", "x.diagnostics.jsonl"]
    expected, _ = tessrin.parse_tables_file(PAIRS / "1l2y.cif")
    back, _ = tessrin.parse_bcif_file(out / "l2" / "1l2y.bcif")
    assert differences(expected, back) == []
    assert "1 bcif file and 0 diagnostics" in done.stdout
