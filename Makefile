# The two entry points: `make run` shows the agent doing its job, `make test` builds and runs every test.
BUILD ?= build
JOBS ?= $(shell nproc)
# Tests that wait on processes and peers leave cores idle; CI runs more of them at once than it has cores.
TEST_JOBS ?= $(JOBS)
CMAKE_FLAGS ?=
# What `make run` runs: the agent and the loopback test server (scripts/main-job).
RUN_TARGETS = tarq-agent tarq-test-server

.PHONY: setup configure build run test clean

setup:
	bash scripts/setup

configure: setup
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Only the programs it runs: the tests and benchmarks are `make test`'s to build.
run: configure
	cmake --build $(BUILD) -j $(JOBS) --target $(RUN_TARGETS)
	bash scripts/main-job $(BUILD)/bin

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS)

clean:
	rm -rf $(BUILD)
