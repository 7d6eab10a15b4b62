"""The tessel command line: expression parsing and one-line errors."""

from __future__ import annotations

import pytest

from tessel.cli import CliError, main, parse_expression


@pytest.mark.parametrize("text, shown", [
    ("-(Factor('close') / REF(Factor('close'), 20) - 1)", "-"),
    ("TS_RANK(MA(Factor('volume'), 5), 10)", "TS_RANK"),
    ("RANK(-DELTA(Factor('close'), 20))", "CrossSectional(rank"),
    ("Factor('close') ** 2 + 1.5", "close"),
])
def test_expressions_of_the_public_factories(text, shown):
    from tessel.interface import AbstractFactor

    factor = parse_expression(text)
    assert isinstance(factor, AbstractFactor) and shown in repr(factor)


@pytest.mark.parametrize("text, message", [
    ("Factor('close'", "bad factor expression"),
    ("__import__('os')", "unknown name '__import__'"),
    ("Factor('close').__class__", "Attribute is not allowed"),
    ("[x for x in ()]", "ListComp is not allowed"),
    ("Foo('close')", "unknown name 'Foo'"),
    ("1 + 2", "it gives int, not a factor"),
    # Constant arithmetic is bounded in size (and so in time); every evaluation error is the same one line.
    ("Factor('close') * 10**10**10", "too large"),
    ("Factor('c' * 10**10)", "too large"),
    ("Factor('close') + (1 << 10**9)", "too large"),
    ("Factor('%s' * 100 % 5)", "formatting"),
    ("Factor('close') + 1/0", "division by zero"),
    ("Factor('close') + 2.0 ** 10000", "Numerical result out of range"),
    ("+".join(["Factor('close')"] * 3000), "nested more than 100 levels"),
    ("+".join(["Factor('close')"] * 120), "nested more than 100 levels"),
    ("TOP(Factor('close'), threshold=Factor)", r"TOP\(\): threshold should be a number"),
    ("QUANTILE(Factor('close'), bins=2.5)", r"QUANTILE\(\): bins should be an integer, got 2.5"),
    ("RANK(5)", r"RANK\(\): expected a factor expression"),
    ("INDUSTRY_NEUTRALIZE(Factor('close'), source='nope')", "source must be one of 'sws', .*got 'nope'"),
    ("CS_FILLNA(Factor('close'), 'nope')", "source must be one of"),
    ("Factor('close')(1)", "not callable"),
])
def test_bad_expressions(text, message):
    with pytest.raises(CliError, match=message) as err:
        parse_expression(text)
    line = str(err.value)
    assert line.startswith("bad factor expression ") and "\n" not in line and len(line) < 400


def test_expressions_with_large_but_bounded_constants():
    factor = parse_expression("TS_MAX(Factor('close'), 2**58 + 2**1000 % 7) * 1e300")
    assert "TS_MAX(Factor('close'), 288230376151711746)" in repr(factor)


@pytest.mark.parametrize("argv, message", [
    (["--factor", "Factor('close'", "--start", "2017-03-01", "--end", "2017-06-30"], "bad factor expression"),
    (["--factor", "Factor('close')", "--start", "2017-01-28", "--end", "2017-01-29"], "no trading dates between"),
    (["--factor", "Factor('close')", "--start", "2017-03-01", "--end", "2017-06-30", "--universe", "NOPE.XSHG"],
     "unknown order_book_id"),
    (["--factor", "Factor('close')", "--start", "2017-03-01", "--end", "2017-06-30", "--period", "1,x"],
     "--period"),
    (["--factor", "Factor('close')", "--universe", "000030.XSHE,NOPE.XSHE"],
     "universe: unknown order_book_id(s) NOPE.XSHE"),
])
def test_errors_are_one_line(demo_store, capsys, tmp_path, argv, message):
    assert main(["analyze", *argv, "--out", str(tmp_path / "r.html")]) == 2
    err = capsys.readouterr().err.strip().splitlines()
    assert err[-1].startswith("tessel: error:") and message in err[-1]
    assert not any("Traceback" in line for line in err)
    assert not (tmp_path / "r.html").exists()


@pytest.mark.parametrize("argv, seen", [
    (["--store", "a.duckdb", "analyze", "--factor", "F"], {"store": "a.duckdb", "winzorization": "mad"}),
    (["analyze", "--factor", "F", "--store", "b.duckdb", "--winsorization", "std"],
     {"store": "b.duckdb", "winzorization": "std"}),
    (["--store", "a.duckdb", "analyze", "--store", "b.duckdb", "--factor", "F", "--winzorization", "none"],
     {"store": "b.duckdb", "winzorization": "none"}),
    (["analyze", "--factor=-F"], {"store": None, "factor": "-F", "start": None, "end": None}),
])
def test_option_spellings(argv, seen):
    from tessel.cli import build_parser

    args = vars(build_parser().parse_args(argv))
    assert {k: args[k] for k in seen} == seen


def test_analyze_in_the_users_terms(demo_store, capsys, tmp_path):
    # An expression starting with '-' after --factor, the store after the command, a stock as benchmark.
    argv = ["analyze", "--factor", "-Factor('close')", "--start", "2017-03-01", "--end", "2017-04-28",
            "--period", "1", "--benchmark", "000030.XSHE", "--store", str(demo_store),
            "--out", str(tmp_path / "r.html"),
            "--universe", "000030.XSHE, 000081.XSHE,000141.XSHE,000145.XSHE,000519.XSHE,000751.XSHE"]
    assert main(argv) == 0
    err = capsys.readouterr().err.splitlines()
    assert "universe of 6 ids" in err[0]
    assert "warning: Invalid benchmark: 000030.XSHE is not INDX order_book_id." in err
    assert not any("Warning" in line or ".py" in line for line in err)


def test_report_path_that_is_a_directory(demo_store, capsys, tmp_path):
    target = tmp_path / "reports"
    target.mkdir()
    argv = ["analyze", "--factor", "Factor('close')", "--start", "2017-03-01", "--end", "2017-04-28", "--out",
            str(target)]
    assert main(argv) == 2
    err = capsys.readouterr().err.strip().splitlines()
    assert err == [f"tessel: error: the report path {target} is a directory; give a file name such as "
                   f"{target / 'report.html'}"]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["reports"] and not any(target.iterdir())


def test_the_analysis_modules_load_without_the_heavy_ones():
    # A fresh `tessel analyze` pays for every import before its first step: plotting loads when the report is
    # drawn, the cluster library only for a screen, the statistics package's distributions not at all.
    import subprocess
    import sys

    code = ("import sys, tessel, tessel.cli, tessel.notebook, tessel.analysis, vantix; "
            "print(sorted(m for m in ('bokeh', 'dask', 'distributed', 'scipy.stats') if m in sys.modules))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == "[]"
