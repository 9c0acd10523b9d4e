"""The package logger. Applications attach their own handlers."""

import logging

logger = logging.getLogger("tidewell")
logger.addHandler(logging.NullHandler())

__all__ = ["logger"]
