# The two commands of the README. Both install what is missing first.
#   PRESET: the CMake preset (dev, release, asan, tsan); JOBS: parallel build jobs and parallel C++
#   tests (default: all cores).
PRESET ?= dev
JOBS ?= $(shell nproc)
BUILD_DIR := build/$(PRESET)

.PHONY: run test deps configure build build-program bench clean

deps:
	@bash scripts/install-deps.sh

# Configured once (again only when the presets change): afterwards the build itself re-runs CMake
# whenever one of its list files changed.
configure: $(BUILD_DIR)/build.ninja

$(BUILD_DIR)/build.ninja: CMakePresets.json | deps
	cmake --preset $(PRESET)

build: configure
	cmake --build --preset $(PRESET) -j $(JOBS)

# Only the program and what it needs; the tests are built by `make test`.
build-program: configure
	cmake --build --preset $(PRESET) -j $(JOBS) --target program

run: build-program
	$(BUILD_DIR)/kestavion-app/kestavion

test: build
	JOBS=$(JOBS) bash scripts/run-tests.sh $(PRESET)

bench:
	$(MAKE) build PRESET=release
	bash scripts/run-benchmarks.sh build/release

clean:
	rm -rf build
