"""How results show themselves: the `repr()` and the notebook HTML (`_repr_html_`) of
`CifFile`, `CifBlock`, `CifSaveFrame`, the tables of `parse_tables` and lists of diagnostics
and findings; `tessrin show --html` writes the same HTML as a page.

Every text from a file goes through `text()`: HTML-escaped, with control characters, bidi
controls and other invisible code points shown as `U+XXXX`, so a value can neither run script
nor turn the page's text around. What is shown is capped by `tessrin.options`: at most
`display_rows` rows of each table (or list) and `display_categories` sections of each kind,
with "… N more" lines for the rest, so a result of hundreds of megabytes renders as fast as a
small one (Arrow columns are sliced before any value becomes a Python object).
"""

from __future__ import annotations

import html
import re
from collections import Counter

from tessrin._options import options
from tessrin._report import cell_value, container_text, mode_of, plural, shorten, type_mark
from tessrin._run import read_bytes

# Columns of a table shown at most; the rest are counted.
MAX_COLUMNS = 40
# Characters of a cell on its line, and of a long value unfolded.
CELL_WIDTH = 60
FOLDED_CHARS = 4000

# C0 and C1 controls but tab and line feed, the bidi marks, embeddings, overrides and
# isolates, line and paragraph separators, the byte-order mark and lone surrogates.
_INVISIBLE = re.compile(
    "[\x00-\x08\x0b-\x1f\x7f-\x9f\u061c\u200b-\u200f\u2028-\u202e\u2060-\u2069\ufeff"
    "\ud800-\udfff]"
)

CSS = """
.tessrin{font:13px/1.4 system-ui,sans-serif;color:#1b1f24}
.tessrin table{border-collapse:collapse;margin:2px 0 8px}
.tessrin th,.tessrin td{border:1px solid #d0d7de;padding:1px 6px;text-align:left;
 vertical-align:top;font-family:ui-monospace,monospace;white-space:pre}
.tessrin th{background:#f3f4f6}
.tessrin th small{color:#57606a;font-weight:normal}
.tessrin .tr-head{font-weight:600;margin:6px 0 2px}
.tessrin .tr-more{color:#57606a;font-style:italic}
.tessrin .tr-ctl{color:#cf222e;font-size:85%;border:1px solid #cf222e;border-radius:2px;
 padding:0 1px}
.tessrin .tr-error{color:#cf222e}.tessrin .tr-warning{color:#9a6700}
.tessrin details{margin:0}.tessrin summary{cursor:pointer}
.tessrin section{margin-left:12px}
"""


def text(value) -> str:
    """A value as HTML text: escaped, invisible code points shown as `U+XXXX`."""
    escaped = html.escape(str(value), quote=True)
    return _INVISIBLE.sub(lambda m: f'<span class="tr-ctl">U+{ord(m[0]):04X}</span>', escaped)


def _short(value) -> str:
    """A value on one line, as a repr shows it (invisible code points escaped)."""
    line = shorten(value, CELL_WIDTH)
    return _INVISIBLE.sub(lambda m: f"\\u{ord(m[0]):04x}", line)


def cell(value) -> str:
    """A table cell: the value on one line, a long or multi-line value folded, its full text
    (up to FOLDED_CHARS) shown when unfolded."""
    if value is None:
        return '<td class="tr-more">null</td>'
    if not isinstance(value, (str, list, dict)):
        value = str(value)
    line = shorten(value, CELL_WIDTH)
    whole = value if isinstance(value, str) else container_text(value, FOLDED_CHARS)
    if line == whole or (isinstance(value, str) and line == "''" and not value):
        return f"<td>{text(line)}</td>"
    shown = whole[:FOLDED_CHARS]
    if len(whole) > FOLDED_CHARS:
        shown += f"\n… {plural(len(whole) - FOLDED_CHARS, 'more character', grouped=True)}"
    return f"<td><details><summary>{text(line)}</summary>{text(shown)}</details></td>"


def more_line(count: int, noun: str, hint: str = "") -> str:
    if count <= 0:
        return ""
    return f'<div class="tr-more">… {text(plural(count, noun, grouped=True))}{text(hint)}</div>'


def fragment(body: str) -> str:
    """A notebook output: the body in a `tessrin` box with its own style."""
    return f'<div class="tessrin"><style>{CSS}</style>{body}</div>'


def page(title: str, body: str) -> str:
    """A self-contained HTML document around `body` (a fragment)."""
    return (
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        f"<title>{text(title)}</title></head><body>{body}</body></html>\n"
    )


def grid(titles: list[str], rows: list[list[str]]) -> str:
    """A table of given header HTML and cell HTML (`<td>...</td>` each)."""
    head = "".join(f"<th>{title}</th>" for title in titles)
    body = "".join(f"<tr>{''.join(row)}</tr>" for row in rows)
    return f"<table><thead><tr>{head}</tr></thead><tbody>{body}</tbody></table>"


# --- the object model ----------------------------------------------------------------------


def _kind(obj) -> str:
    return type(obj).__name__


def _version(cif) -> str:
    return f"CIF {cif.version.value}"


def _frame_counts(frame) -> str:
    tags = frame.tags
    looped = sum(map(len, frame.loops))
    parts = [plural(len(tags) - looped, "item"), plural(len(frame.loops), "loop")]
    if _kind(frame) == "CifBlock":
        parts.append(plural(len(frame.save_frames), "save frame"))
    return ", ".join(parts)


def _names(names: list[str], limit: int = 3) -> str:
    shown = ", ".join(repr(name) for name in names[:limit])
    return shown + (f", … {len(names) - limit} more" if len(names) > limit else "")


def model_repr(obj) -> str:
    """`<CifFile CIF 1.1, 2 blocks: 'a', 'b'>`, `<CifBlock 'a': 3 items, 1 loop, 0 save
    frames>`, `<CifSaveFrame 'f': 2 items, 0 loops>`."""
    if _kind(obj) == "CifFile":
        blocks = obj.blocks
        head = f"{_version(obj)}, {plural(len(blocks), 'block')}"
        return f"<CifFile {head}{': ' + _names(blocks) if blocks else ''}>"
    return f"<{_kind(obj)} {_names([obj.name])}: {_frame_counts(obj)}>"


def _items_table(frame, plain: list[str]) -> str:
    limit = options.display_rows
    rows = []
    for tag in plain[:limit]:
        values = frame._tags.get(tag, [])
        value = values[0] if len(values) == 1 else values
        rows.append([f"<td>{text(tag)}</td>", cell(value)])
    return grid(["item", "value"], rows) + more_line(len(plain) - limit, "more item")


def _loop_table(frame, loop: list[str]) -> str:
    limit = options.display_rows
    columns = [frame._tags.get(tag, []) for tag in loop]
    count = max(map(len, columns), default=0)
    shown = loop[:MAX_COLUMNS]
    rows = [
        [cell(column[r] if r < len(column) else None) for column in columns[: len(shown)]]
        for r in range(min(limit, count))
    ]
    head = f'<div class="tr-head">loop: {text(plural(len(loop), "tag"))}, '
    head += f"{text(plural(count, 'row', grouped=True))}</div>"
    return (
        head
        + grid([text(tag) for tag in shown], rows)
        + more_line(count - limit, "more row")
        + more_line(len(loop) - len(shown), "more column")
    )


def _frame_body(frame) -> str:
    tags = frame._tag_order
    loops = frame._loops
    looped = {tag for loop in loops for tag in loop}
    plain = [tag for tag in tags if tag not in looped]
    parts = [_items_table(frame, plain)] if plain else []
    cap = options.display_categories
    parts += [_loop_table(frame, loop) for loop in loops[:cap]]
    parts.append(more_line(len(loops) - cap, "more loop"))
    if _kind(frame) == "CifBlock":
        frames = frame._save_frame_list
        for saved in frames[:cap]:
            parts.append(_frame_section(saved))
        parts.append(more_line(len(frames) - cap, "more save frame"))
    return "".join(parts)


def _frame_section(frame) -> str:
    prefix = "data_" if _kind(frame) == "CifBlock" else "save_"
    head = f"{text(prefix + frame.name)}: {text(_frame_counts(frame))}"
    return f'<section><div class="tr-head">{head}</div>{_frame_body(frame)}</section>'


def model_html(obj) -> str:
    """The notebook display of a CifFile, CifBlock or CifSaveFrame."""
    if _kind(obj) != "CifFile":
        return fragment(_frame_section(obj))
    blocks = obj._block_list
    cap = options.display_categories
    head = f"CifFile: {_version(obj)}, {plural(len(blocks), 'block', grouped=True)}"
    body = "".join(_frame_section(block) for block in blocks[:cap])
    return fragment(
        f'<div class="tr-head">{text(head)}</div>{body}'
        + more_line(len(blocks) - cap, "more block")
    )


# --- category tables -----------------------------------------------------------------------


def _column_type(field) -> str:
    return type_mark(field) or str(field.type)


def _tables_head(tables: dict) -> str:
    """`3 categories, 1,204 rows`."""
    rows = sum(t.num_rows for t in tables.values())
    categories = f"{len(tables):,} {'category' if len(tables) == 1 else 'categories'}"
    return f"{categories}, {plural(rows, 'row', grouped=True)}"


def tables_repr(tables: dict) -> str:
    """`<CategoryTables: 3 categories, 1,204 rows: atom_site (1,200×12), cell (1×6), …>`."""
    names = list(tables)
    sizes = ", ".join(
        f"{name} ({tables[name].num_rows:,}×{max(tables[name].num_columns - 2, 0)})"
        for name in names[:5]
    )
    more = f", … {len(names) - 5} more" if len(names) > 5 else ""
    return f"<CategoryTables: {_tables_head(tables)}{': ' + sizes + more if names else ''}>"


def table_section(name: str, table) -> str:
    """One category: its row and column counts, its columns with their types, its first rows."""
    limit = options.display_rows
    fields = list(table.schema)[:MAX_COLUMNS]
    head = table.slice(0, limit).select([f.name for f in fields])
    # Only the rows shown become Python objects.
    columns = [[cell_value(v) for v in column.to_pylist()] for column in head.columns]
    rows = [[cell(column[r]) for column in columns] for r in range(head.num_rows)]
    titles = [f"{text(f.name)}<br><small>{text(_column_type(f))}</small>" for f in fields]
    size = f"{plural(table.num_rows, 'row', grouped=True)}, "
    size += plural(max(table.num_columns - 2, 0), "column")
    return (
        f'<section><div class="tr-head">{text(name)}: {text(size)}</div>'
        + grid(titles, rows)
        + more_line(table.num_rows - limit, "more row")
        + more_line(table.num_columns - len(fields), "more column")
        + "</section>"
    )


def tables_html(tables: dict) -> str:
    """The notebook display of a parse_tables result."""
    names = list(tables)
    cap = options.display_categories
    title = f"CategoryTables: {_tables_head(tables)}"
    body = "".join(table_section(name, tables[name]) for name in names[:cap])
    return fragment(
        f'<div class="tr-head">{text(title)}</div>{body}'
        + more_line(len(names) - cap, "more category")
    )


# --- diagnostics and findings --------------------------------------------------------------

# The keys shown, in this order: a conformance finding's, a validation finding's place, a
# diagnostic's own; any other key follows them.
_FINDING_KEYS = (
    "line", "column", "rule", "error_type", "severity", "message", "block", "frame", "tag",
    "row", "value", "context", "recovery_action",
)  # fmt: skip


def kind_of(finding: dict) -> str:
    """What a record is counted by: its rule, or a diagnostic's kind."""
    return str(finding.get("rule") or finding.get("error_type") or "?")


def severity_of(finding: dict) -> str:
    """A finding's severity; a diagnostic (which has none) is an error."""
    return str(finding.get("severity") or "error")


def by_position(findings: list) -> list[dict]:
    """Records in text order; those without a position (line 0) last."""
    def place(f):
        line = f.get("line") or 0
        return (line == 0, line, f.get("column") or 0)

    return sorted((f for f in findings if isinstance(f, dict)), key=place)


def findings_summary(findings: list) -> str:
    """Counts per severity and per rule (or kind), as a small table."""
    by_kind = Counter((kind_of(f), severity_of(f)) for f in findings if isinstance(f, dict))
    severities = Counter(severity_of(f) for f in findings if isinstance(f, dict))
    head = ", ".join(f"{n:,} {severity}" for severity, n in sorted(severities.items()))
    cap = options.display_categories
    ranked = sorted(by_kind.items(), key=lambda item: (-item[1], item[0]))
    rows = [
        [f"<td>{text(kind)}</td>", f'<td class="tr-{text(sev)}">{text(sev)}</td>', f"<td>{n:,}</td>"]
        for (kind, sev), n in ranked[:cap]
    ]
    title = plural(len(findings), "record", grouped=True)
    return (
        f'<div class="tr-head">{text(title)}{": " + text(head) if head else ""}</div>'
        + (grid(["rule", "severity", "count"], rows) if rows else "")
        + more_line(len(ranked) - cap, "more rule")
    )


def findings_rows(findings: list[dict]) -> tuple[list[str], list[list[str]]]:
    """Column titles and the rows of `findings` (already cut to what is shown)."""
    present = {key for f in findings for key in f}
    keys = [k for k in _FINDING_KEYS if k in present]
    keys += sorted(k for k in present if k not in _FINDING_KEYS and isinstance(k, str))
    rows = []
    for f in findings:
        row = []
        for key in keys:
            value = f.get(key)
            if key == "severity" or (key == "error_type" and "severity" not in f):
                row.append(f'<td class="tr-{text(severity_of(f))}">{text(value or "")}</td>')
            else:
                row.append(cell(value) if value not in (None, "") else "<td></td>")
        rows.append(row)
    return [text(key) for key in keys], rows


def findings_html(findings: list) -> str:
    """The notebook display of diagnostics or findings: counts per rule, then the first
    records in a table."""
    limit = options.display_rows
    # In the list's order, which is text order as the core gives them: sorting a list of
    # millions would cost more than the rest of the display.
    shown = [f for f in findings[:limit] if isinstance(f, dict)]
    titles, rows = findings_rows(shown)
    sources = ", ".join(
        f"{title} {version}" if version else str(title)
        for title, version in getattr(findings, "dictionaries", ())
    )
    return fragment(
        (f'<div class="tr-head">validated against {text(sources)}</div>' if sources else "")
        + findings_summary(findings)
        + (grid(titles, rows) if rows else "")
        + more_line(len(findings) - limit, "more record")
    )


# --- `tessrin show --html` -----------------------------------------------------------------


def show_page(path: str, strict: bool, rows: int, blocks_view: bool = False) -> str:
    """The page `show --html` writes: the file's category tables (its blocks with
    `blocks_view`) and diagnostics, drawn as the notebook shows them, `rows` rows of each.
    The text is read as `check` reads it (bad bytes as U+FFFD). Raises Unreadable."""
    import tessrin_core

    text_of_file = read_bytes(path).decode("utf-8", "replace")
    mode = mode_of(strict)
    kept = options.display_rows
    options.display_rows = rows
    try:
        if blocks_view:
            cif, errors = tessrin_core.parse_cif(text_of_file, mode)
            view = model_html(cif)
        else:
            tables, errors = tessrin_core.parse_tables(text_of_file, mode)
            view = tables_html(tables)
        problems = findings_html(errors) if errors else ""
    finally:
        options.display_rows = kept
    title = f'<h1 class="tessrin">{text(path)}</h1>'
    return page(path, title + view + problems)
