# The two commands of the README. Both install what is missing first.
PRESET ?= dev
JOBS ?= $(shell nproc)
BUILD_DIR := build/$(PRESET)

.PHONY: run test deps configure build bench clean

deps:
	bash scripts/install-deps.sh

configure: deps
	cmake --preset $(PRESET)

build: configure
	cmake --build --preset $(PRESET) -j $(JOBS)

run: build
	$(BUILD_DIR)/kestavion-app/kestavion

test: build
	bash scripts/run-tests.sh $(PRESET)

bench:
	$(MAKE) build PRESET=release
	bash scripts/run-benchmarks.sh build/release

clean:
	rm -rf build
