"""Demonstrations: `python -m Qandrix.demos.<module>`."""
