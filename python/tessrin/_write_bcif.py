"""Category tables (`parse_tables`, `parse_bcif`) written as BinaryCIF.

The encoding is native (`_dumps_bcif`, src/bcif): each table's Arrow data is read in place.
Here only the tables' metadata is read: which nulls stood for `.` and which for `?`
(`tessrin.nulls`, as `parse_bcif` records them) and the block order (`tessrin.block_order`).
"""

from __future__ import annotations

import json
import os

from tessrin_core import _dumps_bcif

from tessrin._write import _write_atomically
from tessrin._write_tables import _given_block_order, is_table_dict

NULLS_KEY = b"tessrin.nulls"


def _nulls(table) -> dict | None:
    """Column -> {".": ranges, "?": ranges} from the table's metadata, or None without it."""
    given = (table.schema.metadata or {}).get(NULLS_KEY)
    if given is None:
        return None
    try:
        nulls = json.loads(given)
    except ValueError:
        raise ValueError(f"the {NULLS_KEY.decode()} metadata is not JSON") from None
    if not isinstance(nulls, dict):
        raise TypeError(f"the {NULLS_KEY.decode()} metadata must be a JSON object")
    return nulls


def dumps_bcif(tables: dict) -> bytes:
    """The BinaryCIF 0.3 file of `tables`, the dict of category tables `parse_tables` returns.

    One data block per distinct `block` value, holding each table's rows of that block as one
    category (`_` and the table's name); every column is encoded by the smallest of the
    candidate encodings. Nulls become the mask's `.` or `?`; a `.` or `?` text too.
    """
    if not is_table_dict(tables):
        raise TypeError("dumps_bcif() takes the dict of category tables parse_tables returns")
    entries = [(name, table, _nulls(table)) for name, table in tables.items() if table.num_rows]
    return _dumps_bcif(entries, _given_block_order(tables))


def dump_bcif(tables: dict, file) -> None:
    """Writes `dumps_bcif(tables)` to a path (through a temporary file renamed over it only
    once complete) or to a binary file object."""
    data = dumps_bcif(tables)
    if hasattr(file, "write"):
        file.write(data)
    else:
        _write_atomically(os.fspath(file), data)
