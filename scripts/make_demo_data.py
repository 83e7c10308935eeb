"""Writes the example data of the simulator demonstration (three MVs and one CV, CSV with header)."""

from pathlib import Path

import numpy as np
from scipy.signal import lfilter

TARGET = Path(__file__).resolve().parent.parent / "python" / "Qandrix" / "demos" / "data" / "irvenmoss_demo.csv"

if __name__ == "__main__":
    rng = np.random.default_rng(3)
    n = 2000
    U = np.repeat(rng.choice([-1.0, 1.0], size=(n // 40, 3)), 40, axis=0)
    Ap = [1.0, -1.5212963, 0.70687736]
    Bp = [[0.13914401, -0.18362795, 0.33626186], [0.03388227, 0.10248602, 0.21026558],
          [0.07082043, -0.11927422, 0.36730538]]
    Y = sum(lfilter(Bp[j], Ap, U[:, j]) for j in range(3)) + 0.05 * rng.standard_normal(n)
    np.savetxt(TARGET, np.column_stack([U, Y]), delimiter=",", header="MV1,MV2,MV3,CV", comments="", fmt="%.8g")
    print(f"wrote {TARGET}")
