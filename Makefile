BUILD ?= build
JOBS ?= $(shell nproc)
# ON makes every compiler warning an error (CI: make test WERROR=ON).
WERROR ?= OFF

.PHONY: deps configure build test test-sanitize fuzz demo launcher-demo package-linux bench clean

deps:
	scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -G Ninja -DVARNOK_WERROR=$(WERROR)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Serial on purpose: some tests start a stand-in game client, which every other updater test
# on the machine would see as a running game. Then the launcher once more with its AppKit backend
# on GNUstep (build-appkit/, scripts/test-appkit).
test: build
	cd $(BUILD) && ctest --output-on-failure
	BUILD=$(BUILD) JOBS=$(JOBS) scripts/test-appkit

# The whole suite again on an AddressSanitizer and UndefinedBehaviorSanitizer build (build-sanitize/);
# any report from any process fails it.
test-sanitize: deps
	WERROR=$(WERROR) scripts/test-sanitize

# The libFuzzer targets in fuzz/ on a clang build (build-fuzz/), FUZZ_SECONDS each (default 60);
# any finding fails it and stays in build-fuzz/findings.
fuzz: deps
	JOBS=$(JOBS) scripts/fuzz

demo: build
	scripts/demo

# The Linux package around the built updater: build/VarnokQX3-linux-x86_64-<version>.tar.xz.
package-linux: build
	BUILD=$(BUILD) scripts/package-linux

# The launcher against the feed `make demo` leaves in demo-run/ (a window on a desktop; pictures
# under xvfb-run without one).
launcher-demo: build
	scripts/launcher-demo

# Figures beside a baseline measured in the same run; sizes through BENCH_FEED / BENCH_UPDATE /
# BENCH_WAN / BENCH_CHUNK (MiB) / BENCH_DELTA, e.g. make bench BENCH_FEED="20 64" BENCH_UPDATE="128 256"
# BENCH_WAN="game 20 80" BENCH_DELTA="80 patch". The wide-area runs need root (a network namespace
# of their own).
BENCH_DELTA ?= 80
bench: build
	BUILD=$(BUILD) bench/feed-bench $(BENCH_FEED)
	BUILD=$(BUILD) bench/update-bench $(BENCH_UPDATE)
	$(BUILD)/bench/chunk_bench $(BENCH_CHUNK)
	BUILD=$(BUILD) bench/wan-bench $(BENCH_WAN)
	BUILD=$(BUILD) bench/delta-bench $(BENCH_DELTA)

clean:
	rm -rf $(BUILD)
