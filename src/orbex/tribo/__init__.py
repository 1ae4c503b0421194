"""Minimal stand-in for the part of the surrounding package that orbex's native core calls."""
