"""The main demonstration: a simulated plant, its test data and what the package makes of them.

Simulates a three-MV, one-CV process with dead times from random step tests, then shows the MISO
model reproducing the CV from the delayed MVs and the size of its one-step prediction errors.
"""

import argparse

import numpy as np

from Qandrix.tools.vexmora import add_dly, arxpe, irvenmoss

AP = np.array([1.0, -1.5212963, 0.70687736])
BP = np.array([
    [0.13914401, -0.18362795, 0.33626186],
    [0.03388227, 0.10248602, 0.21026558],
    [0.07082043, -0.11927422, 0.36730538],
])
DELAY = np.array([[3, 0, 7]])


def step_test(n_samples, n_mv, rng):
    """Random steps of +-1 held for 20 to 120 samples, as in a plant step test."""
    U = np.empty((n_samples, n_mv))
    for j in range(n_mv):
        t = 0
        level = 1.0
        while t < n_samples:
            hold = int(rng.integers(20, 121))
            U[t:t + hold, j] = level
            level = -level
            t += hold
    return U


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--samples", type=int, default=5000)
    parser.add_argument("--plot", metavar="PNG", help="save a plot of measured and simulated CV")
    args = parser.parse_args(argv)

    rng = np.random.default_rng(17046)
    U = step_test(args.samples, BP.shape[0], rng)
    Udly = add_dly(U, DELAY)
    Y = irvenmoss(AP, BP, Udly) + 0.05 * rng.standard_normal((args.samples, 1))

    Ysim = irvenmoss(AP, BP, Udly)
    E = arxpe(AP, BP, Udly, Y)
    fit = 100.0 * (1.0 - np.linalg.norm(Y - Ysim) / np.linalg.norm(Y - Y.mean()))
    print(f"simulated plant: {args.samples} samples, {BP.shape[0]} MVs, delays {DELAY.ravel().tolist()}")
    print(f"steady-state gains: {np.round(BP.sum(axis=1) / AP.sum(), 4).tolist()}")
    print(f"model fit to the measured CV: {fit:.2f} %")
    print(f"one-step prediction error std: {E[len(AP) - 1:].std():.4f} (noise std 0.05)")
    if args.plot:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        fig, ax = plt.subplots(figsize=(10, 4))
        ax.plot(Y[:1000], label="Y")
        ax.plot(Ysim[:1000], label="Ysim")
        ax.legend(loc="best")
        ax.grid(True)
        fig.tight_layout()
        fig.savefig(args.plot)
        print(f"plot written to {args.plot}")


if __name__ == "__main__":
    main()
