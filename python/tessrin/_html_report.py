"""`tessrin check --html REPORT.html`: the results of a run as one self-contained page (inline
style and script, nothing fetched), for a browser, a deposition or a CI artifact.

The page holds a summary per file and per rule, then each file's text as `check` reads it
(bad bytes as U+FFFD) with line numbers, every record (diagnostic, conformance finding,
validation finding) marked at its line and column and listed by position; a click on a record
scrolls to its place. Filters by severity and rule hide the other records and their marks.
Of a file over 5 MB only the lines around each record are shown.

A result is a `check_file` dict; besides "errors" and "conformance" it may carry
"validation" (findings of a dictionary: "rule", "severity", "message", "block", "frame",
"tag", "row", "value", "line", "column") and "dictionaries" (the (title, version) of each
dictionary the file was validated against), which the page shows with the file.
"""

from __future__ import annotations

import html
from collections import Counter

from tessrin._report import version_label
from tessrin._run import Unreadable, read_bytes
from tessrin.display import by_position, kind_of, severity_of, text

BIG_FILE = 5 * 1024 * 1024
CONTEXT_LINES = 3
# A line longer than this shows only the stretches around its marks.
LONG_LINE = 10_000
LINE_WINDOW = 200
# Where each kind of record of a result is kept.
RECORD_KEYS = ("errors", "conformance", "validation")
_PLACE_KEYS = ("block", "frame", "tag", "row", "value")
_SEVERITY_ORDER = {"error": 0, "warning": 1}

CSS = """
html{scroll-padding-top:100px}
body{font:14px/1.45 system-ui,sans-serif;margin:0;color:#1b1f24;background:#fff}
header{position:sticky;top:0;background:#f6f8fa;border-bottom:1px solid #d0d7de;padding:6px 16px;
 z-index:2}
header h1{font-size:17px;margin:0 0 4px}
main{padding:8px 16px}
table{border-collapse:collapse;margin:4px 0 12px}
th,td{border:1px solid #d0d7de;padding:2px 8px;text-align:left;vertical-align:top}
th{background:#f3f4f6}
.sev-error{color:#cf222e}.sev-warning{color:#9a6700}
.filters label{margin-right:10px;white-space:nowrap}
.filters button{font-size:12px;margin-left:2px}
ol.records{font-family:ui-monospace,monospace;font-size:13px;padding-left:28px}
ol.records li{margin:1px 0}
.where{color:#57606a}
.src{font-family:ui-monospace,monospace;font-size:13px;border:1px solid #d0d7de;
 overflow-x:auto;margin-bottom:24px}
.ln{white-space:pre;display:flex}
.ln .no{display:inline-block;min-width:5em;padding-right:8px;text-align:right;color:#8c959f;
 background:#f6f8fa;user-select:none;flex:none}
.ln.has{background:#fff8c5}
.ln.flash,.finding.flash{outline:2px solid #0969da}
mark.at{background:#ffcecb;border-bottom:2px solid #cf222e;color:inherit}
mark.at.sev-warning{background:#fff1c2;border-bottom-color:#9a6700}
.gap{color:#57606a;font-style:italic;padding:2px 8px;background:#f6f8fa}
.filtered{display:none!important}
mark.at.filtered{display:inline!important;background:none;border:none}
.tr-ctl{color:#cf222e;font-size:85%;border:1px solid #cf222e;border-radius:2px;padding:0 1px}
"""

SCRIPT = """
(function () {
  var boxes = Array.prototype.slice.call(document.querySelectorAll('input[data-filter]'));
  function apply() {
    var off = {};
    boxes.forEach(function (b) { if (!b.checked) off[b.dataset.filter + ':' + b.value] = 1; });
    var shown = 0;
    document.querySelectorAll('.finding, mark.at').forEach(function (el) {
      var hide = off['rule:' + el.dataset.rule] || off['severity:' + el.dataset.severity];
      el.classList.toggle('filtered', !!hide);
      if (!hide && el.classList.contains('finding')) shown++;
    });
    document.getElementById('shown').textContent = shown;
  }
  boxes.forEach(function (b) { b.addEventListener('change', apply); });
  document.addEventListener('click', function (event) {
    var only = event.target.closest('button[data-only]');
    if (only) {
      boxes.forEach(function (b) {
        if (b.dataset.filter === 'rule') b.checked = b.value === only.dataset.only;
      });
      apply();
      return;
    }
    if (event.target.closest('button[data-all]')) {
      boxes.forEach(function (b) { b.checked = true; });
      apply();
      return;
    }
    var link = event.target.closest('a.goto');
    if (!link) return;
    var target = document.getElementById(link.getAttribute('href').slice(1));
    if (!target) return;
    event.preventDefault();
    target.scrollIntoView({block: 'center'});
    target.classList.add('flash');
    setTimeout(function () { target.classList.remove('flash'); }, 1500);
    history.replaceState(null, '', link.getAttribute('href'));
  });
  apply();
})();
"""


def _attr(value) -> str:
    return html.escape(str(value), quote=True)


def records_of(result: dict) -> list[dict]:
    """Every record of a file's result (diagnostics, conformance and validation findings), by
    position; those without one last."""
    records = [r for key in RECORD_KEYS for r in (result.get(key) or ())]
    return by_position(records)


def _line_of(record: dict) -> int:
    line = record.get("line")
    return line if isinstance(line, int) and line > 0 else 0


def _column_of(record: dict) -> int:
    column = record.get("column")
    return column if isinstance(column, int) and column > 0 else 0


def _data(record: dict) -> str:
    return f'data-rule="{_attr(kind_of(record))}" data-severity="{_attr(severity_of(record))}"'


def _place(record: dict) -> str:
    """Where a validation finding is, in the data: `block x, tag _y, row 3, value '1.2.3'`."""
    parts = []
    for key in _PLACE_KEYS:
        value = record.get(key)
        if value not in (None, ""):
            parts.append(f"{key} '{value}'" if key == "value" else f"{key} {value}")
    action = record.get("recovery_action")
    if action:
        parts.append(f"[{action}]")
    return ", ".join(parts)


def _record_item(n: int, file_id: str, record: dict) -> str:
    line, column = _line_of(record), _column_of(record)
    severity = severity_of(record)
    where = f"{line}:{column}" if line else "—"
    anchor = f"{file_id}-L{line}" if line else file_id
    place = _place(record)
    return (
        f'<li class="finding" id="{file_id}-r{n}" {_data(record)}>'
        f'<a class="goto" href="#{anchor}">{where}</a> '
        f'<span class="sev-{_attr(severity)}">{text(severity)}[{text(kind_of(record))}]</span> '
        f"{text(record.get('message', ''))}"
        + (f' <span class="where">{text(place)}</span>' if place else "")
        + "</li>"
    )


def _windows(length: int, columns: list[int]) -> list[tuple[int, int]]:
    """The stretches of a long line that are shown: around each mark, merged."""
    if not columns:
        return [(0, min(length, LONG_LINE))]
    spans: list[list[int]] = []
    for column in sorted(columns):
        start, end = max(0, column - 1 - LINE_WINDOW), min(length, column + LINE_WINDOW)
        if spans and start <= spans[-1][1]:
            spans[-1][1] = max(spans[-1][1], end)
        else:
            spans.append([start, end])
    return [(a, b) for a, b in spans]


def _line_html(line: str, marks: dict[int, list[dict]]) -> str:
    """One line's text with a mark on the character at each record's column (a blank one past
    the end for a record at or past the end of the line)."""
    at_column: dict[int, list[dict]] = {}
    for column, records in marks.items():
        at_column.setdefault(min(column, len(line) + 1), []).extend(records)
    columns = sorted(at_column)
    long = len(line) > LONG_LINE
    windows = _windows(len(line), columns) if long else [(0, len(line))]
    pieces = []
    for start, end in windows:
        if start > 0:
            pieces.append('<span class="gap">…</span>')
        at = start
        for column in columns:
            index = column - 1
            if not (start <= index < end or (index == len(line) and end == len(line))):
                continue
            pieces.append(text(line[at:index]))
            records = at_column[column]
            title = "; ".join(f"{kind_of(r)}: {r.get('message', '')}" for r in records)
            pieces.append(
                f'<mark class="at sev-{_attr(severity_of(records[0]))}" {_data(records[0])} '
                f'title="{_attr(title)}">{text(line[index : index + 1] or " ")}</mark>'
            )
            at = index + 1
        pieces.append(text(line[at:end]))
    if windows[-1][1] < len(line):
        pieces.append('<span class="gap">…</span>')
    return "".join(pieces)


def _source_html(file_id: str, source: str, records: list[dict]) -> str:
    """The text with line numbers and marks; of a big file, the lines around each record."""
    lines = source.replace("\r\n", "\n").replace("\r", "\n").split("\n")
    if lines and lines[-1] == "" and len(lines) > 1:
        lines.pop()
    marks: dict[int, dict[int, list[dict]]] = {}
    for record in records:
        line = _line_of(record)
        if line:
            marks.setdefault(line, {}).setdefault(_column_of(record) or 1, []).append(record)
    if len(source.encode("utf-8", "surrogatepass")) > BIG_FILE:
        shown = sorted(
            {n for line in marks for n in range(line - CONTEXT_LINES, line + CONTEXT_LINES + 1)
             if 1 <= n <= len(lines)}
        )
    else:
        shown = range(1, len(lines) + 1)
    out = []
    previous = 0
    for n in shown:
        if n > previous + 1:
            out.append(
                f'<div class="gap">… lines {previous + 1:,}–{n - 1:,} not shown '
                "(the file is over 5 MB: only the lines around each record are)</div>"
            )
        here = marks.get(n, {})
        body = _line_html(lines[n - 1], here)
        out.append(
            f'<div class="ln{" has" if here else ""}" id="{file_id}-L{n}">'
            f'<span class="no">{n}</span><span>{body}</span></div>'
        )
        previous = n
    if previous < len(lines) and shown:
        out.append(f'<div class="gap">… lines {previous + 1:,}–{len(lines):,} not shown</div>')
    return f'<div class="src">{"".join(out)}</div>'


def _read_text(path: str) -> tuple[str | None, str | None]:
    """The file's text as `check` reads it (bad bytes as U+FFFD), or the reason it cannot be."""
    try:
        data = read_bytes(path)
    except Unreadable as error:
        return None, str(error)
    return data.decode("utf-8", "replace"), None


def _dictionaries(result: dict) -> str:
    entries = result.get("dictionaries") or ()
    return ", ".join(
        f"{title} {version}" if version else str(title) for title, version in entries
    )


def _counts(records: list[dict]) -> Counter:
    return Counter(severity_of(r) for r in records)


def _severities(counter: Counter) -> list[str]:
    return sorted(counter, key=lambda s: (_SEVERITY_ORDER.get(s, 2), s))


def _file_section(file_id: str, result: dict, records: list[dict]) -> str:
    path = result["path"]
    head = [f'<h2 id="{file_id}">{text(path)}</h2>']
    facts = [version_label(result.get("version"))]
    dictionaries = _dictionaries(result)
    if dictionaries:
        facts.append(f"validated against {dictionaries}")
    facts.append(f"{len(records):,} record{'s' if len(records) != 1 else ''}")
    head.append(f"<p>{text('; '.join(facts))}</p>")
    if result.get("unreadable") is not None:
        head.append(f'<p class="sev-error">cannot read: {text(result["unreadable"])}</p>')
        return "<section>" + "".join(head) + "</section>"
    if not records:
        # Nothing to mark: a run over an archive would otherwise carry every clean file.
        return "<section>" + "".join(head) + "</section>"
    items = "".join(_record_item(n, file_id, r) for n, r in enumerate(records))
    head.append(f'<ol class="records">{items}</ol>')
    source, problem = _read_text(path)
    if source is None:
        head.append(f'<p class="sev-error">cannot show the text: {text(problem)}</p>')
    else:
        head.append(_source_html(file_id, source, records))
    return "<section>" + "".join(head) + "</section>"


def _file_summary(results: list[dict], records: list[list[dict]], severities: list[str]) -> str:
    titles = ["file", "version", "dictionaries", *severities, "records"]
    rows = []
    for n, (result, found) in enumerate(zip(results, records)):
        counts = _counts(found)
        cells = [
            f'<a href="#f{n}">{text(result["path"])}</a>',
            text(version_label(result.get("version")))
            if result.get("unreadable") is None else '<span class="sev-error">unreadable</span>',
            text(_dictionaries(result)),
            *(f"{counts[s]:,}" for s in severities),
            f"{len(found):,}",
        ]
        rows.append("".join(f"<td>{c}</td>" for c in cells))
    head = "".join(f"<th>{text(t)}</th>" for t in titles)
    body = "".join(f"<tr>{row}</tr>" for row in rows)
    return f'<table id="files"><thead><tr>{head}</tr></thead><tbody>{body}</tbody></table>'


def _rule_summary(records: list[list[dict]]) -> str:
    by_rule: Counter = Counter()
    files: Counter = Counter()
    for found in records:
        by_rule.update((kind_of(r), severity_of(r)) for r in found)
        files.update({(kind_of(r), severity_of(r)) for r in found})
    rows = []
    for (rule, severity), count in sorted(by_rule.items(), key=lambda i: (-i[1], i[0])):
        rows.append(
            f'<tr><td><label><input type="checkbox" checked data-filter="rule" '
            f'value="{_attr(rule)}"> {text(rule)}</label> '
            f'<button type="button" data-only="{_attr(rule)}">only</button></td>'
            f'<td class="sev-{_attr(severity)}">{text(severity)}</td>'
            f"<td>{count:,}</td><td>{files[(rule, severity)]:,}</td></tr>"
        )
    return (
        '<table id="rules"><thead><tr><th>rule</th><th>severity</th><th>records</th>'
        f"<th>files</th></tr></thead><tbody>{''.join(rows)}</tbody></table>"
    )


def report_html(results: list[dict], title: str = "tessrin check") -> str:
    """The page for the results of one `check` run, in the order given."""
    records = [records_of(result) for result in results]
    total = sum(map(len, records))
    severities = _severities(sum((_counts(found) for found in records), Counter()))
    for required in ("error", "warning"):
        if required not in severities:
            severities.append(required)
    severities = _severities(Counter(severities))
    boxes = "".join(
        f'<label class="sev-{_attr(s)}"><input type="checkbox" checked data-filter="severity" '
        f'value="{_attr(s)}"> {text(s)}</label>'
        for s in severities
    )
    header = (
        f"<header><h1>{text(title)}</h1>"
        f'<div class="filters">{len(results):,} file{"s" if len(results) != 1 else ""}, '
        f'<span id="shown">{total}</span> of <span id="total">{total}</span> records shown '
        f"&nbsp; {boxes} "
        '<button type="button" data-all="1">show all</button></div></header>'
    )
    sections = "".join(
        _file_section(f"f{n}", result, found) for n, (result, found) in enumerate(zip(results, records))
    )
    body = (
        header
        + "<main><h2>Files</h2>"
        + _file_summary(results, records, severities)
        + "<h2>Rules</h2>"
        + _rule_summary(records)
        + sections
        + "</main>"
    )
    return (
        '<!DOCTYPE html>\n<html lang="en"><head><meta charset="utf-8">'
        '<meta name="viewport" content="width=device-width">'
        f"<title>{text(title)}</title><style>{CSS}</style></head>"
        f'<body data-records="{total}">{body}<script>{SCRIPT}</script></body></html>\n'
    )


def write_report(path: str, results: list[dict]) -> None:
    """Writes the page to `path` (UTF-8)."""
    with open(path, "w", encoding="utf-8", errors="surrogatepass") as stream:
        stream.write(report_html(results))
