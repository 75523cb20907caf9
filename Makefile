# `make demo` (worked example) and `make test` (the suite) build the extension
# into a local virtual environment with CPython 3.12: the demo installs the
# package, NumPy and the tools that build it, the suite adds the test extras
# of pyproject.toml.
# The other targets below are the rest of CI (.ci/run), the linters, the
# benchmark and the figures.
VENV ?= .venv
NUMPY ?= numpy
PY := $(VENV)/bin/python
SOURCES := pyproject.toml CMakeLists.txt $(wildcard cmake/* module/* kernel/* volterra/* quorvex/*)
# The extension's build tree, where `make test` adds the native libraries:
# the ctypes libraries of the tests and the benchmark, built without Python.
NATIVE ?= build/native
NATIVE_SOURCES := $(SOURCES) $(wildcard tests/native/* bench/*.cpp)
# $(call native_build,ENVIRONMENT,FOLDER,CMAKE_ARGUMENTS[,TARGETS]): an
# optimised build of the native libraries (TARGETS, or all) in FOLDER, with
# the CMake and Ninja of the virtual environment ENVIRONMENT.
define native_build
$(1)/bin/cmake -S . -B $(2) -G Ninja -DCMAKE_MAKE_PROGRAM=$(CURDIR)/$(1)/bin/ninja \
	-DCMAKE_BUILD_TYPE=Release -DQUORVEX_NATIVE_TOOLS=ON $(3) > /dev/null
$(1)/bin/cmake --build $(2) $(if $(4),--target $(4))
@touch $@
endef

.PHONY: demo test bench compare-march bench-placement figures lint test-sanitized test-without-numpy wheel test-wheel test-clang test-cross clean \
	build-sanitized build-clang build-cross test-dist-wheel

demo: $(VENV)/.installed
	@echo "make demo: running examples/memory_kernel.py"
	$(PY) examples/memory_kernel.py
	@echo
	@echo "The module is installed in $(VENV): run $(PY), or activate it with '. $(VENV)/bin/activate'."

# PYTEST_ARGS, when given, is passed on to pytest (e.g. PYTEST_ARGS='-k march').
PYTEST_ARGS ?=
test: $(VENV)/.test-installed $(NATIVE)/.built
	QUORVEX_NATIVE_DIR=$(NATIVE) QUORVEX_REQUIRE_NATIVE=1 $(PY) -m pytest $(PYTEST_ARGS)

# The tests marked codegen, which `make test` skips: they read the built
# machine code of the hot loops for speed, not results. Here they must pass,
# and a build they cannot read (no objdump, not optimised) fails them,
# saying so. CI runs them against every optimised build it makes.
.PHONY: test-codegen
CODEGEN_PYTEST := -p no:cacheprovider --codegen -m codegen
test-codegen: $(VENV)/.test-installed $(NATIVE)/.built
	QUORVEX_NATIVE_DIR=$(NATIVE) QUORVEX_REQUIRE_NATIVE=1 $(PY) -m pytest $(CODEGEN_PYTEST)

# The suites of the builds other than `make test`'s leave out what they
# would only repeat: the tests marked build_independent (the stubs as the
# type checkers read them, the same whichever compiler built the extension)
# and the cross-compiled march, which `make test-cross` checks against
# build/native.
OTHER_BUILDS_PYTEST := -p no:cacheprovider -m 'not build_independent' --ignore=tests/test_cross_targets.py

%/.created: scripts/find-python312
	@python312=$$(scripts/find-python312) && "$$python312" -m venv --clear $*
	$*/bin/python -m pip install --quiet --upgrade pip
	@touch $@

# What pip would install to build the package in an isolated environment
# (pyproject.toml's build-system, and the CMake it asks for, with Ninja),
# installed into the environment itself: the extension's build tree is then
# $(NATIVE), which `make test` configures again with the same CMake to add
# the native libraries, reusing every object already built.
%/.build-tools: %/.created pyproject.toml
	@echo "make: installing the build tools (scikit-build-core, pybind11, CMake, Ninja) into $*"
	$*/bin/python -m pip install --quiet $$($*/bin/python scripts/pyproject-list build-system.requires) \
		"cmake$$($*/bin/python scripts/pyproject-list tool.scikit-build.cmake.version)" ninja
	@touch $@

# CXX, when given (make's own default leaves the choice to CMake), is the C++
# compiler of the extension and the native libraries; CMake's tree keeps it
# for later builds that give none, so another compiler wants another NATIVE
# too (as build-clang gives it). pip shows the build as it goes (--verbose):
# CMake's steps and Ninja's count of files compiled. The extension is asked
# for by name, and built alone: a tree configured before for the native
# libraries alone keeps QUORVEX_EXTENSION=OFF in its cache, and one that
# `make test` configured has those libraries too.
CXX_PATH = $(if $(filter default,$(origin CXX)),,$(shell command -v $(CXX)))
$(VENV)/.installed: $(VENV)/.build-tools $(SOURCES)
	@echo "make: building the C++ extension in $(NATIVE) with CMake and Ninja, then installing it and NumPy into $(VENV)"
	$(PY) -m pip install --verbose --no-build-isolation -Cbuild-dir=$(NATIVE) -Ccmake.define.QUORVEX_EXTENSION=ON \
		-Cbuild.targets=_quorvex \
		. '$(NUMPY)' \
		$(if $(CXX_PATH),-Ccmake.define.CMAKE_CXX_COMPILER=$(CXX_PATH))
	@touch $@

# The test extras (pytest, hypothesis, mypy, Dask, and the CMake, Ninja and
# pybind11 that build the native libraries), read from pyproject.toml so that
# the package is not built a second time; NumPy stays as $(NUMPY) chose it.
$(VENV)/.test-installed: $(VENV)/.installed pyproject.toml
	@echo "make: installing the test extras of pyproject.toml into $(VENV)"
	$(PY) -m pip install --quiet $$($(PY) scripts/pyproject-list project.optional-dependencies.test) '$(NUMPY)'
	@touch $@

# The suite and the codegen tests against the extension and build/native
# built with clang (and a check that CMake did take clang); `make
# build-clang` builds them.
CLANG ?= clang++
CLANG_BUILD = VENV=.venv-clang NATIVE=build/native-clang CXX=$(CLANG)
build-clang:
	$(MAKE) $(CLANG_BUILD) .venv-clang/.test-installed build/native-clang/.built
	grep -q 'CMAKE_CXX_COMPILER_ID "Clang"' build/native-clang/CMakeFiles/*/CMakeCXXCompiler.cmake

test-clang: build-clang
	$(MAKE) test $(CLANG_BUILD) PYTEST_ARGS="$(OTHER_BUILDS_PYTEST)"
	$(MAKE) test-codegen $(CLANG_BUILD)

# The march cross-compiled for aarch64 and for i686 with Debian's cross
# compilers; the driver it builds runs under qemu-user and its bits are
# compared with those of every x86-64 target here.
CROSS_DIR ?= build/cross
CROSS_ARCHES := aarch64 i686
build-cross: $(CROSS_ARCHES:%=$(CROSS_DIR)/%/.built)

test-cross: $(VENV)/.test-installed $(NATIVE)/.built build-cross
	QUORVEX_NATIVE_DIR=$(NATIVE) QUORVEX_REQUIRE_NATIVE=1 QUORVEX_CROSS_DIR=$(CROSS_DIR) QUORVEX_REQUIRE_CROSS=1 \
		$(PY) -m pytest -p no:cacheprovider tests/test_cross_targets.py

# Linked statically, so that qemu-user needs no sysroot to run it.
$(CROSS_DIR)/%/.built: $(VENV)/.test-installed $(NATIVE_SOURCES)
	$(call native_build,$(VENV),$(CROSS_DIR)/$*,-DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR=$* \
		-DCMAKE_CXX_COMPILER=$*-linux-gnu-g++ -DCMAKE_EXE_LINKER_FLAGS=-static -DQUORVEX_EXTENSION=OFF,quorvex_march_driver)

# The suite against a build with AddressSanitizer and
# UndefinedBehaviorSanitizer; any report fails the run.
ASAN_VENV ?= .venv-asan
ASAN_NATIVE ?= build/native-asan
# libstdc++ is preloaded too: the sanitizer's exception interceptors must
# find it at start-up, before the extension brings it in. The leak check
# does not follow __tls_get_addr: GCC 12's runtime takes a dynamic TLS block
# that malloc happens to place at a certain offset in its page for an old
# glibc's header, and its tracer then crashes at exit (a child of
# tests/test_signals.py did, depending on nothing but the heap's layout).
SANITIZER_ENV = LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libstdc++.so)" \
	PYTHONMALLOC=malloc \
	ASAN_OPTIONS=detect_leaks=1:malloc_context_size=2:abort_on_error=0:exitcode=99 \
	LSAN_OPTIONS=suppressions=$(CURDIR)/tests/sanitizers/lsan.supp:print_suppressions=0:intercept_tls_get_addr=0 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

build-sanitized: $(ASAN_VENV)/.installed $(ASAN_NATIVE)/.built

test-sanitized: build-sanitized
	$(SANITIZER_ENV) QUORVEX_NATIVE_DIR=$(ASAN_NATIVE) QUORVEX_REQUIRE_NATIVE=1 \
		$(ASAN_VENV)/bin/python -m pytest $(OTHER_BUILDS_PYTEST)

$(ASAN_VENV)/.installed: $(ASAN_VENV)/.created $(SOURCES)
	@echo "make: building the extension with the sanitizers (pip prints nothing until it is done: a few minutes)"
	$(ASAN_VENV)/bin/python -m pip install --quiet '.[test]' -Ccmake.define.QUORVEX_SANITIZE=ON -Ccmake.build-type=RelWithDebInfo \
		-Cbuild-dir=build/asan-extension
	@touch $@

# What the sanitized suite loads: the probe and the plain module of the
# binding library (the benchmark and the cross tests' driver are not run
# under the sanitizer: building them there is time lost).
ASAN_NATIVE_TARGETS := quorvex_march_probe plain_bindings
$(ASAN_NATIVE)/.built: $(ASAN_VENV)/.installed $(NATIVE_SOURCES)
	$(call native_build,$(ASAN_VENV),$(ASAN_NATIVE),-DQUORVEX_EXTENSION=OFF \
		-DQUORVEX_TEST_PYTHON=$(CURDIR)/$(ASAN_VENV)/bin/python -DQUORVEX_SANITIZE=ON,$(ASAN_NATIVE_TARGETS))

# The module installed where NumPy is not installed at all: built from this
# tree, or PACKAGE, when given, installed (CI gives the wheel of `make wheel`).
NONUMPY_VENV ?= .venv-without-numpy
PACKAGE ?= .
test-without-numpy: $(NONUMPY_VENV)/.created
	$(NONUMPY_VENV)/bin/python -m pip install --quiet --no-deps --force-reinstall $(PACKAGE)
	! $(NONUMPY_VENV)/bin/python -c 'import numpy' 2>/dev/null
	$(NONUMPY_VENV)/bin/python tests/without_numpy.py

# `make wheel`: the sdist, and a wheel built from it with Zig's C++ toolchain
# against glibc 2.17 and repaired to the manylinux_2_17 tag (it installs on
# any x86-64 Linux with glibc 2.17 or newer), into dist/. Every tool comes
# pinned from PyPI (requirements-wheel.txt) into a virtual environment of its
# own; `pip install .` and `make test` keep the ordinary compiler.
WHEEL_TOOLS ?= .venv-wheel-tools
WHEEL_PLATFORM := manylinux_2_17_x86_64
ZIG_TARGET := x86_64-linux-gnu.2.17
# CMake wants one executable per tool; scanning for C++ modules would have it
# look for clang-scan-deps, which Zig does not ship.
ZIG_CMAKE_DEFINES = CMAKE_CXX_COMPILER=$(CURDIR)/$(WHEEL_TOOLS)/bin/zig-c++ \
	CMAKE_AR=$(CURDIR)/$(WHEEL_TOOLS)/bin/zig-ar CMAKE_RANLIB=$(CURDIR)/$(WHEEL_TOOLS)/bin/zig-ranlib \
	CMAKE_CXX_SCAN_FOR_MODULES=OFF

$(WHEEL_TOOLS)/.installed: $(WHEEL_TOOLS)/.created requirements-wheel.txt
	@echo "make: installing the wheel's tools (requirements-wheel.txt, Zig's toolchain among them) into $(WHEEL_TOOLS)"
	$(WHEEL_TOOLS)/bin/python -m pip install --quiet -r requirements-wheel.txt
	@zig=$$($(WHEEL_TOOLS)/bin/python -c 'import ziglang, pathlib; print(pathlib.Path(ziglang.__file__).parent / "zig")') && \
	for tool in ar ranlib; do \
		printf '#!/bin/sh\nexec "%s" %s "$$@"\n' "$$zig" $$tool > $(WHEEL_TOOLS)/bin/zig-$$tool; \
	done && \
	printf '#!/bin/sh\nexec "%s" c++ -target $(ZIG_TARGET) "$$@"\n' "$$zig" > $(WHEEL_TOOLS)/bin/zig-c++
	chmod +x $(WHEEL_TOOLS)/bin/zig-c++ $(WHEEL_TOOLS)/bin/zig-ar $(WHEEL_TOOLS)/bin/zig-ranlib
	@touch $@

# Zig keeps what it compiles in its own cache (ZIG_GLOBAL_CACHE_DIR, or zig
# under ~/.cache), for every later build on the machine, this checkout's or
# another's: its C++ runtime is compiled once.
ZIG_CACHE_NOTE := The first time, Zig first compiles its C++ runtime for glibc 2.17, printing nothing for \
	minutes: the whole build takes 2 to 4 minutes on two cores (19 on a busy one), later ones under a minute
wheel: $(WHEEL_TOOLS)/.installed
	@echo "make wheel: building the sdist, then the wheel from it with Zig's Clang. $(ZIG_CACHE_NOTE)."
	rm -rf dist build/wheel
	$(WHEEL_TOOLS)/bin/python -m build --no-isolation --outdir build/wheel . \
		$(foreach define,$(ZIG_CMAKE_DEFINES),-Ccmake.define.$(define))
	mkdir dist
	mv build/wheel/*.tar.gz dist/
	PATH=$(CURDIR)/$(WHEEL_TOOLS)/bin:$$PATH $(WHEEL_TOOLS)/bin/auditwheel repair --plat $(WHEEL_PLATFORM) \
		--wheel-dir dist build/wheel/*.whl
	$(WHEEL_TOOLS)/bin/auditwheel show dist/*.whl | tee build/wheel/show
	tr -s ' \n' '  ' < build/wheel/show | grep -q 'is consistent with the following platform tag: "$(WHEEL_PLATFORM)"'
	$(WHEEL_TOOLS)/bin/twine check --strict dist/*

# The wheel of `make wheel` installed in a fresh environment whose PATH holds
# no C or C++ compiler, and the suite against it under NumPy 2 (then the
# codegen tests) and NumPy 1.26, with the probe library built by the wheel's
# toolchain; `make test-dist-wheel` tests the wheel already in dist/. The run
# under NumPy 1.26 keeps the build_independent tests: the type checkers read
# NumPy's own types, which 1.x writes differently.
WHEEL_VENV ?= .venv-wheel
WHEEL_NATIVE ?= build/native-wheel
# The tools the suite runs besides Python (binutils' listings), alone on PATH.
WHEEL_TEST_TOOLS := objdump nm
WHEEL_TEST_PATH = $(CURDIR)/$(WHEEL_VENV)/bin:$(CURDIR)/build/wheel-test-path
COMPILERS := cc c++ gcc g++ clang clang++ zig
test-wheel: wheel $(WHEEL_NATIVE)/.built
	$(MAKE) test-dist-wheel

test-dist-wheel: $(WHEEL_NATIVE)/.built
	# Both stubs, the public package with its type marker, and the license in
	# the wheel, its metadata and the sdist.
	$(WHEEL_TOOLS)/bin/python -m zipfile -l dist/*.whl > build/wheel/contents
	grep -q '^_quorvex.pyi ' build/wheel/contents
	grep -q '^_quorvex-stubs/__init__.pyi ' build/wheel/contents
	grep -q '^quorvex/__init__.py ' build/wheel/contents
	grep -q '^quorvex/py.typed ' build/wheel/contents
	tar -tzf dist/*.tar.gz | grep -qx 'quorvex-[^/]*/quorvex/py.typed'
	grep -q '^quorvex-[^/]*\.dist-info/licenses/LICENSE ' build/wheel/contents
	tar -tzf dist/*.tar.gz | grep -qx 'quorvex-[^/]*/LICENSE'
	rm -rf $(WHEEL_VENV) build/wheel-test-path
	mkdir -p build/wheel-test-path
	for tool in $(WHEEL_TEST_TOOLS); do ln -s "$$(command -v $$tool)" build/wheel-test-path/; done
	$(MAKE) $(WHEEL_VENV)/.created
	PATH=$(WHEEL_TEST_PATH); for compiler in $(COMPILERS); do \
		if command -v $$compiler; then echo "a compiler is on the test's PATH"; exit 1; fi; \
	done
	PATH=$(WHEEL_TEST_PATH) $(WHEEL_VENV)/bin/python -m pip install --quiet --only-binary=:all: \
		"$$(ls dist/*.whl)[test]" 'numpy>=2'
	PATH=$(WHEEL_TEST_PATH) $(WHEEL_VENV)/bin/python -c 'import _quorvex; assert "site-packages" in _quorvex.__file__'
	cd / && $(CURDIR)/$(WHEEL_VENV)/bin/python -c 'import quorvex; assert "site-packages" in quorvex.__file__'
	$(WHEEL_VENV)/bin/python -c 'import importlib.metadata as m; assert m.metadata("quorvex")["License-Expression"] == "BSD-3-Clause"'
	PATH=$(WHEEL_TEST_PATH) QUORVEX_NATIVE_DIR=$(WHEEL_NATIVE) QUORVEX_REQUIRE_NATIVE=1 \
		$(WHEEL_VENV)/bin/python -m pytest $(OTHER_BUILDS_PYTEST)
	PATH=$(WHEEL_TEST_PATH) QUORVEX_NATIVE_DIR=$(WHEEL_NATIVE) QUORVEX_REQUIRE_NATIVE=1 \
		$(WHEEL_VENV)/bin/python -m pytest $(CODEGEN_PYTEST)
	PATH=$(WHEEL_TEST_PATH) $(WHEEL_VENV)/bin/python -m pip install --quiet --only-binary=:all: 'numpy<2'
	PATH=$(WHEEL_TEST_PATH) QUORVEX_NATIVE_DIR=$(WHEEL_NATIVE) QUORVEX_REQUIRE_NATIVE=1 \
		$(WHEEL_VENV)/bin/python -m pytest -p no:cacheprovider --ignore=tests/test_cross_targets.py

$(WHEEL_NATIVE)/.built: $(WHEEL_TOOLS)/.installed $(NATIVE_SOURCES)
	$(call native_build,$(WHEEL_TOOLS),$(WHEEL_NATIVE),$(ZIG_CMAKE_DEFINES:%=-D%) -DQUORVEX_EXTENSION=OFF \
		-DQUORVEX_TEST_PYTHON=$(CURDIR)/$(WHEEL_TOOLS)/bin/python)

CXX_SOURCES = $(wildcard module/*.cpp kernel/*.[ch]pp volterra/*.[ch]pp tests/native/*.cpp bench/*.cpp)

lint: $(VENV)/.created
	$(PY) -m pip install --quiet -r requirements-lint.txt
	$(VENV)/bin/ruff check .
	$(VENV)/bin/ruff format --check .
	$(VENV)/bin/clang-format --dry-run --Werror $(CXX_SOURCES)

# matplotlib, for the plots of `make figures` and `make bench`: the extra
# `figures` of pyproject.toml (the module itself never needs it).
$(VENV)/.figures-installed: $(VENV)/.installed pyproject.toml
	$(PY) -m pip install --quiet $$($(PY) scripts/pyproject-list project.optional-dependencies.figures)
	@touch $@

# The README's picture of two solutions, the convergence table and plot of
# docs/accuracy.md (both rules, closed-form solutions), and the table of error
# against time with Richardson extrapolation, into FIGURES_DIR (under build/,
# which git ignores). `make record-figures` copies the last ones made into
# docs/, where the README and the docs show them: a step of its own, taken
# once they have been looked at.
FIGURES_DIR ?= build/figures
FIGURES := solutions.png convergence.md convergence.png error_and_time.md
figures: $(VENV)/.installed $(VENV)/.figures-installed
	$(PY) docs/solutions.py --out $(FIGURES_DIR)
	$(PY) docs/convergence.py --out $(FIGURES_DIR)
	$(PY) docs/error_and_time.py --out $(FIGURES_DIR)
	@echo "Written to $(FIGURES_DIR)/: $(FIGURES); 'make record-figures' copies them into docs/."

.PHONY: record-figures record-bench
record-figures:
	@for file in $(FIGURES); do \
		test -f $(FIGURES_DIR)/$$file || { echo "$(FIGURES_DIR)/$$file is missing: run 'make figures' first"; exit 1; }; \
	done
	cp $(addprefix $(FIGURES_DIR)/,$(FIGURES)) docs/

# On demand, not in CI: writes bench.md and bench.png into BENCH_DIR (under
# build/); `make record-bench` copies them into bench/results/, where the docs
# quote them. With WHEEL=<a wheel file> (`make wheel` makes one in dist/), it
# also times that wheel, installed in an environment of its own, beside this
# build.
BENCH_DIR ?= build/bench
WHEEL ?=
BENCH_WHEEL_VENV ?= .venv-bench-wheel
bench: $(VENV)/.test-installed $(NATIVE)/.built $(VENV)/.figures-installed
ifneq ($(WHEEL),)
	rm -rf $(BENCH_WHEEL_VENV)
	$(MAKE) $(BENCH_WHEEL_VENV)/.created
	$(BENCH_WHEEL_VENV)/bin/python -m pip install --quiet --only-binary=:all: $(WHEEL)
endif
	$(PY) bench/run_bench.py --native $(NATIVE) --out $(BENCH_DIR) $(if $(WHEEL),--wheel-python $(BENCH_WHEEL_VENV)/bin/python)
	@echo "Written to $(BENCH_DIR)/: bench.md and bench.png; 'make record-bench' copies them into bench/results/."

record-bench:
	@for file in bench.md bench.png; do \
		test -f $(BENCH_DIR)/$$file || { echo "$(BENCH_DIR)/$$file is missing: run 'make bench' first"; exit 1; }; \
	done
	cp $(BENCH_DIR)/bench.md $(BENCH_DIR)/bench.png bench/results/

# On demand, not in CI: the march of this tree against the march of BASE (a
# revision, or a folder holding a checkout), each built by its own
# CMakeLists.txt, timed in alternation in one process per x86-64 target and
# size, beside this tree against itself; it stops if their bits differ
# (docs/march.md).
BASE ?= main
# TOOLCHAIN=wheel builds with the wheel's compiler (Zig's Clang) instead of
# CMake's choice, for compare-march and bench-placement.
TOOLCHAIN ?=
TOOLCHAIN_DEFINES = $(if $(filter wheel,$(TOOLCHAIN)),$(ZIG_CMAKE_DEFINES))
TOOLCHAIN_PREREQUISITES = $(if $(filter wheel,$(TOOLCHAIN)),$(WHEEL_TOOLS)/.installed)
compare-march: $(VENV)/.test-installed $(NATIVE)/.built $(TOOLCHAIN_PREREQUISITES)
	QUORVEX_NATIVE_DIR=$(NATIVE) $(PY) bench/compare_march.py --base $(BASE) $(foreach define,$(TOOLCHAIN_DEFINES),--define $(define))

# On demand, not in CI: the extension and the march as they ship against the
# same sources with the x86-64 and AVX2 sweeps' loops placed at 0, 16, 32 and
# 48 bytes past a 64-byte boundary, timed in alternation beside the shipped
# build against itself: where each loop runs fastest (docs/march.md). Builds
# under build/placement (or build/placement-wheel).
bench-placement: $(VENV)/.test-installed $(NATIVE)/.built $(TOOLCHAIN_PREREQUISITES)
	QUORVEX_NATIVE_DIR=$(NATIVE) $(PY) bench/placement.py --python $(PY) --build-dir build/placement$(if $(TOOLCHAIN),-$(TOOLCHAIN)) \
		$(foreach define,$(TOOLCHAIN_DEFINES),--define $(define))

# The tree pip built the extension in, configured again with the native
# libraries added: only those are compiled here. Python and pybind11 are
# named as pip's build names them, for a tree whose cache is gone (CMake
# starts it afresh when the compiler changes).
$(NATIVE)/.built: $(VENV)/.test-installed $(NATIVE_SOURCES)
	$(call native_build,$(VENV),$(NATIVE),$(if $(CXX_PATH),-DCMAKE_CXX_COMPILER=$(CXX_PATH)) \
		-DPython_EXECUTABLE=$(CURDIR)/$(PY) -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir) \
		-DQUORVEX_TEST_PYTHON=$(CURDIR)/$(PY))

# CI (.ci/run): every stage below, two at a time, each a make of its own
# whose output .ci/stage keeps in build/ci-logs/ and times:
#     make -j2 -k --output-sync=recurse ci
# The test stage is the README's `make test`, leaving the cross tests to
# test-cross, which needs build-cross. A stage runs once the stages it needs
# have passed. make goes down CI_STAGES, starting each stage that is ready as
# a job slot frees, and comes back for the others: make test's build
# (`build`, which the tests, the codegen tests and the cross tests share) and
# the sanitizer's, the longest, start at once, then the other builds, then
# the test runs. Lint has an environment of its own, so that it waits for
# nothing. Under `make -n` a stage's make only says what it would do, and
# nothing is logged.
CI_STAGES := build build-sanitized test-sanitized test codegen lint build-wheel test-wheel \
	test-without-numpy build-clang test-clang build-cross test-cross
DRY_RUN = $(findstring n,$(firstword -$(MAKEFLAGS)))
CI_STAGE = $(if $(DRY_RUN),,.ci/stage $(@:ci-%=%)) $(MAKE) --no-print-directory
.PHONY: ci ci-stages $(CI_STAGES:%=ci-%)
ci: $(CI_STAGES:%=ci-%)

ci-build:
	+@$(CI_STAGE) $(VENV)/.test-installed $(NATIVE)/.built
ci-test: ci-build
	+@$(CI_STAGE) test PYTEST_ARGS=--ignore=tests/test_cross_targets.py
ci-codegen: ci-build
	+@$(CI_STAGE) test-codegen
ci-lint:
	+@$(CI_STAGE) lint VENV=.venv-lint
ci-build-sanitized:
	+@$(CI_STAGE) build-sanitized
ci-test-sanitized: ci-build-sanitized
	+@$(CI_STAGE) test-sanitized
ci-build-wheel:
	+@$(CI_STAGE) wheel $(WHEEL_NATIVE)/.built
ci-test-wheel: ci-build-wheel
	+@$(CI_STAGE) test-dist-wheel
ci-test-without-numpy: ci-build-wheel
	+@$(CI_STAGE) test-without-numpy PACKAGE="$$(ls dist/*.whl)"
ci-build-clang:
	+@$(CI_STAGE) build-clang
ci-test-clang: ci-build-clang
	+@$(CI_STAGE) test-clang
ci-build-cross: ci-build
	+@$(CI_STAGE) build-cross
ci-test-cross: ci-build ci-build-cross
	+@$(CI_STAGE) test-cross

# The stages' names, for .ci/run's summary.
ci-stages:
	@echo $(CI_STAGES)

clean:
	rm -rf .venv .venv-* build dist
