# The two commands of the README. Both install what is missing first.
#   PRESET: the CMake preset (dev, release, asan, tsan); JOBS: parallel build jobs (default: all cores).
PRESET ?= dev
JOBS ?= $(shell nproc)
BUILD_DIR := build/$(PRESET)

.PHONY: run test deps configure build build-program bench clean

deps:
	bash scripts/install-deps.sh

configure: deps
	cmake --preset $(PRESET)

build: configure
	cmake --build --preset $(PRESET) -j $(JOBS)

# Only the program and what it needs; the tests are built by `make test`.
build-program: configure
	cmake --build --preset $(PRESET) -j $(JOBS) --target program

run: build-program
	$(BUILD_DIR)/kestavion-app/kestavion

test: build
	bash scripts/run-tests.sh $(PRESET)

bench:
	$(MAKE) build PRESET=release
	bash scripts/run-benchmarks.sh build/release

clean:
	rm -rf build
