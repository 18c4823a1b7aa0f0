"""Home module of the object-model classes (they are implemented natively)."""

from collections.abc import Mapping

from tessrin_core import CifBlock, CifFile, CifSaveFrame

# Read-only mappings over their names: isinstance(cif, Mapping) holds, as for a dict.
for _cls in (CifSaveFrame, CifBlock, CifFile):
    Mapping.register(_cls)

__all__ = ["CifBlock", "CifFile", "CifSaveFrame"]
