"""numpy arrays made inside tessel's calls take their memory from the panel allocator; nothing else changes."""

from __future__ import annotations

import gc
import threading

import numpy as np
import pandas as pd
import pytest
from numpy._core.multiarray import get_handler_name

from tessel import REF, Factor, _core
from tessel._panel import panel_memory

DEFAULT = get_handler_name()
OURS = "tessel_panel_memory"


def _pipeline(frame):
    # pandas and numpy temporaries of every size: casts, copies, fills, reductions, a resize.
    out = frame.ffill().pct_change(fill_method=None).rank(axis=1)
    codes = (frame.fillna(0) * 10).astype(np.int16).to_numpy().astype(np.int64)
    grown = np.ascontiguousarray(out.to_numpy()).copy()
    grown.resize(grown.size + 1_000_000, refcheck=False)
    return out, codes, grown, np.zeros(len(grown)).sum()


def test_arrays_made_inside_use_panel_memory_and_give_the_same_values():
    rng = np.random.default_rng(3)
    values = rng.normal(size=(700, 900))
    values[rng.random(values.shape) < 0.1] = np.nan
    frame = pd.DataFrame(values)
    outside = _pipeline(frame)
    before = _core.panel_memory_stats()["live_bytes"]
    with panel_memory():
        assert get_handler_name() == OURS
        inside = _pipeline(frame)
    assert get_handler_name() == DEFAULT
    assert get_handler_name(inside[1]) == OURS and get_handler_name(inside[2]) == OURS  # views report None
    assert _core.panel_memory_stats()["live_bytes"] > before
    pd.testing.assert_frame_equal(inside[0], outside[0])
    np.testing.assert_array_equal(inside[1], outside[1])
    assert inside[2][: outside[2].size - 1_000_000].tobytes() == outside[2][: outside[2].size - 1_000_000].tobytes()
    assert inside[3] == outside[3] == 0
    del inside  # freed outside the block, through the allocator that made them
    assert _core.panel_memory_stats()["live_bytes"] == before


def test_the_handler_is_restored_when_blocks_nest_or_fail_and_other_threads_keep_numpys():
    seen = {}
    with pytest.raises(RuntimeError):
        with panel_memory():
            with panel_memory():
                pass
            assert get_handler_name() == OURS
            worker = threading.Thread(target=lambda: seen.update(name=get_handler_name(np.empty(1 << 20))))
            worker.start()
            worker.join()
            raise RuntimeError("inside")
    assert get_handler_name() == DEFAULT
    assert seen["name"] == DEFAULT


@pytest.mark.parametrize("handler", [object(), 1, "mem_handler"])
def test_set_array_memory_refuses_anything_but_a_handler(handler):
    with pytest.raises(ValueError, match="numpy data memory handler"):
        _core.set_array_memory(handler)
    assert get_handler_name() == DEFAULT


def test_factor_analysis_leaves_nothing_for_the_garbage_collector(demo_store):
    # The steps' timing and counting wrappers held their steps in reference cycles: the shared inputs (market
    # panels) stayed alive until the collector ran, and the next analysis could not reuse their memory.
    from tessel.analysis.factor_analysis import _SharedInputs
    from tessel.notebook import factor_analysis

    gc.collect()
    gc.disable()
    try:
        result = factor_analysis(-(Factor("close") / REF(Factor("close"), 5) - 1), [1, 5],
                                 start_date="2017-03-01", end_date="2017-12-29", neutralization="industry_style")
        assert get_handler_name() == DEFAULT
        del result
        assert not [o for o in gc.get_objects() if isinstance(o, _SharedInputs)]
    finally:
        gc.enable()


def _mapping_of(address):
    """The /proc/self/smaps fields of the mapping that holds ``address``."""
    fields, inside = {}, False
    with open("/proc/self/smaps") as smaps:
        for line in smaps:
            head = line.split()[0]
            if "-" in head and not head.endswith(":"):
                lo, hi = (int(x, 16) for x in head.split("-"))
                inside = lo <= address < hi
            elif inside:
                fields[head.rstrip(":")] = line.split()[1]
    return fields


@pytest.mark.skipif(not __import__("os").path.exists("/proc/self/smaps"), reason="Linux only")
def test_fresh_blocks_take_the_pages_the_allocator_reports():
    # On a virtual machine whose host takes back free memory, huge pages are the dear ones: the allocator
    # must then really keep its blocks on 4 KiB pages.
    _core.release_panel_memory()  # a fresh block, one mapping
    block = _core.empty_values(16 << 20)  # 128 MB, written through
    block[:] = 1.0
    fields = _mapping_of(block.ctypes.data)
    if _core.panel_memory_stats()["pages"] == "4 KiB":
        assert fields["AnonHugePages"] == "0"
    else:
        assert _core.panel_memory_stats()["pages"] == "huge"
    assert int(fields["Rss"]) >= 128 << 10
