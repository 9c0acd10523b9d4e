"""The package's one initialised client object.

``tidewell.init(...)`` creates it and ``tidewell.close()`` drops it; code that
needs the service without being handed a client (the prepared-data builder)
asks ``get_instance()`` for it.
"""

from __future__ import annotations

from typing import Any, Optional

from .exceptions import TideError

_NOT_INITIALISED = (
    "tidewell 尚未初始化: 请先调用 tidewell.init(access_key, sign_secret, base_url) "
    "完成初始化后再查询数据"
)

_instance: Optional[Any] = None


def get_instance() -> Any:
    """The client object created by ``tidewell.init``; ``TideError`` before that or after close."""
    if _instance is None:
        raise TideError(_NOT_INITIALISED)
    return _instance


def _set_instance(obj: Optional[Any]) -> None:
    global _instance
    _instance = obj


__all__ = ["get_instance"]
