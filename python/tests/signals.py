"""Children of tests that send signals start with the signals' default actions.

A suite started in the background or under nohup passes SIGINT or SIGHUP on
as ignored, and a program rightly leaves an ignored signal alone, so the
tests that check what a signal does would see it do nothing.
"""

import signal

SENT = (signal.SIGINT, signal.SIGHUP, signal.SIGTERM)


def default_actions() -> None:
    """For ``preexec_fn``: the default action for every signal the tests send."""
    for sig in SENT:
        signal.signal(sig, signal.SIG_DFL)
