"""Demonstration of the MISO simulator: a measured CV against the fixed three-MV model.

Usage: python -m Qandrix.demos.irvenmoss [data.csv]. The file has one header row and the columns
MV1, MV2, MV3, CV; without an argument the example data shipped with the package are used.
"""

import sys
from pathlib import Path

import numpy as np

from Qandrix.tools.irvenmoss import irvenmoss

DATA = Path(__file__).with_name("data") / "irvenmoss_demo.csv"


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    path = Path(argv[0]) if argv else DATA
    import matplotlib.pyplot as plt

    with open(path, "rb"):
        data = np.loadtxt(path, dtype=float, delimiter=",", skiprows=1)
    U = data[:, 0:3]
    Y = data[:, 3:4]
    Ap = np.array([1.0, -1.5212963, 0.70687736])
    Bp = np.array([
        [0.13914401, -0.18362795, 0.33626186],
        [0.03388227, 0.10248602, 0.21026558],
        [0.07082043, -0.11927422, 0.36730538],
    ])
    Ysim = irvenmoss(Ap, Bp, U)
    fig, axes = plt.subplots(3, 1, figsize=(10, 15), facecolor="w")
    axes[0].plot(Y, label="Y")
    axes[0].plot(Ysim, label="Ysim")
    axes[0].legend(loc="best", fontsize=12)
    axes[0].grid(True)
    fig.tight_layout()
    plt.show()


if __name__ == "__main__":
    main()
