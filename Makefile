# The two entry points: `make run` shows the agent doing its job, `make test` builds and runs every test.
BUILD ?= build
JOBS ?= $(shell nproc)
# Tests that wait on processes and peers leave cores idle; CI runs more of them at once than it has cores.
TEST_JOBS ?= $(JOBS)
CMAKE_FLAGS ?=

.PHONY: setup build run test clean

setup:
	bash scripts/setup

build: setup
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

run: build
	bash scripts/main-job $(BUILD)/bin

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS)

clean:
	rm -rf $(BUILD)
