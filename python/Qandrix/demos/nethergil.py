"""Demonstration of the MAT-file writer: "matlab_matrix4.mat" in MAT format version 4.

Usage: python -m Qandrix.demos.nethergil. The file is written into the working directory, with the
variable "a" holding the integers 0 to 19 and "label" the text "experiment".
"""

from Qandrix.nethergil import np, savemat


def main():
    savemat("matlab_matrix4.mat", {"a": np.arange(20), "label": "experiment"}, format="4")


if __name__ == "__main__":
    main()
