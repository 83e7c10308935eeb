"""Usable intervals of three example CVs, first from the list form of their slices and then from the
matrix form.

Usage: python -m Qandrix.demos.ostravel
"""

from Qandrix.nethergil import convert_to_matlab_format
from Qandrix.tools.ostravel import ostravel

N = 1000
CVSLICE = [[[100, 200], [700, 800]], [[150, 200]], [[-1, -1]]]


def main():
    for slices in (CVSLICE, convert_to_matlab_format(CVSLICE)):
        for k in range(len(CVSLICE)):
            SlIndk, _ = ostravel(slices, k, N)
            print(f"CV{k + 1} SlIndk:\n{SlIndk}")


if __name__ == "__main__":
    main()
