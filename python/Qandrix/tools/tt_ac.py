from Qandrix.tools.vexmora import tt_ac

__all__ = ["tt_ac"]
