from Qandrix.tools.vexmora import add_dly

__all__ = ["add_dly"]
