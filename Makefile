# The two set-up commands of the README, and a few helpers.
#   make run   installs what is missing, builds, runs quillo-desktop (which starts the agent
#              beside it); without a display, the agent alone in development mode
#   make test  the same build with sanitizers, then every test

JOBS ?= $(shell nproc)
RELEASE := build/release
TEST := build/test
DATA_DIR ?= $(or $(XDG_DATA_HOME),$(HOME)/.local/share)/quillo-dev/agent

.PHONY: run test deps build build-test format clean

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
	cmake -S . -B $(TEST) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILLO_SANITIZE=ON
	cmake --build $(TEST) -j $(JOBS)

test: build-test
	cd $(TEST) && ctest --output-on-failure -j $(JOBS)

format:
	find agent bench shell -name '*.cpp' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf build
