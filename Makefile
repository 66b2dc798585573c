# The two set-up commands of a fresh machine:
#   make demo   install packages, build, run the wizard on the demo configuration: in a desktop
#               window when a display is there, else in the terminal (FRONT_END=qt|terminal chooses)
#   make test   install packages, build, run every test (ASan+UBSan build, then the threads under TSan)
SHELL := /bin/bash
JOBS ?= $(shell nproc)
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_DIR ?= $(HOME)/.cache/ccache
LAUNCHER := $(shell command -v ccache >/dev/null 2>&1 && echo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
CMAKE_COMMON := -G Ninja $(LAUNCHER)
FRONT_END ?= auto

.PHONY: deps build demo test tsan bench bench-smoke fuzz fuzz-smoke unit clean

deps:
	@bash scripts/install-deps

build/asan/build.ninja: | deps
	cmake -S . -B build/asan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DOV_SANITIZE=ON

build: deps build/asan/build.ninja
	cmake --build build/asan -j $(JOBS)

demo: build
	@OV_FRONT_END=$(FRONT_END) bash scripts/run-demo build/asan

# All unit tests under ASan and UBSan; a failed test gets one more run, and the tests that
# passed only then are listed at the end (scripts/run-tests).
unit: build
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  bash scripts/run-tests build/asan -j $(JOBS) --timeout 300

test: unit tsan

tsan: deps
	cmake -S . -B build/tsan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOV_TSAN=ON
	cmake --build build/tsan -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  bash scripts/run-tests build/tsan -j $(JOBS) -L threads --timeout 300 --no-tests=ignore

bench: deps
	cmake -S . -B build/bench $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DOV_BENCH=ON -DOV_TESTS=OFF
	cmake --build build/bench -j $(JOBS)
	@bash scripts/run-bench build/bench full

bench-smoke: deps
	cmake -S . -B build/bench $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DOV_BENCH=ON -DOV_TESTS=OFF
	cmake --build build/bench -j $(JOBS)
	@bash scripts/run-bench build/bench smoke

fuzz: deps
	CC=clang-14 CXX=clang++-14 cmake -S . -B build/fuzz $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DOV_FUZZ=ON -DOV_SANITIZE=ON -DOV_TESTS=OFF
	cmake --build build/fuzz -j $(JOBS) --target fuzz_all

fuzz-smoke: fuzz
	@bash scripts/run-fuzz build/fuzz $${FUZZ_SECONDS:-30}

clean:
	rm -rf build
