# The front door: thin over CMake.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# Tests at once in the plain run: one per core. More only slows the pages that
# play audio in real time (espeak-ng and the tests' own processes compete).
TEST_JOBS ?= $(JOBS)
FUZZ_SECONDS ?= 60
FUZZ_CXX ?= clang++-14

.PHONY: all deps build test test-asan test-tsan fuzz stress soak demo run playground bench package clean

all: build

deps:
	@./scripts/install-deps.sh

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j$(JOBS)

test: build
	./scripts/check-layers.sh
	cd $(BUILD) && ctest --output-on-failure -j$(TEST_JOBS)

# The unit and integration suites again under the sanitizers, each in its own tree.
test-asan: deps
	cmake -S . -B $(BUILD)-asan -DCMAKE_BUILD_TYPE=Debug -DPLIM_SANITIZE=address,undefined -DPLIM_BUILD_BENCH=OFF
	cmake --build $(BUILD)-asan -j$(JOBS)
	cd $(BUILD)-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest --output-on-failure -j$(JOBS) -L 'unit|integration'

test-tsan: deps
	cmake -S . -B $(BUILD)-tsan -DCMAKE_BUILD_TYPE=Debug -DPLIM_SANITIZE=thread -DPLIM_BUILD_BENCH=OFF
	cmake --build $(BUILD)-tsan -j$(JOBS)
	cd $(BUILD)-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
		ctest --output-on-failure -j$(JOBS) -L 'unit|integration'

# libFuzzer targets (fuzz/), FUZZ_SECONDS each, in a clang tree of their own.
fuzz: deps
	cmake -S . -B $(BUILD)-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DPLIM_FUZZ=ON
	cmake --build $(BUILD)-fuzz -j$(JOBS)
	./fuzz/run.sh $(BUILD)-fuzz $(FUZZ_SECONDS)

# The stress and fault tests at full size (make test runs them scaled down).
stress: build
	cd $(BUILD) && PLIM_STRESS_FULL=1 ctest --output-on-failure -L stress

# Four agents, a real listener and mixed faults for SOAK_MINUTES (default 10),
# then the invariants; SOAK_SEED replays a run. Report: $(BUILD)/soak-report.md.
SOAK_MINUTES ?= 10
soak: build
	SOAK_MINUTES=$(SOAK_MINUTES) SOAK_REPORT=$(abspath $(BUILD))/soak-report.md \
		PLIM_TTS_BIN=$(abspath $(BUILD))/plim-tts PLIM_SPEECH_STANDIN_BIN=$(abspath $(BUILD))/tools/speech-standin \
		node tests/soak/soak.js

# The demo and the Playground build only the programs they run (the tool and
# its stand-ins), not the test suites and benchmarks a fresh tree would take
# most of its build time on.
DEMO_TARGETS = plim-tts speech-standin plim-desktop-standin plim-cli-standin
PLAYGROUND_TARGETS = plim-tts speech-standin

demo: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j$(JOBS) --target $(DEMO_TARGETS)
	@./scripts/demo.sh $(BUILD)

# A shell in which plim-tts works for real: the program and its stand-ins on
# PATH, the speech stand-in serving on SPEECH_PORT (default 8796).
run: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j$(JOBS) --target $(DEMO_TARGETS)
	@./scripts/run.sh $(BUILD)

playground: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j$(JOBS) --target $(PLAYGROUND_TARGETS)
	@./scripts/playground.sh $(BUILD)

bench: build
	@./bench/run.sh $(BUILD)

# Debian's own checks of the package: any error fails the target.
package: build
	cmake --build $(BUILD) --target package
	lintian --fail-on error $(BUILD)/plim-tts_*.deb

clean:
	rm -rf $(BUILD)
