# `make demo` (worked example) and `make test` (the suite) build the extension
# into a local virtual environment with CPython 3.12; the other targets below
# are the rest of CI (.ci/run), the linters, the benchmark and the figures.
VENV ?= .venv
NUMPY ?= numpy
PY := $(VENV)/bin/python
SOURCES := pyproject.toml CMakeLists.txt $(wildcard module/* kernel/* volterra/*)
# ctypes libraries for the tests and the benchmark, built without Python.
NATIVE ?= build/native
NATIVE_SOURCES := $(SOURCES) $(wildcard tests/native/* bench/*.cpp)

.PHONY: demo test bench compare-march figures lint test-sanitized test-without-numpy test-wheel test-clang test-cross clean

demo: $(VENV)/.installed
	$(PY) examples/memory_kernel.py

test: $(VENV)/.installed $(NATIVE)/.built
	QUORVEX_NATIVE_DIR=$(NATIVE) QUORVEX_REQUIRE_NATIVE=1 $(PY) -m pytest

%/.created: scripts/find-python312
	@python312=$$(scripts/find-python312) && "$$python312" -m venv --clear $*
	$*/bin/python -m pip install --quiet --upgrade pip
	@touch $@

# CXX, when given (make's own default leaves the choice to CMake), is the C++
# compiler of both the extension and build/native; EXTENSION_BUILD, when
# given, keeps the extension's build folder.
CXX_PATH = $(if $(filter default,$(origin CXX)),,$(shell command -v $(CXX)))
EXTENSION_BUILD ?=
$(VENV)/.installed: $(VENV)/.created $(SOURCES)
	$(PY) -m pip install --quiet '.[test]' '$(NUMPY)' $(if $(CXX_PATH),-Ccmake.define.CMAKE_CXX_COMPILER=$(CXX_PATH)) \
		$(if $(EXTENSION_BUILD),-Cbuild-dir=$(EXTENSION_BUILD))
	@touch $@

# The whole suite against the extension and build/native built with clang
# (and a check that CMake did take clang for both).
CLANG ?= clang++
test-clang:
	$(MAKE) test VENV=.venv-clang NATIVE=build/native-clang EXTENSION_BUILD=build/extension-clang CXX=$(CLANG)
	grep -q 'CMAKE_CXX_COMPILER_ID "Clang"' build/extension-clang/CMakeFiles/*/CMakeCXXCompiler.cmake
	grep -q 'CMAKE_CXX_COMPILER_ID "Clang"' build/native-clang/CMakeFiles/*/CMakeCXXCompiler.cmake

# The march cross-compiled for aarch64 and for i686 with Debian's cross
# compilers; the driver it builds runs under qemu-user and its bits are
# compared with those of every x86-64 target here.
CROSS_DIR ?= build/cross
CROSS_ARCHES := aarch64 i686
test-cross: $(VENV)/.installed $(NATIVE)/.built $(CROSS_ARCHES:%=$(CROSS_DIR)/%/.built)
	QUORVEX_NATIVE_DIR=$(NATIVE) QUORVEX_REQUIRE_NATIVE=1 QUORVEX_CROSS_DIR=$(CROSS_DIR) QUORVEX_REQUIRE_CROSS=1 \
		$(PY) -m pytest -p no:cacheprovider tests/test_cross_targets.py

# Linked statically, so that qemu-user needs no sysroot to run it.
$(CROSS_DIR)/%/.built: $(VENV)/.installed $(NATIVE_SOURCES)
	$(VENV)/bin/cmake -S . -B $(CROSS_DIR)/$* -G Ninja -DCMAKE_MAKE_PROGRAM=$(CURDIR)/$(VENV)/bin/ninja \
		-DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR=$* -DCMAKE_CXX_COMPILER=$*-linux-gnu-g++ \
		-DCMAKE_EXE_LINKER_FLAGS=-static -DCMAKE_BUILD_TYPE=Release \
		-DQUORVEX_EXTENSION=OFF -DQUORVEX_NATIVE_TOOLS=ON > /dev/null
	$(VENV)/bin/cmake --build $(CROSS_DIR)/$* --target quorvex_march_driver
	@touch $@

# The whole suite against a build with AddressSanitizer and
# UndefinedBehaviorSanitizer; any report fails the run.
ASAN_VENV ?= .venv-asan
ASAN_NATIVE ?= build/native-asan
# libstdc++ is preloaded too: the sanitizer's exception interceptors must
# find it at start-up, before the extension brings it in.
SANITIZER_ENV = LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libstdc++.so)" \
	PYTHONMALLOC=malloc \
	ASAN_OPTIONS=detect_leaks=1:malloc_context_size=2:abort_on_error=0:exitcode=99 \
	LSAN_OPTIONS=suppressions=$(CURDIR)/tests/sanitizers/lsan.supp:print_suppressions=0 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

test-sanitized: $(ASAN_VENV)/.installed $(ASAN_NATIVE)/.built
	$(SANITIZER_ENV) QUORVEX_NATIVE_DIR=$(ASAN_NATIVE) QUORVEX_REQUIRE_NATIVE=1 \
		$(ASAN_VENV)/bin/python -m pytest -p no:cacheprovider

$(ASAN_VENV)/.installed: $(ASAN_VENV)/.created $(SOURCES)
	$(ASAN_VENV)/bin/python -m pip install --quiet '.[test]' -Ccmake.define.QUORVEX_SANITIZE=ON -Ccmake.build-type=RelWithDebInfo \
		-Cbuild-dir=build/asan-extension
	@touch $@

$(ASAN_NATIVE)/.built: $(ASAN_VENV)/.installed $(NATIVE_SOURCES)
	$(ASAN_VENV)/bin/cmake -S . -B $(ASAN_NATIVE) -G Ninja -DCMAKE_MAKE_PROGRAM=$(CURDIR)/$(ASAN_VENV)/bin/ninja \
		-DCMAKE_BUILD_TYPE=Release -DQUORVEX_EXTENSION=OFF -DQUORVEX_NATIVE_TOOLS=ON \
		-DQUORVEX_SANITIZE=ON > /dev/null
	$(ASAN_VENV)/bin/cmake --build $(ASAN_NATIVE)
	@touch $@

# The module installed where NumPy is not installed at all.
NONUMPY_VENV ?= .venv-without-numpy
test-without-numpy: $(NONUMPY_VENV)/.created
	$(NONUMPY_VENV)/bin/python -m pip install --quiet --no-deps --force-reinstall .
	! $(NONUMPY_VENV)/bin/python -c 'import numpy' 2>/dev/null
	$(NONUMPY_VENV)/bin/python tests/without_numpy.py

# An sdist, a wheel built from it, and the suite against that wheel installed
# in a fresh environment (the module comes from site-packages, not the tree).
WHEEL_VENV ?= .venv-wheel
test-wheel: $(NATIVE)/.built
	rm -rf dist $(WHEEL_VENV)
	$(MAKE) $(WHEEL_VENV)/.created
	$(WHEEL_VENV)/bin/python -m pip install --quiet build
	$(WHEEL_VENV)/bin/python -m build --outdir dist .
	# Both stubs, and the license in the wheel, its metadata and the sdist.
	$(WHEEL_VENV)/bin/python -m zipfile -l dist/*.whl > dist/wheel-contents
	grep -q '^_quorvex.pyi ' dist/wheel-contents
	grep -q '^_quorvex-stubs/__init__.pyi ' dist/wheel-contents
	grep -q '^quorvex-[^/]*\.dist-info/licenses/LICENSE ' dist/wheel-contents
	tar -tzf dist/*.tar.gz | grep -qx 'quorvex-[^/]*/LICENSE'
	$(WHEEL_VENV)/bin/python -m pip install --quiet "$$(ls dist/*.whl)[test]"
	$(WHEEL_VENV)/bin/python -c 'import _quorvex, sys; assert "site-packages" in _quorvex.__file__'
	$(WHEEL_VENV)/bin/python -c 'import importlib.metadata as m; assert m.metadata("quorvex")["License-Expression"] == "BSD-3-Clause"'
	QUORVEX_NATIVE_DIR=$(NATIVE) QUORVEX_REQUIRE_NATIVE=1 $(WHEEL_VENV)/bin/python -m pytest -p no:cacheprovider

CXX_SOURCES = $(wildcard module/*.cpp kernel/*.[ch]pp volterra/*.[ch]pp tests/native/*.cpp bench/*.cpp)

lint: $(VENV)/.created
	$(PY) -m pip install --quiet -r requirements-lint.txt
	$(VENV)/bin/ruff check .
	$(VENV)/bin/ruff format --check .
	$(VENV)/bin/clang-format --dry-run --Werror $(CXX_SOURCES)

# The convergence table and plot of docs/ (both rules, closed-form solutions),
# and the table of error against time with Richardson extrapolation.
figures: $(VENV)/.installed
	$(PY) -m pip install --quiet 'matplotlib>=3.7'
	$(PY) docs/convergence.py
	$(PY) docs/error_and_time.py

# On demand, not in CI: writes bench/results/bench.md and bench.png.
bench: $(VENV)/.installed $(NATIVE)/.built
	$(PY) -m pip install --quiet 'matplotlib>=3.7'
	$(PY) bench/run_bench.py --native $(NATIVE)

# On demand, not in CI: the march of this tree against the march of revision
# BASE, both built into one process and timed in alternation, per x86-64
# target and size; it stops if their bits differ (docs/march.md).
BASE ?= main
compare-march: $(VENV)/.installed
	$(PY) bench/compare_march.py --base $(BASE)

$(NATIVE)/.built: $(VENV)/.installed $(NATIVE_SOURCES)
	$(VENV)/bin/cmake -S . -B $(NATIVE) -G Ninja -DCMAKE_MAKE_PROGRAM=$(CURDIR)/$(VENV)/bin/ninja \
		$(if $(CXX_PATH),-DCMAKE_CXX_COMPILER=$(CXX_PATH)) \
		-DCMAKE_BUILD_TYPE=Release -DQUORVEX_EXTENSION=OFF -DQUORVEX_NATIVE_TOOLS=ON > /dev/null
	$(VENV)/bin/cmake --build $(NATIVE)
	@touch $@

clean:
	rm -rf .venv .venv-* build dist
