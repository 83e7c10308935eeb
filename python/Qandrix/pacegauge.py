"""Progress of long runs (identification, delay estimation).

The computing modules call `pacegauge(percent)` to set the progress and `pacegauge_delta(points)`
to add to it. A host follows the progress by subscribing a callback, or turns on a text bar drawn
on standard error.

On a terminal the bar is redrawn in place and so holds an unfinished line. Whatever else writes to
the bar's stream meanwhile (loguru's handlers on it, warnings, prints) first ends that line, and the
bar is drawn again below once that output has ended its own line. A bar drawn again without new
progress gives its line up to further output, so that a burst of lines (a traceback, say) is not
interleaved with copies of the bar. Output to another stream of the same terminal (standard
output, while the bar draws on standard error) passes unseen: its writer calls `finish_line()`
first. A stream that is not a terminal (a CI log, a file) cannot be redrawn: it gets a whole line
each time the progress enters another quarter, so a run leaves a few lines there rather than one
per call.
"""

import os
import sys
import threading

__all__ = ["pacegauge", "pacegauge_delta", "value", "subscribe", "unsubscribe", "show_bar", "finish_line"]

_lock = threading.Lock()
_value = 0.0
_subscribers = []
_bar = None
# Serializes the bar's drawing with the writes of others to its stream, which may come from other
# threads (a loguru handler with enqueue=True writes from its own). Reentrant: a signal handler that
# prints runs on the main thread, which may hold it at that moment.
_bar_lock = threading.RLock()
_BAR_WIDTH = 40
_LINE_STEP = 25.0  # percentage points between two progress lines on a stream that is not a terminal


def _locks_anew():
    """A child forked while another thread held one of the locks (a host's thread inside a call) would
    wait for it forever: that thread is not in the child to release it."""
    global _lock, _bar_lock
    _lock = threading.Lock()
    _bar_lock = threading.RLock()


os.register_at_fork(after_in_child=_locks_anew)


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
    global _bar
    with _bar_lock:
        if _bar is not None:
            _bar.close()
        _bar = _TextBar(stream or sys.stderr) if on else None


def finish_line():
    """End the text bar's line, where the bar holds one, so that the next output starts a line of its
    own; the bar is drawn again with the next progress."""
    with _bar_lock:
        if _bar is not None:
            _bar.finish_line()


class _TextBar:
    def __init__(self, stream):
        self.stream = stream
        isatty = getattr(stream, "isatty", None)
        self.terminal = bool(isatty and isatty())
        self.shown = None  # the percentage as last drawn, to one decimal
        self.step = None  # off a terminal: the quarter of the last progress line
        # On a terminal: the owner of the unfinished line ("bar", "other" or None when the cursor
        # starts a line), whether other output took the bar's line so the bar must come back, and
        # whether the bar on the line repeats the one left above that output.
        self.line = None
        self.owed = False
        self.repeat = False
        self._write = stream.write
        self.hooked = False
        if self.terminal:
            # The stream's own `write`, looked up by every writer at every call, is the one point
            # that all of them pass: loguru's stream sinks, print and the warnings machinery alike.
            try:
                self._prior_write = stream.__dict__.get("write")
                stream.write = self._write_through
                self.hooked = True
            except AttributeError:  # no instance attributes: the bar cannot see the others' writes
                pass

    def draw(self, percent):
        shown = round(min(max(percent, 0.0), 100.0), 1)
        if not self.terminal:
            step = int(shown // _LINE_STEP)
            if step != self.step:
                self.step = step
                self.shown = shown
                self._put(self._text() + "\n")
        elif shown != self.shown or self.owed:
            repeat = shown == self.shown
            self.shown = shown
            self._redraw(repeat)

    def finish_line(self):
        if self.line == "bar":
            self._leave_line()
            self.owed = True
            self.stream.flush()

    def close(self):
        if self.line == "bar":
            self._leave_line()
            self.stream.flush()
        if self.hooked and self.stream.__dict__.get("write") == self._write_through:
            if self._prior_write is None:
                del self.stream.write
            else:
                self.stream.write = self._prior_write

    def _text(self):
        filled = int(round(self.shown / 100.0 * _BAR_WIDTH))
        return "[" + "#" * filled + "-" * (_BAR_WIDTH - filled) + f"] {self.shown:5.1f}%"

    def _put(self, text):
        self._write(text)
        self.stream.flush()

    def _redraw(self, repeat):
        finished = self.shown >= 100.0
        # A line left unfinished by others is theirs: the bar starts below it.
        self._put(("\n" if self.line == "other" else "\r") + self._text() + ("\n" if finished else ""))
        self.line = None if finished else "bar"
        self.owed = False
        self.repeat = repeat

    def _leave_line(self):
        """Ends the bar's line, keeping the bar above, or wipes the bar where it repeats that one."""
        self._write("\r" + " " * len(self._text()) + "\r" if self.repeat else "\n")
        self.line = None

    def _write_through(self, text):
        with _bar_lock:
            if text and self.line == "bar":
                self._leave_line()
                self.owed = True
            written = self._write(text)
            if text:
                self.line = None if text.endswith("\n") else "other"
            if self.owed and self.line is None:
                self._redraw(repeat=True)
            return written


def _publish():
    current = _value
    for callback in list(_subscribers):
        callback(current)
    with _bar_lock:
        if _bar is not None:
            _bar.draw(current)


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
