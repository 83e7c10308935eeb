from Qandrix.tools.vexmora import fiinvdia

__all__ = ["fiinvdia"]
