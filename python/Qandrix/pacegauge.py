"""Progress of long runs (identification, delay estimation).

The computing modules call `pacegauge(percent)` to set the progress and `pacegauge_delta(points)`
to add to it. A host follows the progress by subscribing a callback, or turns on a text bar drawn
on standard error.
"""

import sys
import threading

__all__ = ["pacegauge", "pacegauge_delta", "value", "subscribe", "unsubscribe", "show_bar"]

_lock = threading.Lock()
_value = 0.0
_subscribers = []
_bar_stream = None
_BAR_WIDTH = 40


def value():
    """The current progress in percent."""
    return _value


def subscribe(callback):
    """Call `callback(percent)` after every change of the progress."""
    with _lock:
        _subscribers.append(callback)


def unsubscribe(callback):
    with _lock:
        if callback in _subscribers:
            _subscribers.remove(callback)


def show_bar(on=True, stream=None):
    """Draw (or stop drawing) a text progress bar, on standard error unless `stream` is given."""
    global _bar_stream
    _bar_stream = (stream or sys.stderr) if on else None


def _draw(percent):
    shown = min(max(percent, 0.0), 100.0)
    filled = int(round(shown / 100.0 * _BAR_WIDTH))
    end = "\n" if shown >= 100.0 else ""
    _bar_stream.write("\r[" + "#" * filled + "-" * (_BAR_WIDTH - filled) + f"] {shown:5.1f}%" + end)
    _bar_stream.flush()


def _publish():
    current = _value
    for callback in list(_subscribers):
        callback(current)
    if _bar_stream is not None:
        _draw(current)


def pacegauge(percent):
    """Set the progress to `percent` (0.0 to 100.0)."""
    global _value
    with _lock:
        _value = float(percent)
    _publish()


def pacegauge_delta(delta):
    """Add `delta` percentage points to the progress."""
    global _value
    with _lock:
        _value += float(delta)
    _publish()
