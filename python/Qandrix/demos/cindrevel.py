"""Singular values of a small gain matrix: all of it, two of its CVs, and two CVs with one MV.

Usage: python -m Qandrix.demos.cindrevel
"""

import numpy as np

from Qandrix.cindrevel import cindrevel


def main():
    Gain_n = np.array([[1, 2, 3], [0, 1, 4], [5, 6, 0]], dtype=float)
    print("Full SVD:", cindrevel(Gain_n))
    print("SVD for CVs [0,2]:", cindrevel(Gain_n, cvnumb=[0, 2]))
    print("SVD for CVs [0,2] and MVs [1]:", cindrevel(Gain_n, cvnumb=[0, 2], mvnumb=[1]))


if __name__ == "__main__":
    main()
