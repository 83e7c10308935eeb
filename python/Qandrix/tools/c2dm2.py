from Qandrix.tools.vexmora import c2dm2

__all__ = ["c2dm2"]
