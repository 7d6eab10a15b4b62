# The README's commands: `make demo` and `make test` (and `make bench`). Each sets up what it needs.
SHELL := /bin/bash
PYTHON ?= python3
VENV ?= .venv
PY := $(VENV)/bin/python
CPP_BUILD := build/cpp-tests
NATIVE_SOURCES := CMakeLists.txt pyproject.toml $(shell find cpp -name '*.cpp' -o -name '*.hpp' 2>/dev/null)

.PHONY: demo test bench setup cpp-test py-test clean

demo: setup
	@echo "make demo: filling the demo market store if it is empty, then analysing the demo factor"
	$(VENV)/bin/tessel demo

# The tests need more system packages than the demo (GoogleTest, a browser, a CJK font): see system-deps.sh.
test: $(VENV)/.system-test setup cpp-test py-test

# OPENBLAS_CORETYPE / OPENBLAS_L2_SIZE (set on some machines for old OpenBLAS builds) slow a current numpy:
# unset here only, so the numpy peers run at their speed. `make bench BENCH_ARGS=--quick` for a short check.
bench: setup $(VENV)/.bench
	env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE $(PY) bench/run.py $(BENCH_ARGS)

setup: $(VENV)/.installed

# System packages only for what pip cannot provide: the demo needs a C++ compiler; the tests also need
# GoogleTest, a headless browser and a CJK font (scripts/system-deps.sh says which is for what).
$(VENV)/.system:
	@scripts/system-deps.sh demo
	@mkdir -p $(VENV) && touch $@

$(VENV)/.system-test: $(VENV)/.system
	@scripts/system-deps.sh test
	@touch $@

$(VENV)/.deps: pyproject.toml $(VENV)/.system
	@test -x $(PY) || { echo "make: creating the Python environment in $(VENV)"; $(PYTHON) -m venv $(VENV); }
	@echo "make: installing the build tools into $(VENV) (pip)"
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q $$($(PY) scripts/build_requires.py) cmake ninja
	touch $@

$(VENV)/.installed: $(VENV)/.deps $(NATIVE_SOURCES)
	@echo "make: building the C++ core and installing tessel into $(VENV): about 2 minutes on 2 cores the first time," \
		"only what changed after that"
	$(PY) -m pip install -q --no-build-isolation -e '.[test]'
	touch $@

# The benchmarks' peers (the `bench` extra), kept out of the test setup; installed without rebuilding tessel.
$(VENV)/.bench: pyproject.toml $(VENV)/.deps
	$(PY) -m pip install -q $$($(PY) scripts/extra_requires.py bench)
	touch $@

cpp-test: setup $(VENV)/.system-test
	@cmake -S . -B $(CPP_BUILD) -G Ninja -DTESSEL_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Release \
		-DPython_EXECUTABLE=$(abspath $(PY)) > $(CPP_BUILD).log 2>&1 || { cat $(CPP_BUILD).log; exit 1; }
	cmake --build $(CPP_BUILD)
	cd $(CPP_BUILD) && ctest --output-on-failure

# pytest exits 5 when it collects nothing; that is not a failure of the suite.
py-test: setup
	$(PY) -m pytest -q; rc=$$?; if [ $$rc -eq 5 ]; then rc=0; fi; exit $$rc

clean:
	rm -rf build $(VENV)
