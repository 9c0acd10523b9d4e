"""The local market-data service that the tests and the demo talk to."""

from .server import (
    ARROW_STREAM_TYPE,
    JsonAnswer,
    LocalService,
    RawAnswer,
    Request,
    ServiceError,
    StreamAnswer,
    arrow_stream_bytes,
    error_body,
)

__all__ = [
    "ARROW_STREAM_TYPE", "JsonAnswer", "LocalService", "RawAnswer", "Request", "ServiceError",
    "StreamAnswer", "arrow_stream_bytes", "error_body",
]
