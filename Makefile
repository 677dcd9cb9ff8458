# Entry points for people and CI. Everything goes through CMake; `make test` is what CI runs.
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all setup configure build run test test-unit test-web test-asan test-tsan bench format install clean

all: build

setup:
	scripts/setup

configure: setup
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j$(JOBS)

run: build
	$(BUILD)/bin/pellora-light

test: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS) --timeout 300
	@if [ -f web/package.json ]; then $(MAKE) test-web; fi

test-web:
	cd web && npm test

# Every C++ test under the address and undefined-behaviour sanitizers, the windowed ones too. Leaks
# are reported except the ones tests/sanitizers/lsan.supp names inside system libraries. The serial
# listing tests run under umockdev's preload library, which comes before the sanitizer's runtime.
# The build lists the tests by running them, so it gets the same settings.
SAN_ENV = ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:verify_asan_link_order=0 \
	LSAN_OPTIONS=suppressions=$(CURDIR)/tests/sanitizers/lsan.supp:print_suppressions=0 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

test-asan: setup
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DPELLORA_SANITIZE=ON -DPELLORA_BUILD_BENCH=OFF $(CMAKE_FLAGS)
	$(SAN_ENV) cmake --build $(ASAN_BUILD) -j$(JOBS)
	cd $(ASAN_BUILD) && $(SAN_ENV) ctest --output-on-failure -j$(JOBS) --timeout 300

# The threaded subsystems under the thread sanitizer.
TSAN_LABELS = ^(core|intake|device|shell)$$
test-tsan: setup
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DPELLORA_SANITIZE=thread -DPELLORA_BUILD_BENCH=OFF $(CMAKE_FLAGS)
	$(SAN_ENV) cmake --build $(TSAN_BUILD) -j$(JOBS) --target core_tests intake_tests device_tests shell_tests
	cd $(TSAN_BUILD) && $(SAN_ENV) ctest --output-on-failure -j$(JOBS) --timeout 300 -L '$(TSAN_LABELS)'

bench: build
	tools/run-bench $(BUILD)

format:
	tools/format

install: build
	cmake --install $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD)
