# Entry points for people and CI. Everything goes through CMake; `make test` is what CI runs.
BUILD ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 180
FUZZ_JOBS ?= 4
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all setup configure build run test test-unit test-web test-asan bench format install clean \
        fuzz-build fuzz fuzz-smoke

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

# The core under address and undefined-behaviour sanitizers.
test-asan: setup
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DPELLORA_SANITIZE=ON -DPELLORA_BUILD_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j$(JOBS) --target core_tests
	cd $(ASAN_BUILD) && ctest --output-on-failure -j$(JOBS) --timeout 300 -L core

# A signed release for the updater (docs/updates.md), from its own Release build. UPDATE_HOST and
# UPDATER_PUBKEY (Base64 of the minisign public key file) are that build's settings; BASE_URL is
# where the archive will be served. The signing key and its password come from
# PELLORA_RELEASE_KEY and PELLORA_RELEASE_PASSWORD, or are asked for on the terminal.
RELEASE_BUILD ?= build-release
RELEASE_OUT ?= $(RELEASE_BUILD)/release
.PHONY: release
release: setup
	cmake -S . -B $(RELEASE_BUILD) -DCMAKE_BUILD_TYPE=Release -DPELLORA_BUILD_TESTS=OFF \
	  -DPELLORA_BUILD_BENCH=OFF $(if $(UPDATE_HOST),-DPELLORA_UPDATE_HOST=$(UPDATE_HOST)) \
	  $(if $(UPDATER_PUBKEY),-DPELLORA_UPDATER_PUBKEY=$(UPDATER_PUBKEY)) $(CMAKE_FLAGS)
	cmake --build $(RELEASE_BUILD) -j$(JOBS)
	scripts/make-release --build $(RELEASE_BUILD) --out $(RELEASE_OUT) \
	  $(if $(BASE_URL),--base-url $(BASE_URL)) $(if $(NOTES),--notes "$(NOTES)")

bench: build
	tools/run-bench $(BUILD)

# The libFuzzer harnesses of fuzz/, built with clang under address and undefined-behaviour
# sanitizers. `make fuzz` runs each for FUZZ_SECONDS; `make fuzz-smoke` (CI) for 15 s on its seeds.
fuzz-build: setup
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-14 \
	  -DCMAKE_CXX_COMPILER=clang++-14 -DPELLORA_FUZZ=ON -DPELLORA_BUILD_TESTS=OFF \
	  -DPELLORA_BUILD_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(FUZZ_BUILD) -j$(JOBS) --target fuzzers

fuzz: fuzz-build
	tools/run-fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_JOBS)

fuzz-smoke: fuzz-build
	tools/run-fuzz $(FUZZ_BUILD) 15 $(FUZZ_JOBS)

format:
	tools/format

install: build
	cmake --install $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
