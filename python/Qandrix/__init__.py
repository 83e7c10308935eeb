"""Qandrix: identification of linear dynamic process models from plant-test data for MPC."""

__version__ = "0.1.0"

# Filled by the extension modules as they load: module name -> a call that returns the blocking
# sizes (l1, l2, l3) of that module's matrix products. Not in the public interface.
_product_blocking = {}
