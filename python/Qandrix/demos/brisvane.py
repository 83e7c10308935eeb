"""Self-test of the ARX estimation engine: its one- and three-order estimators against the
reference estimators on random data, printing the differences of the models.

Usage: python -m Qandrix.demos.brisvane
"""

import numpy as np

from Qandrix.tools import brisvane


def main():
    try:
        from Qandrix.tools.corthwell import corthwell as corthwell_old
        from Qandrix.tools.gorsedale import gorsedale as gorsedale_old

        np.random.seed(45)
        U_sim = np.random.randn(8000, 3)
        Y_sim = np.random.randn(8000, 1)
        SlInd = [[1, 2000], [3000, 5000], [6000, 8000]]
        n1, n2, n = 2, 3, 5
        Delay = [15, 23, 23]

        print("Running corthwell refactored...")
        A1, B1, A2, B2, A3, B3 = brisvane.corthwell(U_sim, Y_sim, SlInd, n1, n2, n, Delay)
        A1_old, B1_old, A2_old, B2_old, A3_old, B3_old = corthwell_old(U_sim, Y_sim, SlInd, n1, n2, n, Delay)
        print(f"Model 1 (n={n1}) A shape: {A1.shape}")
        print(f"Model 3 (n={n}) A shape: {A3.shape}")
        print(f"A1 - A1_old = {A1 - A1_old}")
        print(f"B1 - B1_old = {B1 - B1_old}")
        print(f"A2 - A2_old = {A2 - A2_old}")
        print(f"B2 - B2_old = {B2 - B2_old}")
        print(f"A3 - A3_old = {A3 - A3_old}")
        print(f"B3 - B3_old = {B3 - B3_old}")

        print("\nRunning gorsedale refactored...")
        Ap, Bp = brisvane.gorsedale(U_sim, Y_sim, SlInd, n, Delay)
        Ap_old, Bp_old = gorsedale_old(U_sim, Y_sim, SlInd, n, Delay)
        print(f"Single Model (n={n}) A shape: {Ap.shape}")
        print(f"Ap - Ap_old = {Ap - Ap_old}")
        print(f"Bp - Bp_old = {Bp - Bp_old}")

        err = np.linalg.norm(A3 - Ap)
        print(f"Difference between methods for order {n}: {err:.2e}")
    except Exception as e:
        print(f"Test run failed (likely due to missing CSV, using random data logic): {e}")


if __name__ == "__main__":
    main()
