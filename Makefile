# Two entry points: `make demo` (worked example) and `make test` (the suite).
# Both build the extension into a local virtual environment with CPython 3.12.
VENV ?= .venv
NUMPY ?= numpy
PY := $(VENV)/bin/python
SOURCES := pyproject.toml CMakeLists.txt $(wildcard module/* kernel/* volterra/*)
# ctypes libraries for the tests and the benchmark, built without Python.
NATIVE ?= build/native
NATIVE_SOURCES := $(SOURCES) $(wildcard tests/native/* bench/*.cpp)

.PHONY: demo test bench clean

demo: $(VENV)/.installed
	$(PY) examples/memory_kernel.py

test: $(VENV)/.installed $(NATIVE)/.built
	QUORVEX_NATIVE_DIR=$(NATIVE) QUORVEX_REQUIRE_NATIVE=1 $(PY) -m pytest

$(VENV)/.created: scripts/find-python312
	@python312=$$(scripts/find-python312) && "$$python312" -m venv --clear $(VENV)
	$(PY) -m pip install --quiet --upgrade pip
	@touch $@

$(VENV)/.installed: $(VENV)/.created $(SOURCES)
	$(PY) -m pip install --quiet '.[test]' '$(NUMPY)'
	@touch $@

# On demand, not in CI: writes bench/results/bench.md and bench.png.
bench: $(VENV)/.installed $(NATIVE)/.built
	$(PY) -m pip install --quiet '.[bench]'
	$(PY) bench/run_bench.py --native $(NATIVE)

$(NATIVE)/.built: $(VENV)/.installed $(NATIVE_SOURCES)
	$(VENV)/bin/cmake -S . -B $(NATIVE) -G Ninja -DCMAKE_MAKE_PROGRAM=$(CURDIR)/$(VENV)/bin/ninja \
		-DCMAKE_BUILD_TYPE=Release -DQUORVEX_EXTENSION=OFF -DQUORVEX_NATIVE_TOOLS=ON > /dev/null
	$(VENV)/bin/cmake --build $(NATIVE)
	@touch $@

clean:
	rm -rf .venv .venv-* build dist
