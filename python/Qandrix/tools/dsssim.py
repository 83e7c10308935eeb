from Qandrix.tools.vexmora import dsssim

__all__ = ["dsssim"]
