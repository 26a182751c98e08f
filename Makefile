# The two entry points: `make run` shows the agent doing its job, `make test` builds and runs every test.
BUILD ?= build
JOBS ?= $(shell nproc)
# Tests that wait on processes and peers leave cores idle; CI runs more of them at once than it has cores.
TEST_JOBS ?= $(JOBS)
CMAKE_FLAGS ?=
# What `make run` runs: the agent and the loopback test server (scripts/main-job).
RUN_TARGETS = tarq-agent tarq-test-server
# One make at a time sets up or builds a build folder; another waits its turn and says so (scripts/one-build).
ONE_BUILD = bash scripts/one-build $(BUILD)

.PHONY: setup configure build run test clean

setup:
	$(ONE_BUILD) bash scripts/setup

configure: setup
	$(ONE_BUILD) cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: configure
	$(ONE_BUILD) cmake --build $(BUILD) -j $(JOBS)

# Only the programs it runs: the tests and benchmarks are `make test`'s to build.
run: configure
	$(ONE_BUILD) cmake --build $(BUILD) -j $(JOBS) --target $(RUN_TARGETS)
	bash scripts/main-job $(BUILD)/bin

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS)

clean:
	rm -rf $(BUILD)
