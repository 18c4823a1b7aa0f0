"""The list and dict the results come in: plain `list` and `dict` subclasses (every use of a
list or dict works on them) that show themselves in a notebook, drawn by `tessrin.display`.

The core creates them (its module state holds these classes), so this module imports nothing
of the package at import time."""

from __future__ import annotations


class Findings(list):
    """Diagnostics, conformance findings or validation findings: a list of dicts, shown in a
    notebook as a table of the first records with counts per rule (or kind) above it; its
    repr is a list's. `dictionaries` names the (title, version) of each dictionary validation
    findings come from, shown above them."""

    __slots__ = ("dictionaries",)

    def __init__(self, records=(), dictionaries=()):
        super().__init__(records)
        self.dictionaries = tuple(dictionaries)

    def _repr_html_(self) -> str:
        from tessrin.display import findings_html

        return findings_html(self)


class CategoryTables(dict):
    """The tables of `parse_tables`: category name to `pyarrow.Table`, in order of first
    appearance; shown as one section per category with its size, column types and first
    rows."""

    __slots__ = ()

    def __repr__(self) -> str:
        from tessrin.display import tables_repr

        return tables_repr(self)

    def _repr_html_(self) -> str:
        from tessrin.display import tables_html

        return tables_html(self)
