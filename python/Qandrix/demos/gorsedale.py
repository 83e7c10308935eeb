"""Demonstration of the reference one-order ARX estimator: an order-10 model of the example plant
test in data/gorsedale_demo.csv (columns MV1, MV2, MV3, CV; comma-separated, no header), kept as
the names Ap and Bp. Nothing is printed.

Usage: python -m Qandrix.demos.gorsedale
"""

from pathlib import Path

import numpy as np

from Qandrix.tools.gorsedale import gorsedale

DATA = Path(__file__).with_name("data") / "gorsedale_demo.csv"

if __name__ == "__main__":
    with open(DATA, "r") as file:
        data = np.loadtxt(file, dtype=float, delimiter=",", skiprows=0)
    U = data[:, 0:3]
    Y = data[:, 3].reshape(-1, 1)
    SlInd = [[1, 1000]]
    n = 10
    Delay = [4, 4, 4]
    Ap, Bp = gorsedale(U, Y, SlInd, n, Delay)
