from Qandrix.tools.vexmora import stabpoly

__all__ = ["stabpoly"]
