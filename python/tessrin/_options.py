"""`tessrin.options`: settings of how results are shown."""

from __future__ import annotations


def _count(name: str, value) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"options.{name} must be an int, not {type(value).__name__}")
    if value < 1:
        raise ValueError(f"options.{name} must be at least 1, not {value}")
    return value


class Options:
    """What a notebook display shows at most: `display_rows` rows of each table or list (default
    10) and `display_categories` categories, blocks, save frames or loops of each kind (default
    20); what is left out is counted in a "… N more" line."""

    __slots__ = ("_display_categories", "_display_rows")

    def __init__(self) -> None:
        self._display_rows = 10
        self._display_categories = 20

    @property
    def display_rows(self) -> int:
        return self._display_rows

    @display_rows.setter
    def display_rows(self, value: int) -> None:
        self._display_rows = _count("display_rows", value)

    @property
    def display_categories(self) -> int:
        return self._display_categories

    @display_categories.setter
    def display_categories(self, value: int) -> None:
        self._display_categories = _count("display_categories", value)

    def __repr__(self) -> str:
        return (
            f"Options(display_rows={self._display_rows}, "
            f"display_categories={self._display_categories})"
        )


options = Options()
