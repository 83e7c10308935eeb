from Qandrix.tools.vexmora import filtini

__all__ = ["filtini"]
