from Qandrix.tools.vexmora import buttfilt

__all__ = ["buttfilt"]
