"""The benchmarks' gate on a build timed against itself (bench/harness.py),
which bench/compare_march.py, bench/placement.py, bench/small_march.py and
bench/call_cost.py share: a row is timed again while that ratio lies
outside the band."""

import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]


@pytest.mark.parametrize(
    "itself, attempts, timed",
    [
        ([1.0, 1.5], 3, 1),
        ([1.02, 0.995, 1.5], 3, 2),
        ([1.02, 0.97, 1.05, 1.0], 3, 3),
        (["high edge", 1.5], 3, 1),
        (["low edge", 1.5], 3, 1),
        ([1.5, 1.0], 1, 1),
    ],
    ids=["within", "again-then-within", "gives-up-after-attempts", "high-edge", "low-edge", "one-attempt"],
)
def test_a_bench_row_is_timed_again_while_the_build_against_itself_is_out(itself, attempts, timed):
    # compare_march.py and placement.py share this gate: every timing shown,
    # the last one kept, the band 1.00 ± SELF_TOLERANCE inclusive.
    sys.path.insert(0, str(ROOT / "bench"))
    try:
        import harness
    finally:
        sys.path.remove(str(ROOT / "bench"))
    edges = {"high edge": 1.0 + harness.SELF_TOLERANCE, "low edge": 1.0 - harness.SELF_TOLERANCE}
    rows = iter([edges.get(ratio, ratio) for ratio in itself])
    shown = []
    last = harness.timed_until_steady(lambda: next(rows), lambda row: row, shown.append, attempts)
    assert shown == [edges.get(ratio, ratio) for ratio in itself[:timed]]
    assert last == shown[-1]
