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

.PHONY: deps build demo test tsan test32 bench bench-smoke fuzz fuzz-smoke unit clean

deps:
	@bash scripts/install-deps

build/asan/build.ninja: | deps
	cmake -S . -B build/asan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DOV_SANITIZE=ON

build: deps build/asan/build.ninja
	cmake --build build/asan -j $(JOBS)

# Only what the demo runs (the program, its sections, root and stand-ins), not the tests.
demo: deps build/asan/build.ninja
	cmake --build build/asan -j $(JOBS) --target ov_demo
	@OV_FRONT_END=$(FRONT_END) bash scripts/run-demo build/asan

# All unit tests under ASan and UBSan; a failed test gets one more run, and the tests that
# passed only then are listed at the end (scripts/run-tests).
unit: build
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  bash scripts/run-tests build/asan -j $(JOBS) --timeout 300

test: unit tsan test32

# The Wi-Fi bundle of the 32-bit build and the wireless library beside it: the bundle contract.
TESTS32_WIRELESS := wifi_test kxsf_cwl_test kxsf_airport_test kxsf_ssid_test kxsf_os_version_test

# The plug-in's 32-bit build: g++ -m32 against the i386 libraries, only the plug-in's
# components; builds IoplexP.plugin and runs the tests of the build differences and of the
# plug-in core.
TESTS32 := ioplex_core_test ioplex_core_threads_test ioplex_core_ring_queue_test ioplex_core_time_test \
  ioplex_core_xplugin_test ioplex_net_codec_test ioplex_slp_codec_test ioplex_slp_endpoint_test \
  ioplex_dnssd_facade_test ioplex_iomodule_adapter_test ioplex_iomodule_link_test \
  ioplex_iomodule_connection_test ioplex_connection_page_printer_test ioplex_tables_test \
  ioplex_interfaces_test ioplex_exports_test usb_port_test usb_interface_port_test ioplex_ports_usb_connection_test \
  ioplex_catalogue_test ioplex_connection_type_export_test ioplex_lists_session_test \
  ioplex_extension_calls_test ioplex_lists_ink_set_test ioplex_backend_lines_test ioplex_lists_merge_test \
  ioplex_lists_network_test ioplex_lists_invi_network_test ioplex_lists_invi_usb_test ioplex_lists_invi_serial_test \
  ioplex_lists_scanner_test ioplex_lists_odd_text_test
test32: deps
	cmake -S . -B build/i386 $(CMAKE_COMMON) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/i386-toolchain.cmake \
	  -DCMAKE_BUILD_TYPE=Debug -DOV_COMPONENT_SET=ioplugin -DOV_TESTS_ONLY="$(TESTS32) $(TESTS32_WIRELESS)"
	cmake --build build/i386 -j $(JOBS) --target IoplexP KXSF KXSFCWL all
	bash scripts/run-tests build/i386 -j $(JOBS) --timeout 300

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
