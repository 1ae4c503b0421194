"""Minimal stand-in for the part of the surrounding package that orbex's native core calls."""


class TerminateStepSignal(BaseException):
    """Stops a step; a BaseException so that `except Exception` handlers let it through."""


class TriboStepFailedSignal(Exception):
    def __init__(self, reason):
        super().__init__(reason)
        self.reason = reason
