from Qandrix.tools.vexmora import d_bode2

__all__ = ["d_bode2"]
