"""Minimal stand-in for the part of the surrounding package that orbex's native core calls."""


class Steps:
    def __init__(self, steps=None):
        self.steps = list(steps) if steps is not None else []
        self.offset = 0
