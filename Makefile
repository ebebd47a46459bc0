BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: deps configure build test demo bench clean

deps:
	scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -G Ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Serial on purpose: some tests start a stand-in game client, which every other updater test
# on the machine would see as a running game.
test: build
	cd $(BUILD) && ctest --output-on-failure

demo: build
	scripts/demo

clean:
	rm -rf $(BUILD)
