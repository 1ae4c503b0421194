"""Minimal stand-in for the part of the surrounding package that orbex's native core calls."""

from orbex.log import managed_handlers

__all__ = ["managed_handlers"]
