"""Minimal stand-in for the part of the surrounding package that orbex's native core calls."""

from orbex.log.managed_handlers import tasklog

__all__ = ["tasklog"]
