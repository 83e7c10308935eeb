from Qandrix.tools.vexmora import ss2armax

__all__ = ["ss2armax"]
