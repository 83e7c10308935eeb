from Qandrix.tools.vexmora import d2cm2

__all__ = ["d2cm2"]
