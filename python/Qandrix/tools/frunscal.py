from Qandrix.tools.vexmora import frunscal

__all__ = ["frunscal"]
