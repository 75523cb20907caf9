"""How arguments are matched and converted before a routine runs."""

import fractions
import signal

import _quorvex
import numpy as np
import pytest
from conftest import FloatLike, IndexLike, IntLike

SOLVE_OVERLOAD = (
    "(kernel_func: collections.abc.Callable, t_max: typing.SupportsFloat, "
    "n_points: typing.SupportsInt, x0: typing.SupportsFloat = 1.0, "
    "method: str = 'trapezoidal') -> tuple"
)
BATCH_OVERLOAD = (
    "(kernel_func: collections.abc.Callable, "
    "tau_array: typing.Annotated[numpy.typing.ArrayLike, numpy.float64]) "
    "-> numpy.typing.NDArray[numpy.float64]"
)


def incompatible(name, overload, invoked):
    return (
        f"{name}(): incompatible function arguments. The following argument types are supported:\n"
        f"    1. {overload}\n\nInvoked with: {invoked}"
    )


def kernel(tau):
    return 1.0 + tau


class BadRepr:
    def __repr__(self):
        raise RuntimeError("no repr")


# (argument name, value, accepted): each is passed to solve_volterra(kernel, 1.0, 3)
# in place of that parameter.
CONVERSIONS = [
    ("t_max", 2, True),
    ("t_max", True, True),
    ("t_max", FloatLike(), True),
    ("t_max", IndexLike(), True),
    ("t_max", np.float32(1.5), True),
    ("t_max", fractions.Fraction(1, 2), True),
    ("t_max", "1.0", False),
    ("t_max", None, False),
    ("t_max", 1j, False),
    ("n_points", True, True),
    ("n_points", IndexLike(), True),
    ("n_points", IntLike(), True),
    ("n_points", np.int64(4), True),
    ("n_points", 3.0, False),
    ("n_points", np.float64(3.0), False),
    ("n_points", "3", False),
    ("n_points", None, False),
    ("n_points", 2**63, False),
    ("n_points", -(2**63) - 1, False),
    ("x0", 3, True),
    ("x0", FloatLike(), True),
    ("x0", "1", False),
    ("method", b"rectangle", True),
    ("method", bytearray(b"x"), True),
    ("method", "\u00e9", True),
    ("method", None, False),
    ("method", 1, False),
    ("method", "\ud800", False),
    ("kernel_func", np.exp, True),
    ("kernel_func", None, False),
    ("kernel_func", 3, False),
]


@pytest.mark.parametrize("name, value, accepted", CONVERSIONS, ids=[f"{n}={v!r}" for n, v, _ in CONVERSIONS])
def test_converters_accept_and_refuse(name, value, accepted):
    arguments = {"kernel_func": kernel, "t_max": 1.0, "n_points": 3, name: value}
    if accepted:
        t, x = _quorvex.solve_volterra(**arguments)
        assert t.dtype == x.dtype == np.float64
    else:
        with pytest.raises(TypeError, match=r"^solve_volterra\(\): incompatible function arguments"):
            _quorvex.solve_volterra(**arguments)


def test_integer_t_max_and_x0_are_converted_to_doubles():
    t, x = _quorvex.solve_volterra(lambda tau: np.zeros_like(tau), 1, 3, 2)
    assert t.tolist() == [0.0, 0.5, 1.0] and x.tolist() == [2.0, 2.0, 2.0]


def test_every_parameter_can_be_given_by_keyword():
    _t, x = _quorvex.solve_volterra(method="rectangle", x0=1.0, n_points=5, t_max=1.0, kernel_func=kernel)
    assert x.tolist() == [1.0, 11 / 16, 105 / 256, 723 / 4096, -639 / 65536]


@pytest.mark.parametrize(
    "args, kwargs, invoked",
    [
        ((None, 1.0, 5), {}, "None, 1.0, 5"),
        ((kernel, 1.0, 5.0), {}, f"{kernel!r}, 1.0, 5.0"),
        ((kernel, 1.0), {"n_points": 5, "spam": 1}, f"{kernel!r}, 1.0; kwargs: n_points=5, spam=1"),
        (
            (),
            {"t_max": 1.0, "kernel_func": None, "n_points": 2},
            "kwargs: t_max=1.0, kernel_func=None, n_points=2",
        ),
        ((kernel, 1.0, 5, 1.0, "x", 6), {}, f"{kernel!r}, 1.0, 5, 1.0, 'x', 6"),
        ((kernel, 1.0), {"t_max": 2.0, "n_points": 5}, f"{kernel!r}, 1.0; kwargs: t_max=2.0, n_points=5"),
        ((kernel, 1.0), {}, f"{kernel!r}, 1.0"),
        ((kernel, BadRepr(), 5), {}, f"{kernel!r}, <repr raised Error>, 5"),
    ],
    ids=[
        "non-callable",
        "float-count",
        "unknown-keyword",
        "keywords-only",
        "too-many",
        "repeated",
        "missing",
        "bad-repr",
    ],
)
def test_mismatch_text(args, kwargs, invoked):
    with pytest.raises(TypeError) as info:
        _quorvex.solve_volterra(*args, **kwargs)
    assert str(info.value) == incompatible("solve_volterra", SOLVE_OVERLOAD, invoked)


def test_unconvertible_lag_array_is_a_mismatch():
    with pytest.raises(TypeError) as info:
        _quorvex.evaluate_kernel_batch(kernel, "abc")
    assert str(info.value) == incompatible("evaluate_kernel_batch", BATCH_OVERLOAD, f"{kernel!r}, 'abc'")


def test_later_parameters_are_not_converted_after_a_refusal():
    class Exploding:
        def __float__(self):
            raise AssertionError("converted after an earlier refusal")

        def __repr__(self):
            return "Exploding()"

    with pytest.raises(TypeError, match=r"Invoked with: None, Exploding\(\), 5$"):
        _quorvex.solve_volterra(None, Exploding(), 5)


class Raising:
    """Raises `error` from whichever conversion method is asked of it."""

    def __init__(self, error):
        self.error = error

    def _raise(self):
        raise self.error

    __float__ = __index__ = __int__ = __array__ = __len__ = lambda self, *args, **kwargs: self._raise()

    def __repr__(self):
        return f"Raising({type(self.error).__name__})"


def ctrl_c_now(*args):
    signal.raise_signal(signal.SIGINT)
    return 0.5


class CtrlCLike:
    """An element whose conversion Ctrl-C lands in."""

    __float__ = ctrl_c_now


# (call, argument): the argument goes to that call in place of a good one.
RAISING_ARGUMENTS = {
    "t_max": lambda value: _quorvex.solve_volterra(kernel, value, 3),
    "n_points": lambda value: _quorvex.solve_volterra(kernel, 1.0, value),
    "x0": lambda value: _quorvex.solve_volterra(kernel, 1.0, 3, value),
    "tau_array": lambda value: _quorvex.evaluate_kernel_batch(kernel, value),
    "tau_array-element": lambda value: _quorvex.evaluate_kernel_batch(kernel, [1.0] * 1000 + [value]),
}


@pytest.mark.parametrize("argument", RAISING_ARGUMENTS)
@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(3)], ids=["interrupt", "exit"])
def test_what_is_not_an_exception_passes_through_a_converter(argument, error):
    # A caller catching TypeError must not swallow a Ctrl-C.
    with pytest.raises(type(error)) as info:
        RAISING_ARGUMENTS[argument](Raising(error))
    assert info.value is error


@pytest.mark.parametrize("argument", RAISING_ARGUMENTS)
def test_an_exception_in_a_converter_is_still_a_mismatch(argument):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        RAISING_ARGUMENTS[argument](Raising(ValueError("no number")))


@pytest.mark.parametrize("argument", ["t_max", "tau_array-element"])
def test_ctrl_c_landing_while_an_argument_is_converted_raises_keyboard_interrupt(argument):
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        with pytest.raises(KeyboardInterrupt):
            RAISING_ARGUMENTS[argument](CtrlCLike())
    finally:
        signal.signal(signal.SIGINT, previous)
