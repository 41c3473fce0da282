import signal

import pytest


@pytest.fixture
def sigint_raises():
    # A suite started in the background inherits SIGINT ignored; these tests
    # send Ctrl-C to themselves, so they need Python's own handler.
    old = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, old)
