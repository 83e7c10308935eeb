"""Demonstration of the plant test design: three test signals for a time to steady state of 120
samples, their shapes and the planned test length, then one plot per signal.

Usage: python -m Qandrix.demos.pellacor
"""

from Qandrix.pellacor import pellacor


def main():
    _, TestSig, R, Ntest = pellacor(3, 120)
    print("TestSig shape:", TestSig.shape)
    print("R shape:", R.shape)
    print("Ntest:", Ntest)

    import matplotlib.pyplot as plt
    from matplotlib import gridspec

    n = TestSig.shape[1]
    fig = plt.figure(figsize=(8, 3 * n), facecolor="w", tight_layout=True)
    grid = gridspec.GridSpec(n, 1)
    for i in range(1, n + 1):
        ax = fig.add_subplot(grid[i - 1, 0])
        ax.plot(TestSig[:, i - 1], label=f"TestSig col {i}")
        ax.legend(loc="best", fontsize=12)
        ax.set_title(f"TestSig column {i}", fontsize=12)
        ax.tick_params(labelsize=12)
        ax.grid(True)
    plt.show()


if __name__ == "__main__":
    main()
