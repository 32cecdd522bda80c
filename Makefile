# The two set-up commands of the README, and a few helpers.
#   make run   installs what is missing, builds, runs quillo-desktop (which starts the agent
#              beside it); without a display, the agent alone in development mode
#   make test  the same build with sanitizers and warnings as errors, then every test, and
#              the checks of every change: the fuzz targets' corpora replayed (clang-19,
#              libFuzzer), the threaded tests under ThreadSanitizer, the benchmarks built
#              and each run once at its smallest setting

JOBS ?= $(shell nproc)
RELEASE := build/release
TEST := build/test
FUZZ := build/fuzz
TSAN := build/tsan
BENCH := build/bench
BENCH_TESTS := build/bench-tests
DATA_DIR ?= $(or $(XDG_DATA_HOME),$(HOME)/.local/share)/quillo-dev/agent

# The test programs that run threads (pools, services, outbox, sync, the
# server's shutdown, the shell's supervisor and updates), and their labels.
TSAN_PROGRAMS := base_test vault_test store_test index_test http_test services_test \
                 passthrough_test outbox_test sync_test webapp_test desktop_test cmd_test \
                 agent_test shell_logic_test shell_posix_test
TSAN_LABELS := ^(base|vault|store|index|http|services|passthrough|outbox|sync|webapp|desktop|cmd|agent|shell_logic|shell_posix)$$
# Kills a writer a few milliseconds into its write, which ThreadSanitizer's
# slower writes never reach: it runs in the sanitizer build of the suite.
TSAN_EXCLUDE := ^Crash\.KilledWriterLeavesOldOrNewEntry$$

.PHONY: run test deps build build-test build-fuzz build-tsan build-bench checks format clean

deps:
	scripts/deps

build: deps
	cmake -S . -B $(RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLO_TESTS=OFF
	cmake --build $(RELEASE) -j $(JOBS)

# Without a display there is no window to show: the agent then runs alone in
# development mode, makes its data folder itself (for this user only) and
# prints the address that lets one browser in.
run: build
	@if [ -n "$${DISPLAY:-}$${WAYLAND_DISPLAY:-}" ]; then \
	  exec $(RELEASE)/shell/quillo-desktop; \
	else \
	  echo "No display here, so quillo-desktop cannot show its window: starting the agent in development mode instead."; \
	  exec $(RELEASE)/agent/quillo-agent --dev --data-dir "$(DATA_DIR)"; \
	fi

build-test: deps
	cmake -S . -B $(TEST) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILLO_SANITIZE=ON -DQUILLO_WERROR=ON
	cmake --build $(TEST) -j $(JOBS)

# The fuzz targets with clang-19: libFuzzer, AddressSanitizer and UBSan, and
# coverage counters in the libraries too. The agent's and the shell's logic are
# compiled there as well, for clang's check of the locks (-Wthread-safety).
build-fuzz: deps
	cmake -S . -B $(FUZZ) -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_C_COMPILER=clang-19 \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLO_SANITIZE=ON -DQUILLO_TESTS=OFF -DQUILLO_WERROR=ON \
	  -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link
	cmake --build $(FUZZ) -j $(JOBS) --target fuzz quillo_agent quillo_agent_cmd quillo_shell

build-tsan: deps
	cmake -S . -B $(TSAN) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLO_TSAN=ON -DQUILLO_WERROR=ON
	cmake --build $(TSAN) -j $(JOBS) --target $(TSAN_PROGRAMS)

# Release, with and without the tests beside them (names may clash only in one).
build-bench: deps
	cmake -S . -B $(BENCH) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLO_BENCH=ON -DQUILLO_TESTS=OFF \
	  -DQUILLO_WERROR=ON
	cmake --build $(BENCH) -j $(JOBS) --target bench
	cmake -S . -B $(BENCH_TESTS) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLO_BENCH=ON -DQUILLO_TESTS=ON \
	  -DQUILLO_WERROR=ON
	cmake --build $(BENCH_TESTS) -j $(JOBS) --target bench

# The checks of every change, after the suite.
checks: build-fuzz build-tsan build-bench
	cd $(FUZZ) && ctest --output-on-failure -j $(JOBS)
	cd $(TSAN) && TSAN_OPTIONS="suppressions=$(CURDIR)/cmake/tsan_suppressions.txt" \
	  ctest --output-on-failure -j $(JOBS) -L '$(TSAN_LABELS)' -E '$(TSAN_EXCLUDE)'
	cd $(BENCH) && ctest --output-on-failure -L bench

test: build-test
	cd $(TEST) && ctest --output-on-failure -j $(JOBS)
	$(MAKE) --no-print-directory checks

format:
	find common agent bench shell \( -name '*.cpp' -o -name '*.h' \) -not -path '*/node_modules/*' | xargs clang-format -i

clean:
	rm -rf build
