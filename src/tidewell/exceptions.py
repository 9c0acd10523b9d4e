"""Exceptions of the tidewell package.

Every error that the service answers with, and every failed transfer, reaches
the caller as a ``TideError`` or one of its subclasses.
"""

from __future__ import annotations

from typing import Optional


class TideError(Exception):
    """A service, data-set or package failure."""

    def __init__(self, message: str = "", *, status_code: Optional[int] = None,
                 code: Optional[str] = None) -> None:
        super().__init__(message)
        self.message = message
        self.status_code = status_code
        self.code = code

    def __str__(self) -> str:
        return self.message


class NetworkError(TideError):
    """A transfer that failed (connect, time-out, read, protocol, proxy)."""

    def __init__(self, message: str = "", *, cause: Optional[BaseException] = None) -> None:
        super().__init__(message)
        self.cause = cause


class AuthError(TideError):
    """The service refused the credentials."""

    def __init__(self, message: str = "", **kwargs) -> None:
        kwargs.setdefault("status_code", 401)
        super().__init__(message, **kwargs)


class SignatureError(AuthError):
    """The service refused the request signature."""


class IpNotAllowedError(AuthError):
    """The caller's address is outside the key's allow-list."""

    def __init__(self, message: str = "", **kwargs) -> None:
        kwargs.setdefault("status_code", 403)
        kwargs.setdefault("code", "IP_NOT_ALLOWED")
        super().__init__(message, **kwargs)


class ApiKeyRevokedError(AuthError):
    """The access key has been revoked."""

    def __init__(self, message: str = "", **kwargs) -> None:
        kwargs.setdefault("status_code", 403)
        kwargs.setdefault("code", "API_KEY_REVOKED")
        super().__init__(message, **kwargs)


class ApiKeyRateLimitError(TideError):
    """The access key is over its request rate."""

    def __init__(self, message: str = "", **kwargs) -> None:
        kwargs.setdefault("status_code", 429)
        kwargs.setdefault("code", "API_KEY_RATE_LIMITED")
        super().__init__(message, **kwargs)


class QuotaExceededError(TideError):
    """The data allowance does not cover the request."""

    def __init__(self, message: str = "", *, remaining: int = 0, required: int = 0,
                 **kwargs) -> None:
        kwargs.setdefault("status_code", 402)
        kwargs.setdefault("code", "QUOTA_EXCEEDED")
        super().__init__(message, **kwargs)
        self.remaining = remaining
        self.required = required


class SDKVersionError(TideError):
    """The service asks for a newer package version."""

    def __init__(self, message: str = "", **kwargs) -> None:
        kwargs.setdefault("status_code", 426)
        super().__init__(message, **kwargs)


__all__ = [
    "TideError", "NetworkError", "AuthError", "SignatureError", "IpNotAllowedError",
    "ApiKeyRevokedError", "ApiKeyRateLimitError", "QuotaExceededError", "SDKVersionError",
]
