"""Demonstration of the reference three-order ARX estimator: three models from one pass over two
slices of random data, and its order-n model checked against the one-order reference estimator.

Usage: python -m Qandrix.demos.corthwell
"""

import traceback

import numpy as np

from Qandrix.tools.corthwell import corthwell, gorsedale


def main():
    try:
        print("Generating random test data...")
        np.random.seed(42)
        rows, cols_u = 1000, 3
        U_sim = np.random.randn(rows, cols_u)
        Y_sim = np.random.randn(rows, 1)
        SlInd = [[100, 550], [600, 900]]
        n1, n2, n = 2, 3, 5
        Delay = [5, 3, 3]

        print("\nRunning corthwell refactored...")
        A1, B1, A2, B2, A3, B3 = corthwell(U_sim, Y_sim, SlInd, n1, n2, n, Delay)
        print(f"Model 1 (n={n1}) A: {A1.shape}, B: {B1.shape}")
        print(f"Model 2 (n={n2}) A: {A2.shape}, B: {B2.shape}")
        print(f"Model 3 (n={n}) A: {A3.shape}, B: {B3.shape}")

        print("\nRunning gorsedale refactored (single mode)...")
        Ap, Bp = gorsedale(U_sim, Y_sim, SlInd, n, Delay)
        print(f"Single Model (n={n}) A: {Ap.shape}, B: {Bp.shape}")

        err = np.linalg.norm(A3 - Ap)
        print(f"\nConsistency Check (Multi vs Single): {err:.2e}")
        if err < 1e-10:
            print("SUCCESS: Refactored logic is consistent.")
        else:
            print("WARNING: Inconsistency detected.")
    except Exception as e:
        print(f"\nCRITICAL ERROR: {e}")
        traceback.print_exc()


if __name__ == "__main__":
    main()
