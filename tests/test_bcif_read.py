"""Reading BinaryCIF: the RCSB's files against their text twins, Mol*'s files and the peers'
reading of them, and a table of malformed files that must each give a diagnostic naming the
category and column, with the rest of the file read."""

import gzip
import json
import struct
import subprocess
import sys
from pathlib import Path

import pyarrow as pa
import pyarrow.compute as pc
import pytest

import tessrin

msgpack = pytest.importorskip("msgpack")

BCIF = Path(__file__).resolve().parents[1].parent / "shared" / "bcif"
PAIRS = sorted(p.stem for p in (BCIF / "rcsb").glob("*.cif")) if BCIF.is_dir() else []
MOLSTAR = sorted((BCIF / "molstar").glob("*.bcif")) if BCIF.is_dir() else []
needs_files = pytest.mark.skipif(not BCIF.is_dir(), reason="../shared/bcif is absent")


# --- building files ------------------------------------------------------------------------


def packed(fmt, values):
    return struct.pack(f"<{len(values)}{fmt}", *values)


def ints(values, fmt="i", code=3):
    return {"data": packed(fmt, values), "encoding": [{"kind": "ByteArray", "type": code}]}


def strings(values):
    table = list(dict.fromkeys(v for v in values if v is not None))
    offsets = [0]
    for text in table:
        offsets.append(offsets[-1] + len(text))
    indices = [-1 if v is None else table.index(v) for v in values]
    return {
        "data": packed("i", indices),
        "encoding": [{
            "kind": "StringArray",
            "dataEncoding": [{"kind": "ByteArray", "type": 3}],
            "stringData": "".join(table),
            "offsetEncoding": [{"kind": "ByteArray", "type": 3}],
            "offsets": packed("i", offsets),
        }],
    }  # fmt: skip


def column(name, data, mask=None):
    return {"name": name, "data": data, "mask": mask}


def category(name, rows, *columns):
    return {"name": name, "rowCount": rows, "columns": list(columns)}


def bcif(*blocks):
    """A file of (header, [category, ...]) blocks."""
    return msgpack.packb(
        {
            "version": "0.3.0",
            "encoder": "tests",
            "dataBlocks": [{"header": h, "categories": list(c)} for h, c in blocks],
        },
        use_bin_type=True,
    )


GOOD = category("_good", 2, column("x", ints([1, 2])))


# --- the RCSB's files against their text --------------------------------------------------


def text_as(column, like):
    """A text column as the type of `like`: `?` and `.` are null, quotes only delimit."""
    column = pc.if_else(pc.is_in(column, pa.array(["?", "."])), None, column)
    return column.cast(like.type)


@needs_files
@pytest.mark.parametrize("entry", PAIRS)
def test_equal_to_the_text(entry):
    tables, errors = tessrin.parse_bcif_file(BCIF / "rcsb" / f"{entry}.bcif")
    text, _ = tessrin.parse_tables_file(BCIF / "rcsb" / f"{entry}.cif", types="text")
    assert errors == []
    assert list(tables) == list(text)
    for name, table in tables.items():
        twin = text[name]
        assert table.column_names == twin.column_names, name
        assert table.num_rows == twin.num_rows, name
        for field in table.schema:
            ours = table.column(field.name)
            theirs = text_as(twin.column(field.name), ours)
            # The RCSB writes floats as float64 bytes: the text's value exactly.
            assert ours.equals(theirs), (name, field.name)


@needs_files
@pytest.mark.parametrize("path", MOLSTAR, ids=lambda p: p.stem)
def test_molstar_files_read_and_agree_with_biotite(path):
    tables, errors = tessrin.parse_bcif_file(path)
    assert errors == [] and "atom_site" in tables
    pdbx = pytest.importorskip("biotite.structure.io.pdbx")
    theirs = pdbx.BinaryCIFFile.read(str(path)).block["atom_site"]
    atoms = tables["atom_site"]
    for name in ("Cartn_x", "B_iso_or_equiv", "id", "label_atom_id", "auth_seq_id"):
        expected = theirs[name].as_array()
        ours = atoms.column(name).to_numpy(zero_copy_only=False)
        if expected.dtype.kind == "f":
            # Both decode FixedPoint: the same division of the same integers.
            assert (ours == expected).all(), name
        else:
            assert [str(v) for v in ours] == [str(v) for v in expected], name


@needs_files
def test_files_parse_tables_file_and_the_command_take(tmp_path):
    source = BCIF / "rcsb" / "1l2y.bcif"
    expected, _ = tessrin.parse_bcif_file(source)
    zipped = tmp_path / "1l2y.bcif.gz"
    zipped.write_bytes(gzip.compress(source.read_bytes()))
    for path in (source, zipped):
        tables, errors = tessrin.parse_tables_file(path)
        assert errors == [] and tables.keys() == expected.keys()
        assert tables["atom_site"].equals(expected["atom_site"])
    assert tessrin.parse_bcif_file(zipped)[0]["atom_site"].equals(expected["atom_site"])
    assert tessrin.parse_bcif(source.read_bytes())[0]["atom_site"].equals(expected["atom_site"])
    shown = subprocess.run(
        [sys.executable, "-m", "tessrin", "show", str(zipped)],
        check=False, capture_output=True, text=True,
    )  # fmt: skip
    assert shown.returncode == 0 and "BinaryCIF, 1 block, 0 diagnostics" in shown.stdout
    out = tmp_path / "out"
    converted = subprocess.run(
        [sys.executable, "-m", "tessrin", "convert", str(tmp_path), "--to", "parquet", "-o",
         str(out), "-j", "1"], check=False, capture_output=True, text=True,
    )  # fmt: skip
    assert converted.returncode == 0, converted.stderr
    assert (out / "atom_site").is_dir()


# --- what the reader makes of a file -------------------------------------------------------


def test_masks_blocks_and_types_across_blocks():
    unknown_dot = {"data": bytes([0, 1, 2, 2]), "encoding": [{"kind": "ByteArray", "type": 4}]}
    tables, errors = tessrin.parse_bcif(bcif(
        ("ONE", [category("_c", 4, column("v", ints([1, 2, 3, 4]), unknown_dot),
                          column("s", strings(["a", None, "b", "a"]), unknown_dot))]),
        ("Two", [category("_C", 1, column("V", {"data": packed("d", [0.5]),
                                                "encoding": [{"kind": "ByteArray", "type": 33}]}),
                          column("w", strings(["z"])))]),
    ))  # fmt: skip
    assert errors == []
    table = tables["c"]
    assert table.column_names == ["block", "frame", "v", "s", "w"]
    assert table.column("block").to_pylist() == ["one"] * 4 + ["two"]
    assert table.column("frame").null_count == 5
    # An integer column in one block and a float column in another is float64.
    assert table.schema.field("v").type == pa.float64()
    assert table.column("v").to_pylist() == [1.0, None, None, None, 0.5]
    assert table.column("s").to_pylist() == ["a", None, None, None, None]
    assert table.column("w").to_pylist() == [None] * 4 + ["z"]
    nulls = json.loads(table.schema.metadata[b"tessrin.nulls"])
    assert nulls == {"v": {"?": [[2, 2]], ".": [[1, 1]]}, "s": {"?": [[2, 2]], ".": [[1, 1]]}}


def run_length(values, repeats, src_size):
    flat = [x for pair in zip(values, repeats) for x in pair]
    return {
        "data": packed("i", flat),
        "encoding": [
            {"kind": "RunLength", "srcType": 3, "srcSize": src_size},
            {"kind": "ByteArray", "type": 3},
        ],
    }


@pytest.mark.parametrize(
    ("encoding", "data", "values"),
    [
        ([{"kind": "Delta", "origin": 1000, "srcType": 3}, {"kind": "ByteArray", "type": 3}],
         packed("i", [0, 3, 2]), [1000, 1003, 1005]),
        ([{"kind": "IntegerPacking", "byteCount": 1, "srcSize": 3, "isUnsigned": False},
          {"kind": "ByteArray", "type": 1}], packed("b", [1, 127, 1, -128, -2]), [1, 128, -130]),
        ([{"kind": "IntegerPacking", "byteCount": 2, "srcSize": 2, "isUnsigned": True},
          {"kind": "ByteArray", "type": 5}], packed("H", [65535, 7, 9]), [65542, 9]),
        ([{"kind": "FixedPoint", "factor": 1000, "srcType": 33}, {"kind": "ByteArray", "type": 3}],
         packed("i", [12345, -1, 0]), [12.345, -0.001, 0.0]),
        ([{"kind": "IntervalQuantization", "min": 1, "max": 2, "numSteps": 3, "srcType": 33},
          {"kind": "ByteArray", "type": 3}], packed("i", [0, 1, 2]), [1.0, 1.5, 2.0]),
        ([{"kind": "ByteArray", "type": 32}], packed("f", [0.1, 2.5, -7.25]), [0.1, 2.5, -7.25]),
        ([{"kind": "ByteArray", "type": 6}], packed("I", [4294967295, 0, 1]), [4294967295, 0, 1]),
    ],
)  # fmt: skip
def test_encodings(encoding, data, values):
    tables, errors = tessrin.parse_bcif(
        bcif(("b", [category("_c", len(values), column("v", {"data": data, "encoding": encoding}))]))
    )
    assert errors == []
    assert tables["c"].column("v").to_pylist() == values


# --- malformed files -----------------------------------------------------------------------

BYTES_INT32 = [{"kind": "ByteArray", "type": 3}]


def string_array(indices, string_data, offsets):
    return {
        "data": packed("i", indices),
        "encoding": [{"kind": "StringArray", "dataEncoding": BYTES_INT32,
                      "stringData": string_data, "offsetEncoding": BYTES_INT32,
                      "offsets": packed("i", offsets)}],
    }  # fmt: skip


MALFORMED = {
    "unknown encoding": ({"data": b"\0" * 12, "encoding": [{"kind": "Zstd"}]},
                         "unknown encoding \"Zstd\""),
    "bytes not whole values": ({"data": b"\0" * 11, "encoding": BYTES_INT32},
                               "no whole number of 4-byte values"),
    "lengths disagree": (ints([1, 2]), "2 values for the category's 3 rows"),
    "byte count 3": ({"data": b"\1\2\3", "encoding": [
        {"kind": "IntegerPacking", "byteCount": 3, "srcSize": 3, "isUnsigned": True},
        {"kind": "ByteArray", "type": 4}]}, "byteCount 3 is not 1, 2 or 4"),
    "packing srcSize past its units": ({"data": b"\1\2\3", "encoding": [
        {"kind": "IntegerPacking", "byteCount": 1, "srcSize": 9, "isUnsigned": True},
        {"kind": "ByteArray", "type": 4}]}, "srcSize 9 is more than its 3 units"),
    "run of 2^31 - 1 in a few bytes": (run_length([7], [2**31 - 1], 2**31 - 1), "more than the file allows"),
    "runs not adding up": (run_length([7, 8], [1, 1], 3), "add up to 2, not its srcSize 3"),
    "negative run": (run_length([7, 8], [4, -1], 3), "add up to more than"),
    "string index past the table": (string_array([0, 5, 1], "ab", [0, 1, 2]),
                                    "string index 5 is past the 2 strings"),
    "offset past the end": (string_array([0, 0, 0], "ab", [0, 10]), "offset 10 is past the end"),
    "offsets going back": (string_array([0, 1, 0], "abc", [0, 2, 1]), "comes before"),
    "delta on bytes": ({"data": b"\0" * 12, "encoding": [{"kind": "Delta", "origin": 0}]},
                       "Delta is given bytes"),
    "no values, only bytes": ({"data": b"\0" * 3, "encoding": []}, "leave raw bytes"),
    "factor 0": ({"data": packed("i", [1, 2, 3]), "encoding": [
        {"kind": "FixedPoint", "factor": 0, "srcType": 33}, *BYTES_INT32]}, "FixedPoint factor"),
    "nested StringArray": ({"data": b"", "encoding": [{"kind": "StringArray", "dataEncoding": [
        {"kind": "StringArray"}]}]}, "holds another StringArray"),
    "data not a map": (5, "the data is integer, not a map"),
    "bytes not binary": ({"data": [1, 2], "encoding": BYTES_INT32}, "not binary"),
    "unknown data type": ({"data": b"", "encoding": [{"kind": "ByteArray", "type": 7}]},
                          "unknown data type 7"),
    "parameter of the wrong type": ({"data": b"", "encoding": [{"kind": "ByteArray",
                                                               "type": "Int32"}]}, "is string"),
    "missing parameter": ({"data": b"", "encoding": [{"kind": "RunLength"}]}, "lacks a parameter"),
}  # fmt: skip


@pytest.mark.parametrize("case", list(MALFORMED))
def test_malformed_column_is_null_and_the_rest_is_read(case):
    data, message = MALFORMED[case]
    file = bcif(("b", [category("_bad", 3, column("v", data), column("ok", ints([4, 5, 6]))),
                       GOOD]))  # fmt: skip
    tables, errors = tessrin.parse_bcif(file)
    assert [e["error_type"] for e in errors] == ["syntactic"]
    assert "_bad.v" in errors[0]["message"] and message in errors[0]["message"]
    assert errors[0]["recovery_action"] == "column read as nulls"
    assert tables["bad"].column("v").null_count == 3
    assert tables["bad"].column("ok").to_pylist() == [4, 5, 6]
    assert tables["good"].column("x").to_pylist() == [1, 2]


@pytest.mark.parametrize(
    ("bad", "message"),
    [
        (category("_bad", 2**31, column("v", ints([1]))), "rowCount 2147483648 is more than"),
        (category("_bad", -1, column("v", ints([1]))), "rowCount is missing"),
        ({"rowCount": 1, "columns": []}, "has no name"),
        (category("_bad", 3, column("v", ints([1]))), "no column could be read"),
        ({"name": "_bad", "rowCount": 1, "columns": 7}, "no list of columns"),
        ("not a category", "is string, not a map"),
    ],
)
def test_malformed_category_is_dropped(bad, message):
    tables, errors = tessrin.parse_bcif(bcif(("b", [bad, GOOD])))
    assert message in errors[-1]["message"]
    assert errors[-1]["recovery_action"] == "category dropped"
    assert list(tables) == ["good"] and tables["good"].num_rows == 2


def test_text_past_the_budget_is_a_null_column():
    # Three index bytes, run 2^20 times, each naming a 1 KiB string: a gigabyte of text.
    indices = {"data": packed("i", [0, 2**20]), "encoding": [
        {"kind": "RunLength", "srcType": 3, "srcSize": 2**20}, *BYTES_INT32]}
    long = string_array([], "x" * 1024, [0, 1024])
    long["data"], long["encoding"][0]["dataEncoding"] = indices["data"], indices["encoding"]
    ids = {"data": packed("i", [1, 2**20]), "encoding": indices["encoding"]}
    tables, errors = tessrin.parse_bcif(
        bcif(("b", [category("_big", 2**20, column("s", long), column("id", ids))]))
    )
    assert "_big.s: its text is larger than the file allows" in errors[0]["message"]
    assert tables["big"].column("s").null_count == 2**20
    assert tables["big"].column("id").to_pylist()[:2] == [1, 1]


@pytest.mark.parametrize("cut", [1, 10, 40, 77, 120, -30, -9, -1])
def test_cut_short_keeps_what_came_before(cut):
    file = bcif(("b", [GOOD, category("_more", 3, column("v", ints([1, 2, 3])))]))
    tables, errors = tessrin.parse_bcif(file[:cut])
    assert errors and errors[-1]["error_type"] in ("lexical", "syntactic")
    if cut < 0:
        assert tables["good"].column("x").to_pylist() == [1, 2]


@pytest.mark.parametrize(
    "data",
    [b"", b"data_x\n_a 1\n", b"\xc1", b"\x81\xa7version", b"\xdf\xff\xff\xff\xff", b"\x91\x80"],
)
def test_not_binary_cif_is_a_diagnostic(data):
    tables, errors = tessrin.parse_bcif(data)
    assert tables == {} and errors[0]["error_type"] in ("lexical", "syntactic")


def test_arguments():
    with pytest.raises(TypeError, match="data"):
        tessrin.parse_bcif("text")
    with pytest.raises(FileNotFoundError):
        tessrin.parse_bcif_file("/nonexistent/x.bcif")
    assert len(tessrin.parse_bcif(bcif(("b", [GOOD])), max_errors=0)[1]) == 0
