"""Test support shared by the test files and the benchmarks: NumPy transcriptions used as oracles and
speed baselines (`*_reference`), the known plant of the identification tests, the ARX fits by their
definition and the appended model built through the toolkit."""
