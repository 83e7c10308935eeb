"""Numerical tools of Qandrix: the toolkit, the ARX engine, data preparation and model modules."""
