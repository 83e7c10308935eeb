from Qandrix.tools.vexmora import tt_bd

__all__ = ["tt_bd"]
