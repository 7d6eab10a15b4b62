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
])
def test_bad_expressions(text, message):
    with pytest.raises(CliError, match=message):
        parse_expression(text)


@pytest.mark.parametrize("argv, message", [
    (["--factor", "Factor('close'", "--start", "2017-03-01", "--end", "2017-06-30"], "bad factor expression"),
    (["--factor", "Factor('close')", "--start", "2017-01-28", "--end", "2017-01-29"], "no trading dates between"),
    (["--factor", "Factor('close')", "--start", "2017-03-01", "--end", "2017-06-30", "--universe", "NOPE.XSHG"],
     "unknown order_book_id"),
    (["--factor", "Factor('close')", "--start", "2017-03-01", "--end", "2017-06-30", "--period", "1,x"],
     "--period"),
])
def test_errors_are_one_line(demo_store, capsys, tmp_path, argv, message):
    assert main(["analyze", *argv, "--out", str(tmp_path / "r.html")]) == 2
    err = capsys.readouterr().err.strip().splitlines()
    assert err[-1].startswith("tessel: error:") and message in err[-1]
    assert not any("Traceback" in line for line in err)
    assert not (tmp_path / "r.html").exists()
