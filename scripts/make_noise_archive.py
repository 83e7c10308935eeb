"""Writes the dither archive rdn17046.npz beside the identification module.

The sequence comes from NumPy's legacy generator, whose stream NumPy keeps stable across
versions, so every machine identifies with the same dither. Run once; the archive is committed.
"""

from pathlib import Path

import numpy as np

TARGET = Path(__file__).resolve().parent.parent / "python" / "Qandrix" / "rdn17046.npz"

if __name__ == "__main__":
    noise = np.random.RandomState(17046).standard_normal(17046)
    np.savez(TARGET, rdn17046=noise)
    print(f"wrote {TARGET}")
