"""Output-error fit of one input and one output with a known dead time, on recorded data.

Usage: python -m Qandrix.demos.mabrecht. The data file has no header; column 0 is the input and
column 3 the output.
"""

from pathlib import Path

import numpy as np

from Qandrix.tools.mabrecht import mabrecht

DATA = Path(__file__).with_name("data") / "mabrecht_demo.csv"


def main():
    with open(DATA, "rb"):
        data = np.loadtxt(DATA, dtype=float, delimiter=",", skiprows=0)
    U = data[:, 0].reshape(-1)
    Y = data[:, 3].reshape(-1)
    Ap, Bp = mabrecht(U, Y, [7, 7], 5, 10)
    print("Ap = " + str(Ap))
    print("Bp = " + str(Bp))


if __name__ == "__main__":
    main()
