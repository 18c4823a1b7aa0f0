"""How results show themselves: the mapping protocol and repr of the object model, every
result's notebook HTML (escaped, capped), `show --html` and the `check --html` report."""

import collections.abc
import pickle
import re
from html.parser import HTMLParser

import pytest

import tessrin
from tessrin._html_report import BIG_FILE, report_html
from tessrin._results import Findings

HOSTILE = "<script>alert(1)</script>\u202eevil\u200f&amp;"
TEXT = (
    "data_Outer\n_Hostile.Value '" + HOSTILE + "'\n_Hostile.<b>bold</b> 1\n"
    + "_cell.length_a 5.4(2)\n"
    + "".join(f"_cat{i}.x {i}\n" for i in range(6))
    + "loop_ _atom.id _atom.label\n" + "".join(f"{i} C{i}\n" for i in range(25))
    + "".join(f"save_f{i}\n_s.a {i}\nsave_\n" for i in range(4))
    + "stray\n_dup.x 1\n_dup.x 2\n"
    + "".join(f"data_b{i}\n_b.x {i}\n" for i in range(4))
)  # fmt: skip


class Page(HTMLParser):
    """The parts of HTML a test looks at: elements, text, and the rows of each table."""

    def __init__(self, markup: str):
        super().__init__(convert_charrefs=True)
        self.tags, self.text, self.rows, self._body = [], [], [], False
        self.feed(markup)

    def handle_starttag(self, tag, attrs):
        self.tags.append(tag)
        if tag == "tbody":
            self.rows.append(0)
            self._body = True
        elif tag == "tr" and self._body:
            self.rows[-1] += 1

    def handle_endtag(self, tag):
        if tag == "tbody":
            self._body = False

    def handle_data(self, data):
        self.text.append(data)

    def all_text(self) -> str:
        return "".join(self.text)


def _parsed():
    cif, errors = tessrin.parse_cif(TEXT)
    return cif, errors


def _results():
    cif, errors = _parsed()
    tables, _ = tessrin.parse_tables(TEXT)
    validation = Findings(
        [{"rule": f"rule-{i % 3}", "severity": "error" if i % 2 else "warning",
          "message": HOSTILE, "block": "outer", "frame": None, "tag": "_x.y", "row": i,
          "value": HOSTILE, "line": i + 1, "column": 1}
         for i in range(30)],
        dictionaries=[("cif_core.dic", "3.2.0")],
    )  # fmt: skip
    return {
        "CifFile": (cif, "block"),
        "CifBlock": (cif["outer"], "save frame"),
        "CifSaveFrame": (cif["outer"]["f0"], None),
        "CategoryTables": (tables, "category"),
        "diagnostics": (errors, None),
        "conformance": (tessrin.conformance(TEXT), None),
        "validation": (validation, "record"),
    }


@pytest.fixture
def small_caps():
    kept = tessrin.options.display_rows, tessrin.options.display_categories
    tessrin.options.display_rows, tessrin.options.display_categories = 3, 2
    yield
    tessrin.options.display_rows, tessrin.options.display_categories = kept


@pytest.mark.parametrize("name", list(_results()))
def test_repr_html_escapes_and_caps(name, small_caps):
    result, capped = _results()[name]
    markup = result._repr_html_()
    page = Page(markup)
    # Only the box's own elements: the hostile value is text, its marks shown as code points.
    assert set(page.tags) <= {"div", "style", "table", "thead", "tbody", "tr", "th", "td",
                              "span", "section", "details", "summary", "br", "small"}
    assert "\u202e" not in markup and "\u200f" not in markup
    text = page.all_text()
    if name not in ("CifSaveFrame", "diagnostics", "conformance"):
        assert "<script>alert(1)</script>" in text and "U+202E" in text
    assert max(page.rows, default=0) <= 3
    if capped is not None:
        assert re.search(rf"… \d+ more {capped}", text)
    # What is left out is counted truly: the loop's 25 rows, the 30 validation records.
    if name in ("CifFile", "CifBlock"):
        assert "… 22 more rows" in text
    if name == "validation":
        assert "… 27 more records" in text and "cif_core.dic 3.2.0" in text
        copy = pickle.loads(pickle.dumps(result))  # as check's worker processes send it
        assert copy == result and copy.dictionaries == result.dictionaries


def test_mapping_protocol():
    cif, _ = _parsed()
    block = cif["OUTER"]
    for obj in (cif, block, block["F1"]):
        assert isinstance(obj, collections.abc.Mapping)
        keys = obj.keys()
        assert list(obj) == keys and len(obj) == len(keys) == len(set(keys))
        assert obj.values() == [obj[k] for k in keys] and obj.items() == list(zip(keys, obj.values()))
        assert all(k.upper() in obj and obj.get(k.upper()) is obj[k] for k in keys)
        assert obj.get("_nothing") is None and obj.get("_nothing", 7) == 7 and obj.get(3) is None
    assert cif.keys() == ["outer", "b0", "b1", "b2", "b3"]
    assert block.keys()[-4:] == ["f0", "f1", "f2", "f3"] and "_atom.label" in block
    assert cif[0] is cif["outer"] and cif[-1] is cif["b3"] and cif[True] is cif["b0"]
    with pytest.raises(IndexError, match="5 blocks"):
        cif[5]
    with pytest.raises(TypeError):
        cif[1.0]
    assert repr(cif) == "<CifFile CIF 1.1, 5 blocks: 'outer', 'b0', 'b1', … 2 more>"
    assert re.fullmatch(r"<CifBlock 'outer': \d+ items, 1 loop, 4 save frames>", repr(block))


def test_tables_stay_a_dict_with_a_short_repr():
    tables, errors = tessrin.parse_tables(TEXT)
    assert isinstance(tables, dict) and isinstance(errors, list) and errors
    assert dict(tables) == tables and list(tables)[:2] == ["Hostile", "cell"]
    assert len(repr(tables)) < 300 and "… " in repr(tables)
    # Written back as tables, whatever the categories are called (`blocks` too).
    text = tessrin.dumps(tessrin.parse_tables("data_x\n_blocks.a 1\n")[0])
    assert "_blocks.a 1" in text


def test_options_are_checked():
    for bad, error in [(0, ValueError), ("5", TypeError), (True, TypeError)]:
        with pytest.raises(error, match="display_rows"):
            tessrin.options.display_rows = bad
    assert tessrin.options.display_rows == 10


def _result(path, text, **extra):
    path.write_bytes(text)
    return {"path": str(path), "version": "CIF_1_1", "unreadable": None, **extra}


def test_report_page(tmp_path):
    # Not UTF-8: shown as check reads it. Over 5 MB: only the lines around each record.
    bad = _result(tmp_path / "bad.cif", b"data_x\n_a caf\xe9\n",
                  errors=[], conformance=[{"rule": "encoding", "severity": "error",
                                           "message": "not UTF-8", "line": 2, "column": 7,
                                           "context": ""}])  # fmt: skip
    lines = BIG_FILE // 20 + 10
    big = _result(tmp_path / "big.cif", b"data_x\n" + b"_item_padding_value 1234\n" * lines,
                  errors=[{"error_type": "semantic", "message": "far", "line": lines - 5,
                           "column": 3, "context": "", "recovery_action": "none"}],
                  conformance=[])  # fmt: skip
    valid = _result(tmp_path / "v.cif", b"data_v\n_x.y 1\n", errors=[], conformance=[],
                    dictionaries=[("cif_core.dic", "3.2.0")],
                    validation=[{"rule": "enumeration", "severity": "error", "message": "bad",
                                 "block": "v", "frame": None, "tag": "_x.y", "row": 0,
                                 "value": HOSTILE, "line": 2, "column": 6}])  # fmt: skip
    clean = _result(tmp_path / "clean.cif", b"data_clean\n_only.here 1\n", errors=[],
                    conformance=[])
    markup = report_html([bad, big, valid, clean])
    page = Page(markup)
    text = page.all_text()
    assert "caf\ufffd" in text and "cif_core.dic 3.2.0" in text
    assert markup.count('class="finding"') == 3 and 'data-records="3"' in markup
    assert HOSTILE.replace("\u202e", "U+202E").replace("\u200f", "U+200F") in text
    assert "\u202e" not in markup
    assert page.tags.count("script") == 1
    assert f'id="f1-L{lines - 5}"' in markup and 'id="f1-L100"' not in markup
    assert len(markup) < BIG_FILE // 10
    assert "clean.cif" in text and "_only.here" not in text  # listed; no text to mark


def test_commands_write_html(tmp_path):
    from tessrin.cli import main

    path = tmp_path / "x.cif"
    path.write_text(TEXT, encoding="utf-8")
    assert main(["show", "--html", str(tmp_path / "s.html"), "--rows", "2", str(path)]) == 0
    shown = Page((tmp_path / "s.html").read_text(encoding="utf-8")).all_text()
    assert "<script>alert(1)</script>" in shown and "… 23 more rows" in shown
    assert main(["check", "--html", str(tmp_path / "r.html"), "-j", "1", str(path)]) == 1
    assert (tmp_path / "r.html").read_text(encoding="utf-8").startswith("<!DOCTYPE html>")
    assert main(["check", "--html", str(tmp_path / "no" / "r.html"), "-j", "1", str(path)]) == 2
