from Qandrix.tools.vexmora import d_gain

__all__ = ["d_gain"]
