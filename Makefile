# Two entry points: `make demo` (worked example) and `make test` (the suite).
# Both build the extension into a local virtual environment with CPython 3.12.
VENV ?= .venv
NUMPY ?= numpy
PY := $(VENV)/bin/python
SOURCES := pyproject.toml CMakeLists.txt $(wildcard module/* kernel/* volterra/*)

.PHONY: demo test clean

demo: $(VENV)/.installed
	$(PY) examples/memory_kernel.py

test: $(VENV)/.installed
	$(PY) -m pytest

$(VENV)/.created: scripts/find-python312
	@python312=$$(scripts/find-python312) && "$$python312" -m venv --clear $(VENV)
	$(PY) -m pip install --quiet --upgrade pip
	@touch $@

$(VENV)/.installed: $(VENV)/.created $(SOURCES)
	$(PY) -m pip install --quiet '.[test]' '$(NUMPY)'
	@touch $@

clean:
	rm -rf .venv .venv-* build dist
