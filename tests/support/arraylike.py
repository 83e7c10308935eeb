"""The array-likes a host may pass where a NumPy array is expected: NumPy converts each of them into
the same array."""

import numpy as np
import pytest

KINDS = ["__array__ only", "memoryview", "DataFrame"]


class ArrayOnly:
    """An object NumPy reads through __array__ alone: no shape, no len(), no indexing."""

    def __init__(self, values):
        self._values = values

    def __array__(self, dtype=None, copy=None):
        return np.asarray(self._values, dtype=dtype)


def array_like(kind, values):
    """`values` (a two-dimensional float64 array) as an array-like of `kind`; a DataFrame only where pandas
    is installed (the test is skipped otherwise)."""
    if kind == "__array__ only":
        return ArrayOnly(values)
    if kind == "memoryview":
        return memoryview(np.ascontiguousarray(values))
    return pytest.importorskip("pandas").DataFrame(values)
