# Entry points. `make run` and `make test` are the two set-up commands of the README.
JOBS ?= $(shell nproc)
BUILD_DIR ?= build
TEST_BUILD_DIR ?= build-test
RUN_DIR ?= run
DEB_DIR ?= build-deb

.PHONY: deps build run test bench deb clean

deps:
	bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVU_TESTS=OFF
	cmake --build $(BUILD_DIR) --target vardel-korvu -j $(JOBS)

# Runs the relay in ./run with its default configuration (written on first start).
run: build
	mkdir -p $(RUN_DIR)
	cd $(RUN_DIR) && exec ../$(BUILD_DIR)/src/vardel-korvu

# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test.
test: deps
	cmake -S . -B $(TEST_BUILD_DIR) -DCMAKE_BUILD_TYPE=Debug -DKORVU_SANITIZE=ON -DKORVU_BENCH=ON
	cmake --build $(TEST_BUILD_DIR) -j $(JOBS)
	bash tests/e2e/setup.sh
	cd $(TEST_BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 300

# Builds in Release and measures the relay beside its peers (bench/run.sh prints the
# table; BENCH_ARGS passes options, e.g. BENCH_ARGS="--only bulk --runs 5").
bench: deps
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DKORVU_TESTS=OFF -DKORVU_BENCH=ON
	cmake --build build-bench -j $(JOBS)
	bash bench/run.sh $(BENCH_ARGS)

# Builds the Debian package (Release, binary only) into $(DEB_DIR)/, from a staging
# copy of the checkout (scripts/build-deb.sh says why).
deb: deps
	JOBS=$(JOBS) bash scripts/build-deb.sh $(DEB_DIR)

clean:
	rm -rf $(BUILD_DIR) $(TEST_BUILD_DIR) build-bench $(DEB_DIR)
