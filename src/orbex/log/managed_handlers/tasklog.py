"""Minimal stand-in for the part of the surrounding package that orbex's native core calls."""

import contextlib


def consolidate_next_forked_logfile():
    return contextlib.nullcontext()
