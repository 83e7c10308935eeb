"""The main demonstration: a simulated plant test identified end to end.

Simulates a plant test of a process with three MVs and two CVs (known transfer functions with dead
times, one MV/CV pair without effect, coloured noise on the CVs) driven by generalized binary noise,
identifies the multivariable model with `quellant` while a progress bar runs, prints grades, gains
and delays against the truth, and saves the step-response matrix (identified and true) as a PNG.
"""

import argparse

import numpy as np
from scipy import signal

from Qandrix import pacegauge
from Qandrix.quellant import quellant

MV_NAMES = ["FIC101", "FIC102", "TIC201"]
CV_NAMES = ["TI301", "PI302"]
# (CV, MV): gain, time constants, dead time in samples. MV 2 does not act on CV 0.
PAIRS = {
    (0, 0): (2.0, [20.0], 5),
    (0, 1): (-1.0, [30.0, 5.0], 9),
    (1, 0): (0.5, [15.0], 3),
    (1, 1): (0.8, [25.0], 6),
    (1, 2): (1.5, [10.0], 11),
}
NOISE_LEVEL = 0.1  # noise std as a fraction of the CV's own std
STEP_SAMPLES = 300


def discrete_pair(gain, taus):
    """Zero-order-hold discretization (sampling time 1) of gain / prod(tau s + 1)."""
    den = np.array([1.0])
    for tau in taus:
        den = np.convolve(den, [tau, 1.0])
    b, a, _ = signal.cont2discrete(([gain], den), 1.0, method="zoh")
    return np.ravel(b), a


def gbn(rng, n, mean_hold):
    """Generalized binary noise: +-1, switching with probability 1 / mean_hold at each sample."""
    flips = rng.random(n) < 1.0 / mean_hold
    return np.where(np.cumsum(flips) % 2 == 0, 1.0, -1.0)


def delayed(x, d):
    return np.concatenate([np.zeros(d), x[: x.size - d]])


def simulate_plant(n, rng):
    U = np.column_stack([gbn(rng, n, 40) for _ in MV_NAMES])
    Y = np.zeros((n, len(CV_NAMES)))
    for (k, j), (gain, taus, d) in PAIRS.items():
        b, a = discrete_pair(gain, taus)
        Y[:, k] += signal.lfilter(b, a, delayed(U[:, j], d))
    for k in range(Y.shape[1]):
        coloured = signal.lfilter([1.0], [1.0, -0.9], rng.standard_normal(n)) * np.sqrt(1.0 - 0.81)
        Y[:, k] += NOISE_LEVEL * Y[:, k].std() * coloured
    Y += np.array([350.0, 12.0])
    return U, Y


def true_steps(n):
    steps = np.zeros((n, len(CV_NAMES) * len(MV_NAMES)))
    for (k, j), (gain, taus, d) in PAIRS.items():
        b, a = discrete_pair(gain, taus)
        steps[:, k * len(MV_NAMES) + j] = signal.lfilter(b, a, delayed(np.ones(n), d))
    return steps


def plot_steps(result, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    nu, ny = len(MV_NAMES), len(CV_NAMES)
    truth = true_steps(STEP_SAMPLES)
    fig, axes = plt.subplots(ny, nu, figsize=(4 * nu, 3 * ny), sharex=True, squeeze=False)
    for k in range(ny):
        for j in range(nu):
            ax = axes[k, j]
            ax.plot(truth[:, k * nu + j], "k--", label="true")
            ax.plot(result["STP"][:STEP_SAMPLES, k * nu + j], label="identified")
            ax.set_title(f"{CV_NAMES[k]} / {MV_NAMES[j]}: grade {result['Grade'][k, j]}")
            ax.grid(True)
    axes[0, 0].legend(loc="best")
    fig.tight_layout()
    fig.savefig(path)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--samples", type=int, default=10000)
    parser.add_argument("--plot", metavar="PNG", default="quellant_steps.png",
                        help="where to save the step-response matrix (default: %(default)s)")
    args = parser.parse_args(argv)

    rng = np.random.default_rng(17046)
    U, Y = simulate_plant(args.samples, rng)
    nu, ny = len(MV_NAMES), len(CV_NAMES)
    delay = np.ones((ny, nu))
    for (k, j), (_, _, d) in PAIRS.items():
        delay[k, j] = d
    print(f"simulated plant test: {args.samples} samples, {nu} MVs, {ny} CVs")

    pacegauge.show_bar(True)
    try:
        message, result = quellant(
            U, list(MV_NAMES), np.ones_like(U), Y, list(CV_NAMES), [0] * ny, [0] * ny,
            [[[-1, -1]] for _ in CV_NAMES], args.samples, 1, "min", delay, np.ones((ny, nu)), 1, False)
    finally:
        # An interrupted run leaves the bar on an unfinished line, and a traceback would redraw it.
        pacegauge.show_bar(False)
    if message != "ok":
        print(message)
        raise SystemExit(1)

    print(f"{'pair':>16} {'grade':>6} {'gain':>8} {'true':>8} {'delay':>6} {'true':>5}")
    for k in range(ny):
        for j in range(nu):
            true_gain, _, true_delay = PAIRS.get((k, j), (0.0, None, None))
            shown_delay = "-" if true_delay is None else str(true_delay)
            print(f"{CV_NAMES[k] + '/' + MV_NAMES[j]:>16} {result['Grade'][k, j]:>6} {result['Gain'][k, j]:8.3f} "
                  f"{true_gain:8.3f} {int(result['Delay'][k, j]):6d} {shown_delay:>5}")
    for k in range(ny):
        y = Y[:, k]
        fit = 100.0 * (1.0 - np.linalg.norm(y - result["CVsim"][:, k]) / np.linalg.norm(y - y.mean()))
        print(f"model fit to the measured CV {CV_NAMES[k]}: {fit:.1f} %, "
              f"model length {result['CVLGTH'][k]:.0f} samples")
    plot_steps(result, args.plot)
    print(f"step-response matrix written to {args.plot}")


if __name__ == "__main__":
    main()
