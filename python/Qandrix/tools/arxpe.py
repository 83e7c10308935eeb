from Qandrix.tools.vexmora import arxpe

__all__ = ["arxpe"]
