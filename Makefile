PYTHON ?= python3
VENV ?= .venv
VPY := $(VENV)/bin/python
BUILD_DEV := build/dev

.PHONY: venv install dev test demo bench lint format clean

# Fresh machine: a virtual environment with the package and its test extra.
$(VPY):
	$(PYTHON) -m venv $(VENV)
	$(VPY) -m pip install --upgrade pip

# The package is (re)installed only when a source is newer than the stamp: a
# second `make test` or `make demo` goes straight to its command.
STAMP := $(VENV)/.tidewell-installed
SOURCES := CMakeLists.txt pyproject.toml $(shell find native src -type f \
  ! -name '*.so' ! -name '*.pyc' ! -path '*/__pycache__/*' ! -path '*.egg-info/*' 2>/dev/null)

$(STAMP): $(VPY) $(SOURCES)
	$(VPY) -m pip install '.[test]'
	touch $@

install: $(STAMP)

test: install
	$(VPY) -m pytest -q tests

demo: install
	$(VPY) demo/demo.py

bench: $(VPY)
	$(VPY) -m pip install '.[test,bench]'
	$(VPY) bench/run_all.py

# In-tree build for development: modules land in src/tidewell, run with PYTHONPATH=src.
dev: $(VPY)
	$(VPY) -m pip install pybind11 scikit-build-core ninja cmake pandas numpy httpx pyarrow matplotlib tqdm pytest clang-format
	$(VPY) -m cmake -S . -B $(BUILD_DEV) -G Ninja -DTIDEWELL_INPLACE=ON -DTIDEWELL_WERROR=ON \
	  -Dpybind11_DIR=$$($(VPY) -c 'import pybind11;print(pybind11.get_cmake_dir())') \
	  -DPython_EXECUTABLE=$(abspath $(VPY))
	$(VPY) -m cmake --build $(BUILD_DEV)

lint: $(VPY)
	$(VPY) -m pip install -q 'clang-format>=18,<24'
	$(VENV)/bin/clang-format --dry-run --Werror $$(git ls-files 'native/*.cpp' 'native/*.hpp')

format: $(VPY)
	$(VENV)/bin/clang-format -i $$(git ls-files 'native/*.cpp' 'native/*.hpp')

clean:
	rm -rf build src/tidewell/*.so src/tidewell/backtest/*.so $(STAMP)
