"""What a command prints as it goes: one line per step, with its time."""

from __future__ import annotations

import time


def say(msg=""):
    print(msg, flush=True)


def fmt_time(seconds):
    return f"{seconds:.2f} s" if seconds < 10 else f"{seconds:.1f} s"


def files_text(snap, counts=None) -> str:
    """The files read, and the types when several were read together (*counts*: type ->
    its particles, when *snap* holds a share of them)."""
    from ..io.snapshot import files_text as named
    types = getattr(snap, "types", None)
    kinds = ""
    if types:
        counts = counts or {t: i["slice"].stop - i["slice"].start for t, i in types.items()}
        kinds = " (" + ", ".join(f"PartType{t}: {counts[t]}" for t in types) + ")"
    return named(snap.files) + kinds


class Steps:
    """Prints one line per step: what it made and how long it took."""

    def __init__(self):
        self.t_start = time.perf_counter()
        self.t = self.t_start

    def done(self, what, detail=""):
        now = time.perf_counter()
        say(f"  {what:<34} {fmt_time(now - self.t):>8}   {detail}".rstrip())
        self.t = now

    def total(self):
        return time.perf_counter() - self.t_start
