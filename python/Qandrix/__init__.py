"""Qandrix: identification of linear dynamic process models from plant-test data for MPC."""

__version__ = "0.1.0"
