"""Demonstration of the transfer-function discretisation: 2.7 / (25 s + 1) with a dead time of 2,
sampled every 1.0 time units by zero-order hold.

Usage: python -m Qandrix.demos.tamsquill
"""

from Qandrix.tools.tamsquill import c2d


def main():
    Gd_num, Gd_den = c2d([2.7], [25, 1], 2, 1.0)
    print("离散系统分子系数:", Gd_num)
    print("离散系统分母系数:", Gd_den)


if __name__ == "__main__":
    main()
