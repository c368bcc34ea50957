"""The namespace helper of the network tests: a body runs in a namespace of its own, and where none
can be made the test skips with the reason, or fails under CI=true."""


import pytest

import netns


@pytest.mark.parametrize("ci, outcome", [(None, pytest.skip.Exception), ("false", pytest.skip.Exception),
                                          ("true", pytest.fail.Exception)])
def test_no_namespace_skips_with_the_reason_or_fails_under_ci(monkeypatch, ci, outcome):
    monkeypatch.setattr(netns, "_reason", ["network namespaces need root"])
    if ci is None:
        monkeypatch.delenv("CI", raising=False)
    else:
        monkeypatch.setenv("CI", ci)

    @netns.in_netns()
    def body():
        raise AssertionError("must not run")
    with pytest.raises(outcome, match="need root"):
        body()


@netns.in_netns(aliases=3)
def test_body_runs_in_its_own_namespace():
    import socket
    assert [name for _, name in socket.if_nameindex()] == ["lo"]
    for address in ("127.0.0.2", "127.0.0.3"):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((address, 1999))
        s.close()


def double(x):
    return x * 2


def divide_by_zero():
    return 1 / 0


def test_results_and_failures_come_back():
    if netns.unavailable():
        netns.cannot_run(netns.unavailable())
    assert netns.run_in_netns(double, 21) == 42
    with pytest.raises(pytest.fail.Exception, match="ZeroDivisionError"):
        netns.run_in_netns(divide_by_zero)
