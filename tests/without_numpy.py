"""Checks the module where NumPy cannot be imported: it imports, its
documentation reads, and NumPy's own import error comes from the first call
that needs an array, in the documented order.

Run as a script, in an environment without NumPy, or with --block-numpy to
make every `import numpy` fail (then it also checks that a later call, once
NumPy can be imported, succeeds). Exits non-zero on any failed check.
"""

import sys

if "--block-numpy" in sys.argv:
    sys.modules["numpy"] = None

try:
    import numpy  # noqa: F401
except ImportError as error:
    expected = (type(error), str(error))
else:
    sys.exit("NumPy is importable here: nothing to check")

import _quorvex

assert _quorvex.__doc__ == "Optimized C++ solvers with batch kernel evaluation"
assert _quorvex.solve_volterra.__doc__.startswith("solve_volterra(kernel_func: ")
assert _quorvex.evaluate_kernel_batch.__doc__.startswith("evaluate_kernel_batch(kernel_func: ")

calls = []


def kernel(tau):
    calls.append(tau)
    return tau


def outcome(call):
    try:
        call()
    except Exception as error:  # the outcome is what is checked
        return (type(error), str(error))
    return None


# The point count is checked before any array exists.
assert outcome(lambda: _quorvex.solve_volterra(kernel, 1.0, -1)) == (ValueError, "vector too long")
# Arguments that do not match are refused without NumPy.
assert outcome(lambda: _quorvex.solve_volterra(kernel, 1.0, 3.0))[0] is TypeError
# The lag array is the first thing a solve needs NumPy for; the kernel never runs.
assert outcome(lambda: _quorvex.solve_volterra(kernel, 1.0, 3)) == expected
# The array converter needs NumPy even for arguments it would then refuse.
assert outcome(lambda: _quorvex.evaluate_kernel_batch(None, None)) == expected
assert outcome(lambda: _quorvex.evaluate_kernel_batch(kernel, [1.0])) == expected
assert calls == []

# The public package imports without NumPy too, and its calls fail as the
# private module's do, after their own checks and before the kernel runs.
import quorvex  # noqa: E402

assert "numpy" not in sys.modules or sys.modules["numpy"] is None
assert outcome(lambda: quorvex.solve_volterra(kernel, 1.0, 3, method="trapz"))[0] is ValueError
assert outcome(lambda: quorvex.solve_volterra(kernel, 1.0, 3)) == expected
assert outcome(lambda: quorvex.solve(kernel, 1.0, 3)) == expected
assert outcome(lambda: quorvex.evaluate_kernel_batch(kernel, [1.0])) == expected
assert calls == []

if "--block-numpy" in sys.argv:
    # A failed first use is retried once NumPy can be imported.
    del sys.modules["numpy"]
    t, x = _quorvex.solve_volterra(kernel, 1.0, 3)
    assert len(calls) == 1 and t.tolist() == [0.0, 0.5, 1.0]

print("without NumPy: all checks passed")
