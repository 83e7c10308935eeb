from Qandrix.tools.vexmora import crsspct

__all__ = ["crsspct"]
