"""tessel.batch.screen on the demo market: equality with the one-call analysis, chunks, errors, a dying worker."""

from __future__ import annotations

import os
import signal
import threading
import time

import numpy as np
import pandas as pd
import pytest

from tessel import CORR, MA, REF, STD, TS_RANK, Factor
from tessel.batch import screen
from tessel.batch import _screen
from tessel.interface import CombinedFactor
from tessel.notebook import factor_analysis

WINDOW = dict(start_date="2017-06-01", end_date="2018-06-29")
PERIODS = [1, 5]
OPTIONS = dict(neutralization="industry", ascending=False)
TOL = dict(rtol=1e-12, atol=1e-12, equal_nan=True)


def _factors():
    """Twenty expressions: window variants of a few base factors, two written as text, one neutralized its own way."""
    close, volume = Factor("close"), Factor("volume")
    ret = close / REF(close, 1) - 1
    out = {f"rev{n}": -(close / REF(close, n) - 1) for n in (3, 5, 10, 20, 40)}
    out.update({f"vol{n}": STD(ret, n) for n in (5, 10, 20)})
    out.update({f"gap{n}": close / MA(close, n) - 1 for n in (5, 10, 20)})
    out.update({f"tsrank{n}": TS_RANK(volume, n) for n in (5, 10)})
    out.update({f"pv{n}": CORR(close, volume, n) for n in (10, 20)})
    out["turn"] = MA(volume, 5) / MA(volume, 20)
    out["turn_ret"] = (MA(volume, 5) / MA(volume, 20)) * ret
    out["text_rev20"] = "-(Factor('close') / REF(Factor('close'), 20) - 1)"
    out["text_gap10"] = "Factor('close') / MA(Factor('close'), 10) - 1"
    out["rev20_style"] = (-(close / REF(close, 20) - 1), {"neutralization": ("industry_style", ["size", "beta"])})
    assert len(out) == 20
    return out


def _expression(value):
    from tessel.cli import parse_expression

    if isinstance(value, tuple):
        value = value[0]
    return parse_expression(value) if isinstance(value, str) else value


def _one_call(name, value):
    options = dict(OPTIONS)
    if isinstance(value, tuple):
        options.update(value[1])
    return factor_analysis(_expression(value), PERIODS, **WINDOW, **options)


@pytest.fixture(scope="module")
def client():
    """A 2-worker local cluster for the module; its workers see no market store (inputs are scattered)."""
    distributed = pytest.importorskip("distributed")
    old = os.environ.get("VANTIX_STORE")
    os.environ["VANTIX_STORE"] = "/nonexistent/no-store-on-workers.duckdb"
    try:
        cluster = _screen.local_cluster(2)
    finally:
        if old is None:
            del os.environ["VANTIX_STORE"]
        else:
            os.environ["VANTIX_STORE"] = old
    with distributed.Client(cluster) as dask_client:
        yield dask_client
    cluster.close()


@pytest.fixture(scope="module")
def one_calls(demo_store):
    return {name: _one_call(name, value) for name, value in _factors().items()}


@pytest.fixture(scope="module")
def screened(demo_store, client):
    return screen(_factors(), period=PERIODS, client=client, progress=False, **WINDOW, **OPTIONS)


def _assert_same_analysis(got, want):
    pd.testing.assert_frame_equal(got.summary(), want.summary(), **_frame_tol())
    pd.testing.assert_frame_equal(got.coverage, want.coverage)
    assert got.notes == want.notes and got.options == want.options
    for attr, tables in (("ic_analysis", ("ic", "ic_p_value", "ic_decay", "ic_industry_distribute")),
                         ("quantile_analysis", ("quantile_returns", "quantile_turnover", "top_minus_bottom_returns",
                                                "benchmark_return")),
                         ("factor_return_analysis", ("factor_returns",))):
        for table in tables:
            a, b = getattr(getattr(got, attr), table), getattr(getattr(want, attr), table)
            if isinstance(b, pd.Series):
                pd.testing.assert_series_equal(a, b, **_frame_tol())
            else:
                pd.testing.assert_frame_equal(a, b, **_frame_tol())


def _frame_tol():
    return dict(check_exact=False, rtol=1e-12, atol=1e-12)


def test_each_factor_equals_its_one_call_analysis(screened, one_calls):
    assert list(screened.errors) == []
    assert screened.factors == list(_factors())
    assert list(screened.summary.columns) == list(next(iter(one_calls.values())).summary().columns)
    for name, want in one_calls.items():
        np.testing.assert_allclose(screened.summary.loc[name].to_numpy(), want.summary().to_numpy(), **TOL)
        np.testing.assert_allclose(screened.ic[name].to_numpy(), want.ic_analysis.ic.to_numpy(), **TOL)
    for name in ("rev20", "text_gap10", "rev20_style"):
        _assert_same_analysis(screened.result(name), one_calls[name])


@pytest.mark.parametrize("chunk_dates", [61])
def test_date_chunks_give_the_unchunked_results(screened, client, chunk_dates):
    chunked = screen(_factors(), period=PERIODS, client=client, chunk_dates=chunk_dates, progress=False, **WINDOW,
                     **OPTIONS)
    pd.testing.assert_frame_equal(chunked.summary, screened.summary, **_frame_tol())
    pd.testing.assert_frame_equal(chunked.ic, screened.ic, **_frame_tol())
    pd.testing.assert_frame_equal(chunked.coverage, screened.coverage)


def test_default_local_cluster_of_two_workers(demo_store, one_calls):
    names = ["rev5", "vol10", "text_rev20"]
    result = screen({n: _factors()[n] for n in names}, period=PERIODS, workers=2, progress=False, **WINDOW, **OPTIONS)
    for name in names:
        np.testing.assert_allclose(result.summary.loc[name].to_numpy(), one_calls[name].summary().to_numpy(), **TOL)


@pytest.mark.parametrize("shift, frequency", [(0, "D"), (3, "W")])
def test_delay_and_rebalancing_equal_the_one_call_analysis(demo_store, shift, frequency):
    """The delay taken on the screen's grid (a gap before the window's first rows for shift > 1) and weekly
    rebalancing, with a universe: each factor's task equals the one-call analysis (run in this process)."""
    options = dict(OPTIONS, shift=shift, frequency=frequency, universe="000300.XSHG")
    factors = {n: _factors()[n] for n in ("rev5", "gap10", "vol5")}
    settings = _screen._settings(PERIODS, options.pop("universe"), options)
    entries, errors = _screen._entries(factors, settings)
    context = _screen._context(entries, errors, WINDOW["start_date"], WINDOW["end_date"], settings, ic_decay=False,
                               industry_ic=False)
    outcomes = {}
    for group in _screen._tasks(entries, context.shared):
        outcomes.update(_screen._task_group(_screen._Shipment(context), group, None))
    for name, value in factors.items():
        want = factor_analysis(value, PERIODS, universe="000300.XSHG", **WINDOW, **options)
        np.testing.assert_allclose(outcomes[name]["summary"].to_numpy(), want.summary().to_numpy(), **TOL)


@pytest.mark.parametrize("to_file", [False, True], ids=["pickled", "mapped-file"])
def test_shared_inputs_arrive_whole_and_writable(tmp_path, to_file):
    """What a worker gets from the shipment of the shared inputs (pickled, or a handle to a file of their arrays
    for workers on this machine): equal values, arrays it may write without touching the file or the sender's."""
    import pickle

    frame = pd.DataFrame(np.arange(3000.0).reshape(1000, 3), columns=pd.Index(["a", "b", "c"], dtype="str"))
    sent = {"frame": frame, "codes": np.arange(5, dtype=np.int32), "empty": np.empty((0, 3)), "note": "x"}
    wire = pickle.dumps(_screen._Shipment(sent, str(tmp_path) if to_file else None))
    assert (len(wire) < 4096) == to_file
    got = pickle.loads(wire).get()
    pd.testing.assert_frame_equal(got["frame"], frame)
    np.testing.assert_array_equal(got["codes"], sent["codes"])
    assert got["empty"].shape == (0, 3) and got["note"] == "x"
    got["codes"][0] = 7
    again = pickle.loads(wire).get()
    assert again["codes"][0] == 0 and sent["codes"][0] == 0


@pytest.mark.parametrize("where, nbytes, in_memory", [("real", 1, True), ("real", 2**62, False),
                                                      ("missing", 1, False)])
def test_the_inputs_file_goes_to_shared_memory_where_it_has_room(tmp_path, monkeypatch, where, nbytes, in_memory):
    import os
    import shutil
    import tempfile

    if where == "missing":
        monkeypatch.setattr(_screen, "SHARED_MEMORY", str(tmp_path / "no-such-directory"))
    elif not os.access(_screen.SHARED_MEMORY, os.W_OK):
        pytest.skip("no shared memory directory on this machine")
    made = _screen._scratch_directory(nbytes)
    try:
        parent = _screen.SHARED_MEMORY if in_memory else tempfile.gettempdir()
        assert os.path.dirname(made) == parent and os.path.isdir(made)
    finally:
        shutil.rmtree(made)

def test_inputs_left_by_a_screen_whose_process_died_are_removed(tmp_path, monkeypatch):
    # A screen killed before its clean-up leaves its inputs' directory (in shared memory: held until a restart);
    # the next screen removes it, and leaves those of living processes and anything else alone.
    import os
    import subprocess
    import sys

    gone = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"], capture_output=True, text=True)
    dead = int(gone.stdout)
    monkeypatch.setattr(_screen, "SHARED_MEMORY", str(tmp_path))
    names = [f"tessel-screen-{dead}-abc", f"tessel-screen-{os.getppid()}-def", "tessel-screen-x", "other"]
    for name in names:
        (tmp_path / name).mkdir()
        (tmp_path / name / "inputs.bin").write_bytes(b"x")
    made = _screen._scratch_directory(1)
    left = sorted(p.name for p in tmp_path.iterdir())
    assert names[0] not in left and set(names[1:]) <= set(left)
    assert os.path.basename(made).startswith(f"tessel-screen-{os.getpid()}-")


def test_workers_that_cannot_see_the_file_get_a_copy(demo_store, client, monkeypatch):
    """A cluster on this machine whose workers do not see the caller's files (another file system): the inputs
    travel pickled instead, and the screen equals the one-call analyses."""
    shipped = []
    original = _screen._Shipment.__init__

    def record(self, value, directory=None):
        original(self, value, directory)
        shipped.append(self.path)

    monkeypatch.setattr(_screen._Shipment, "__init__", record)
    monkeypatch.setattr(client, "run", lambda function, *args, **kwargs: {"worker": False})
    names = ["rev5", "vol10"]
    result = screen({n: _factors()[n] for n in names}, period=PERIODS, client=client, progress=False, **WINDOW,
                    **OPTIONS)
    assert shipped[0] is not None and shipped[-1] is None
    assert list(result.errors) == []
    for name in names:
        np.testing.assert_allclose(result.summary.loc[name].to_numpy(),
                                   _one_call(name, _factors()[name]).summary().to_numpy(), **TOL)


def test_tradable_screen_equals_the_tradable_one_call_analysis(demo_store, client):
    """tradable=True: the trade flags are read once with the shared inputs (the workers see no store); the
    summary rows and the full results equal the one-call analysis with tradable."""
    names = ["rev5", "vol10", "rev20_style"]
    result = screen({n: _factors()[n] for n in names}, period=PERIODS, client=client, progress=False, tradable=True,
                    **WINDOW, **OPTIONS)
    assert list(result.errors) == []
    for name in names:
        value = _factors()[name]
        options = dict(OPTIONS, tradable=True, **(value[1] if isinstance(value, tuple) else {}))
        want = factor_analysis(_expression(value), PERIODS, **WINDOW, **options)
        np.testing.assert_allclose(result.summary.loc[name].to_numpy(), want.summary().to_numpy(), **TOL)
        got = result.result(name)
        _assert_same_analysis(got, want)
        for table in ("naive_top_minus_bottom_returns", "quantile_blocked_entries"):
            pd.testing.assert_frame_equal(getattr(got.quantile_analysis, table),
                                          getattr(want.quantile_analysis, table), **_frame_tol())
        pd.testing.assert_frame_equal(got.factor_return_analysis.naive_factor_returns,
                                      want.factor_return_analysis.naive_factor_returns, **_frame_tol())


def test_tables_ranking_and_report(screened, tmp_path):
    corr = screened.correlation
    assert list(corr.index) == screened.factors and np.allclose(np.diag(corr), 1.0)
    np.testing.assert_allclose(corr.to_numpy(), corr.to_numpy().T, atol=1e-6)
    # The same expression written twice correlates perfectly; variants of one factor closely.
    assert corr.loc["rev20", "text_rev20"] == pytest.approx(1.0, abs=1e-5)
    assert corr.loc["gap10", "gap20"] > 0.5
    ranked = screened.ranked(5)
    assert list(ranked.index) == list(ranked["IR"].abs().sort_values(ascending=False).index)
    assert (screened.coverage.to_numpy() > 0).all() and (screened.coverage.to_numpy() <= 60).all()
    with pytest.raises(ValueError, match="period: expect one of P_1, P_5"):
        screened.ranked(20)
    path = screened.save(tmp_path / "deep" / "screen.html")
    text = path.read_text(encoding="utf-8")
    assert "cdn.bokeh.org" not in text and "Bokeh" in text and "rev20_style" in text
    assert "rev20" in screened._repr_html_()


def test_shared_subexpressions_and_leaves_are_planned_once(demo_store):
    close = Factor("close")
    base = MA(close, 5)
    factors = {"a": "MA(Factor('close'), 5) / MA(Factor('close'), 20)", "b": MA(Factor("close"), 5) * 2,
               "c": base - Factor("volume"), "d": STD(close, 5)}
    entries, errors = _screen._entries(factors, _screen._settings(PERIODS, None, {}))
    context = _screen._context(entries, errors, WINDOW["start_date"], WINDOW["end_date"],
                               _screen._settings(PERIODS, None, {}), ic_decay=False, industry_ic=False)
    assert errors == {}
    assert [repr(node) for node, _ in context.shared.values()] == ["MA(Factor('close'), 5)"]
    assert sorted(repr(_node) for _node in _leaf_nodes(entries)) == ["Factor('close')", "Factor('volume')"]
    assert len(context.leaves) == 2
    # Keys: equal structure is one computation; another window or an anonymous function is not.
    key = _screen._node_key
    assert key(MA(Factor("close"), 5)) == key(base) != key(MA(close, 6))
    assert key(CombinedFactor(lambda x: x, close)) != key(CombinedFactor(lambda x: x, close))


def test_factors_sharing_a_subexpression_run_in_one_task_that_keeps_it_while_needed(demo_store, monkeypatch):
    """Expressions sharing a sub-expression are one task (an expression's variants always together), split
    evenly when the family outgrows a task; within it a shared panel is evaluated once and dropped once no later
    factor reads it (nor its parts, once the whole is kept)."""
    from tessel import engine_v2

    close, volume = Factor("close"), Factor("volume")
    ret = close / REF(close, 1) - 1
    factors = {"vol5": STD(ret, 5), "vol5_ind": (STD(ret, 5), {"neutralization": "industry"}), "vol10": STD(ret, 10),
               "rank5": TS_RANK(ret, 5), "gap": close / MA(close, 5) - 1, "turn": MA(volume, 5) / MA(volume, 20)}
    settings = _screen._settings(PERIODS, None, {})
    entries, errors = _screen._entries(factors, settings)
    context = _screen._context(entries, errors, WINDOW["start_date"], WINDOW["end_date"], settings, ic_decay=False,
                               industry_ic=False)
    names = lambda tasks: [[e.name for e in task] for task in tasks]  # noqa: E731
    # Tasks of up to 2 factors for one worker (a third of the factors per worker), 1 for two: the family of `ret`
    # split evenly, the variants of vol5 kept together; the largest tasks first.
    assert names(_screen._tasks(entries, context.shared, 1)) == [["vol5", "vol5_ind"], ["vol10", "rank5"], ["gap"],
                                                                 ["turn"]]
    assert names(_screen._tasks(entries, context.shared, 2)) == [["vol5", "vol5_ind"], ["vol10"], ["rank5"], ["gap"],
                                                                 ["turn"]]

    evaluated = []

    class Counting(engine_v2._Evaluator):
        def value(self, node):
            if self._key(node) not in self._memo:
                evaluated.append(repr(node))
            return super().value(node)

    monkeypatch.setattr(engine_v2, "_Evaluator", Counting)
    task = [entries[name] for name in ("vol5", "vol5_ind", "vol10", "rank5")]
    assert all(not isinstance(factor, Exception) for _, factor in _screen._each_prepared(context, task, 0, 9, None))
    assert [evaluated.count(repr(node)) for node in (REF(close, 1), close / REF(close, 1), ret)] == [1, 1, 1]

    label = {repr(node): label for node, label in entries["vol5"].pairs}
    whole, parts = label[repr(ret)], [label[repr(REF(close, 1))], label[repr(close / REF(close, 1))]]
    for later, left in (([entries["rank5"]], [whole]), ([entries["gap"]], []), ([], [])):
        kept = {(k, 0, 10): None for k in [whole] + parts}
        _screen._keep_for(kept, later)
        assert [k for k, _, _ in kept] == left


def _leaf_nodes(entries):
    found = {}
    for entry in entries.values():
        for node, label in entry.pairs:
            if not node.sub_factors:
                found[label] = node
    return found.values()


def test_bad_factors_fail_alone(screened, client):
    def broken(x):
        raise RuntimeError("no good\nsecond line")

    factors = {"ok": _factors()["rev5"], "syntax": "Factor('close') +* 2", "field": Factor("no_such_field"),
               "raises": CombinedFactor(broken, Factor("close")), "number": 3,
               "option": (_factors()["rev5"], {"universe": "000300.XSHG"}),
               "empty": pd.DataFrame()}
    result = screen(factors, period=PERIODS, client=client, progress=False, **WINDOW, **OPTIONS)
    assert result.factors == ["ok"]
    np.testing.assert_allclose(result.summary.loc["ok"].to_numpy(), screened.summary.loc["rev5"].to_numpy(), **TOL)
    errors = result.errors
    assert list(errors.index) == ["syntax", "field", "raises", "number", "option", "empty"]
    assert errors["raises"] == "RuntimeError: no good"
    assert "unknown daily bar field" in errors["field"] and "bad factor expression" in errors["syntax"]
    assert "apply to the whole screen" in errors["option"]
    with pytest.raises(ValueError, match="failed in the screen"):
        result.result("raises")
    with pytest.raises(KeyError):
        result.result("nope")


@pytest.mark.parametrize("kwargs, message", [
    (dict(neutralization="sector"), "neutralization: expect one of"),
    (dict(winsorization="mad"), "unexpected keyword argument"),
    (dict(chunk_dates=0), "chunk_dates: expect None or a positive integer"),
    (dict(workers=0), "workers: expect a positive integer"),
    (dict(client=42), "client: expect None, a scheduler address"),
    (dict(benchmark=None), "Benchmark required!"),
])
def test_bad_screen_options(demo_store, kwargs, message):
    with pytest.raises((ValueError, TypeError), match=message):
        screen({"rev5": _factors()["rev5"]}, period=PERIODS, progress=False, **WINDOW, **kwargs)


def test_factor_panels_are_screened_beside_expressions(screened, client):
    from tessel.notebook import execute_factor

    ids = list(screened._context.columns)
    dates = screened._context.grid[screened._context.first:]
    data = execute_factor(_factors()["rev10"], ids, dates[0], dates[-1])
    before = data.copy()
    result = screen({"panel": data, "rev5": _factors()["rev5"]}, period=PERIODS, client=client, progress=False,
                    **WINDOW, **OPTIONS)
    pd.testing.assert_frame_equal(data, before)  # the user's panel is left as it was
    np.testing.assert_allclose(result.summary.loc["panel"].to_numpy(), screened.summary.loc["rev10"].to_numpy(),
                               **TOL)


def test_a_worker_killed_mid_screen(demo_store, client, one_calls):
    """SIGKILL one worker process while it runs a factor: Dask reruns its tasks and the screen is unchanged."""
    def slow(x):
        time.sleep(0.4)
        return x * 1.0

    names = ["rev3", "rev5", "rev10", "vol5", "vol10", "gap5", "gap10", "turn"]
    factors = {n: CombinedFactor(slow, _factors()[n]) for n in names}
    pids = client.run(os.getpid)
    killed = []

    def kill_one():
        deadline = time.time() + 60
        while time.time() < deadline and not killed:
            for address, keys in client.processing().items():
                if any(str(k).startswith("screen-factor") for k in keys) and address in pids:
                    os.kill(pids[address], signal.SIGKILL)
                    killed.append(address)
                    return
            time.sleep(0.05)

    killer = threading.Thread(target=kill_one)
    killer.start()
    try:
        result = screen(factors, period=PERIODS, client=client, progress=False, **WINDOW, **OPTIONS)
    finally:
        killer.join()
    assert killed, "no worker was running a factor"
    assert list(result.errors) == []
    for name in names:
        np.testing.assert_allclose(result.summary.loc[name].to_numpy(), one_calls[name].summary().to_numpy(), **TOL)
    client.wait_for_workers(2, timeout=60)


@pytest.mark.parametrize("text, message", [
    ("rev5 -(Factor('close'))\n", 'line 1 of .*expect "name: expression"'),
    ("a: Factor('close')\n\na: Factor('open')\n", "line 3 of .*the name 'a' is used twice"),
    ("# nothing here\n\n", "holds no factor"),
])
def test_factor_file_errors(tmp_path, text, message):
    from tessel.cli import CliError, read_factor_file

    path = tmp_path / "factors.txt"
    path.write_text(text, encoding="utf-8")
    with pytest.raises(CliError, match=message):
        read_factor_file(path)


def test_cli_screen_on_a_scheduler(demo_store, client, tmp_path, capsys):
    from tessel.cli import main

    path = tmp_path / "factors.txt"
    path.write_text("# reversal\nrev5: -(Factor('close') / REF(Factor('close'), 5) - 1)\n"
                    "vol10: STD(Factor('close') / REF(Factor('close'), 1) - 1, 10)\nbroken: Factor('close') +* 1\n",
                    encoding="utf-8")
    out_file = tmp_path / "screen.html"
    code = main(["screen", "--factors", str(path), "--start", WINDOW["start_date"], "--end", WINDOW["end_date"],
                 "--period", "1,5", "--scheduler", client.scheduler.address, "--neutralization", "industry",
                 "--descending", "--out", str(out_file)])
    out = capsys.readouterr().out
    assert code == 0 and out_file.stat().st_size > 100_000
    assert "top 2 of 2 factors by |IR|, P_1" in out and "failed: broken: " in out and "rev5" in out
