"""_quorvex's argument converters against the binding library's own.

_quorvex converts its double, 64-bit integer and float64 array arguments with
a copy of the binding library's rules, changed in one respect only: what is
not an Exception (KeyboardInterrupt, SystemExit) raised while converting
reaches the caller instead of becoming a mismatch. plain_bindings (built into
build/native from tests/native/plain_bindings.cpp, with the library version
the package is built with) has the same routines with the library's own
converters; the two must accept the same values, with the same bits, and
refuse the same ones with the same TypeError text, so that a release of the
library that moves a rule fails here."""

import decimal
import fractions
import importlib.util
import math
import os
import re
import struct
import tomllib

import _quorvex
import numpy as np
import pytest
from conftest import FloatLike, IndexLike, IntLike, native_dir

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The largest n_points a grid may have; beyond it (and below 0) a solve
# refuses with "vector too long" after the conversion.
MAX_POINTS = 2**61 - 1
DIMENSIONS = re.compile(r"array has incorrect number of dimensions: (\d+); expected 1")


@pytest.fixture(scope="module")
def plain():
    found = sorted(native_dir().glob("plain_bindings.*.so"))
    if not found:
        if os.environ.get("QUORVEX_REQUIRE_NATIVE"):
            pytest.fail(f"no plain_bindings module in {native_dir()}: `make test` builds it")
        pytest.skip(f"no plain_bindings module in {native_dir()} (`make test` builds it)")
    spec = importlib.util.spec_from_file_location("plain_bindings", found[0])
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_the_plain_module_has_the_library_version_the_package_is_built_with(plain):
    with open(os.path.join(ROOT, "pyproject.toml"), "rb") as f:
        requires = tomllib.load(f)["build-system"]["requires"]
    assert f"pybind11=={plain.library_version}" in requires


class FloatAndIndex:
    def __float__(self):
        return 2.5

    def __index__(self):
        return 7


class FloatReturningInt:
    def __float__(self):
        return 3


class IndexReturningFloat:
    def __index__(self):
        return 3.0


class FloatRaising:
    def __float__(self):
        raise ValueError("no number")


class FloatSubclass(float):
    pass


class IntSubclass(int):
    pass


INPUTS = {
    "int": 3,
    "negative-int": -3,
    "zero": 0,
    "True": True,
    "False": False,
    "float": 2.5,
    "negative-zero": -0.0,
    "integral-float": 3.0,
    "nan": math.nan,
    "negative-nan": -math.nan,
    "inf": math.inf,
    "negative-inf": -math.inf,
    "subnormal": 5e-324,
    "__float__": FloatLike(),
    "__index__": IndexLike(),
    "__int__": IntLike(),
    "__float__-and-__index__": FloatAndIndex(),
    "__float__-returning-int": FloatReturningInt(),
    "__index__-returning-float": IndexReturningFloat(),
    "__float__-raising": FloatRaising(),
    "float-subclass": FloatSubclass(1.5),
    "int-subclass": IntSubclass(4),
    "numpy-float64": np.float64(2.5),
    "numpy-float32": np.float32(2.5),
    "numpy-float16": np.float16(2.5),
    "numpy-longdouble": np.longdouble(2.5),
    "numpy-int8": np.int8(3),
    "numpy-int16": np.int16(3),
    "numpy-int32": np.int32(3),
    "numpy-int64": np.int64(3),
    "numpy-uint8": np.uint8(3),
    "numpy-uint64": np.uint64(3),
    "numpy-uint64-max": np.uint64(2**64 - 1),
    "numpy-bool": np.bool_(True),
    "numpy-complex128": np.complex128(1 + 2j),
    "numpy-complex64-real": np.complex64(3),
    "numpy-timedelta64": np.timedelta64(3, "s"),
    "numpy-datetime64": np.datetime64("2020-01-01"),
    "numpy-str": np.str_("2.5"),
    "numpy-bytes": np.bytes_(b"2.5"),
    "numpy-void": np.void(b"\x00" * 8),
    "numpy-object-array": np.array([2.5], dtype=object),
    "0-d-float-array": np.array(2.5),
    "0-d-int-array": np.array(3),
    "1-d-float-array": np.array([2.5]),
    "1-d-int-array": np.array([1, 2, 3]),
    "2-d-array": np.array([[1.0, 2.0]]),
    "float32-array": np.array([0.1, 2.5], dtype=np.float32),
    "empty-list": [],
    "Decimal": decimal.Decimal("2.5"),
    "Fraction": fractions.Fraction(5, 2),
    "str": "2.5",
    "bytes": b"2.5",
    "None": None,
    "complex": 1 + 2j,
    "2**63-1": 2**63 - 1,
    "2**63": 2**63,
    "-2**63": -(2**63),
    "-2**63-1": -(2**63) - 1,
    "2**64": 2**64,
    "object": object(),
}


def zero_kernel(tau):
    return np.zeros_like(tau)


class LagsKept:
    """A kernel that keeps the lags it is given (and shows as the same
    argument in either module's mismatch text)."""

    def __init__(self):
        self.received = []

    def __call__(self, tau):
        self.received.append(np.array(tau, copy=True))
        return tau

    def __repr__(self):
        return "LagsKept()"


def refused_or(call, observe):
    """("refused", the TypeError's text) or ("accepted", what observe makes of
    the call's result)."""
    try:
        result = call()
    except TypeError as error:
        return "refused", str(error)
    return "accepted", observe(result)


def bits(value):
    return struct.unpack("<Q", struct.pack("<d", value))[0]


def lags_seen(array):
    """What shows of a converted lag array: its dtype, shape and bytes when
    it is one-dimensional (what _quorvex hands its kernel), else its number
    of dimensions (which _quorvex refuses once converted)."""
    if array.ndim != 1:
        return ("dimensions", array.ndim)
    return (array.dtype.str, array.shape, array.tobytes())


def points_seen(points):
    """What shows of a converted n_points: the grid's length, or that a solve
    refuses it as "vector too long"."""
    if points < 0 or points > MAX_POINTS:
        return "vector too long"
    # A size the test can solve: another accepted value would need another
    # way to be seen.
    assert points <= 1000
    return points


def library_outcome(plain, argument, value):
    if argument == "x0":
        return refused_or(lambda: plain.solve_volterra(zero_kernel, 1.0, 1, value), lambda r: bits(r[2]))
    if argument == "n_points":
        return refused_or(lambda: plain.solve_volterra(zero_kernel, 1.0, value), lambda r: points_seen(r[1]))
    return refused_or(lambda: plain.evaluate_kernel_batch(LagsKept(), value), lags_seen)


def quorvex_outcome(argument, value):
    if argument == "x0":
        return refused_or(
            lambda: _quorvex.solve_volterra(zero_kernel, 1.0, 1, value), lambda r: bits(r[1][0])
        )
    if argument == "n_points":
        try:
            return refused_or(lambda: _quorvex.solve_volterra(zero_kernel, 1.0, value), lambda r: len(r[0]))
        except ValueError as error:
            assert str(error) == "vector too long"
            return "accepted", str(error)
    kernel = LagsKept()
    try:
        outcome = refused_or(lambda: _quorvex.evaluate_kernel_batch(kernel, value), lambda _: None)
    except ValueError as error:
        dimensions = DIMENSIONS.fullmatch(str(error))
        assert dimensions, error
        return "accepted", ("dimensions", int(dimensions.group(1)))
    if outcome[0] == "refused":
        return outcome
    (lags,) = kernel.received
    return "accepted", lags_seen(lags)


# A double (x0), a 64-bit integer (n_points), a float64 array (tau_array),
# and the same as a list's one element.
ARGUMENTS = {
    "x0": lambda value: ("x0", value),
    "n_points": lambda value: ("n_points", value),
    "tau_array": lambda value: ("tau_array", value),
    "tau_array-element": lambda value: ("tau_array", [value]),
}


@pytest.mark.parametrize("name", INPUTS)
@pytest.mark.parametrize("argument", ARGUMENTS)
def test_quorvex_converts_as_the_library_does(plain, argument, name):
    argument, value = ARGUMENTS[argument](INPUTS[name])
    assert quorvex_outcome(argument, value) == library_outcome(plain, argument, value)


class Raising:
    """Raises `error` from whichever conversion is asked of it."""

    def __init__(self, error):
        self.error = error

    def _raise(self, *args, **kwargs):
        raise self.error

    __float__ = __index__ = __int__ = __array__ = __len__ = _raise

    def __repr__(self):
        return f"Raising({type(self.error).__name__})"


@pytest.mark.parametrize("argument", ARGUMENTS)
@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(3)], ids=["interrupt", "exit"])
def test_what_is_not_an_exception_is_the_one_difference(plain, argument, error):
    # The library turns it into a mismatch; _quorvex lets it through.
    argument, value = ARGUMENTS[argument](Raising(error))
    assert library_outcome(plain, argument, value)[0] == "refused"
    with pytest.raises(type(error)) as info:
        quorvex_outcome(argument, value)
    assert info.value is error
