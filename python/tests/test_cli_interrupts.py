"""A Ctrl-C that lands in a callback Python cannot propagate from (a weakref
callback, a finaliser) still ends the command."""

import subprocess
import sys

import pytest

from signals import default_actions

CHILD = """
import contextlib, sys, time, weakref
from vantorix.cli.interrupts import interrupts_kept

class Node:
    pass

def callback(_):
    raise KeyboardInterrupt  # as when Ctrl-C arrives while the collector runs it

try:
    with {guard}:
        node = Node()
        ref = weakref.ref(node, callback)
        del node
        for _ in range(50):
            time.sleep(0.01)
    sys.exit(3)  # the interrupt was lost
except KeyboardInterrupt:
    sys.exit(130)
"""


@pytest.mark.parametrize("guard, status", [("interrupts_kept()", 130),
                                           ("contextlib.nullcontext()", 3)],
                         ids=["kept", "plain Python drops it"])
def test_an_interrupt_raised_in_a_weakref_callback_reaches_the_command(guard, status):
    done = subprocess.run([sys.executable, "-c", CHILD.format(guard=guard)], capture_output=True,
                          text=True, timeout=60, preexec_fn=default_actions)
    assert done.returncode == status, done.stderr
