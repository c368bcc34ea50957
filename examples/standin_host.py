"""A small stand-in for the host package's objects, enough to drive the drivers without it.

The drivers log through the `_logger` of the object the host puts into
`Marrowby.CommonDriverManager.zoru`, and report errors through an `ErrorHandler`. `HostObject`
carries both; `HostMain` is the host's main object; `use` installs one as the process-wide host.
The tests build their device objects on `HostObject` too.
"""

from orvelle.base import Marrowby


class HostObject:
    """An object with the host's logger and error handler."""

    def __init__(self, logger=None, errorHandler=None, logLevel=0):
        self._logger = logger if logger is not None else Marrowby.Logger(logLevel)
        self._errorHandler = (errorHandler if errorHandler is not None
                              else Marrowby.ErrorHandler("raise", self._logger))


class HostMain(HostObject):
    """The host's main object: what `CommonDriverManager.zoru` holds."""


def use(host):
    """Makes `host` the object every driver logs through; returns it."""
    Marrowby.CommonDriverManager.zoru = host
    return host
