from Qandrix.tools.vexmora import bj2armax

__all__ = ["bj2armax"]
