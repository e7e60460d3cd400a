"""Exit statuses and the two failures a command reports in one line."""

EXIT_OK = 0
EXIT_FAILED = 1
EXIT_USAGE = 2


class UsageError(Exception):
    """A bad command line (exit status 2)."""


class CliError(Exception):
    """A failure the user can act on (exit status 1)."""


def one_line(e) -> str:
    return " ".join(str(e).split())
