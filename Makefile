# Entry points. Each target installs the Debian packages it needs when they
# are missing (scripts/setup-deps.sh), configures, builds and runs.
BUILD     ?= build
TYPE      ?= RelWithDebInfo
WERROR    ?= OFF
JOBS      ?= $(shell nproc)
CMAKE_ARGS = -G Ninja -DCMAKE_BUILD_TYPE=$(TYPE) -DMOLTA_WERROR=$(WERROR)
# Tests and the headless demo need no display.
HEADLESS   = $(if $(DISPLAY)$(WAYLAND_DISPLAY),,QT_QPA_PLATFORM=offscreen)

.PHONY: all setup build demo run test field sanitize fuzz bench package package-check clean

all: build

setup:
	@bash scripts/setup-deps.sh

build: setup
	@cmake -S . -B $(BUILD) $(CMAKE_ARGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# MOLTA against the emulated KOLMEX: with a display the operator presses
# "Start!"; without one the demo presses it and prints each stage. Builds
# only what the demo needs (MOLTA's libraries, the emulator, the launcher),
# not the tests and benchmarks, so a first run is quick.
demo: setup
	@cmake -S . -B $(BUILD) $(CMAKE_ARGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target molta-demo
	@$(HEADLESS) $(BUILD)/tools/demo/molta-demo

# MOLTA itself, on the ports this computer has (COM1..COM8: see README, "Ports").
run: build
	@$(BUILD)/src/molta

test: build
	@cd $(BUILD) && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j $(JOBS) -LE field

# The field bench (tests/field): MOLTA on Debian's own kernel and serial
# drivers (8250, ftdi_sio, udev) in a virtual machine, the emulated KOLMEX at
# the far end of each line. Two boots, side by side; about ten minutes.
field: build
	@bash scripts/setup-deps.sh --field
	@start=$$(date +%s); cd $(BUILD) && ctest --output-on-failure -j 2 -L field; \
	  status=$$?; python3 $(CURDIR)/tests/field/field.py summary --build .; \
	  echo "field bench: $$(( $$(date +%s) - start )) s"; exit $$status

# The tests under AddressSanitizer + UndefinedBehaviorSanitizer, then the
# tests that involve a thread of ours under ThreadSanitizer.
sanitize: setup
	@cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMOLTA_SANITIZE=address >/dev/null
	@cmake --build build-asan -j $(JOBS)
	@cd build-asan && LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp QT_QPA_PLATFORM=offscreen \
	  ctest --output-on-failure -j $(JOBS) -LE paced
	@cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMOLTA_SANITIZE=thread >/dev/null
	@cmake --build build-tsan -j $(JOBS)
	@# One test at a time: under TSan the emulated device is ten times slower,
	@# and a pty lets MOLTA run far ahead of it, so a loaded machine would
	@# turn that lag into retries the tests do not expect.
	@cd build-tsan && TSAN_OPTIONS=suppressions=$(CURDIR)/tests/tsan.supp QT_QPA_PLATFORM=offscreen \
	  ctest --output-on-failure -j 1 -L threads

# The engine's fuzz target (libFuzzer, clang) for FUZZ_SECONDS, from the
# committed seeds; what it finds stays in build-fuzz/.
FUZZ_SECONDS ?= 60
fuzz: setup
	@bash fuzz/run.sh $(FUZZ_SECONDS)

# Benchmarks, built in Release: figures beside their floors, no pass/fail.
bench: setup
	@cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
	@cmake --build build-release -j $(JOBS) --target molta_bench serial_bench batch_bench
	@echo "== serial layer"; QT_QPA_PLATFORM=offscreen build-release/bench/serial/serial_bench
	@echo "== MOLTA"; $(HEADLESS) build-release/bench/molta/molta_bench
	@echo "== molta-batch: eight devices at once"; build-release/bench/batch/batch_bench

# The .deb, its dependencies taken from the libraries the program links.
# Building `molta` builds what the package carries beside it (manual page,
# changelog, copyright); the tests, tools and benchmarks are not built.
package: setup
	@bash scripts/setup-deps.sh --package
	@cmake -S . -B build-pkg -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
	@cmake --build build-pkg -j $(JOBS) --target molta
	@rm -f build-pkg/molta_*.deb
	@cd build-pkg && cpack -G DEB

# The .deb as a Debian maintainer would first look at it: lintian --pedantic
# with no error and no warning, and hardening-check on the program.
package-check: package
	@bash tests/install/check_deb.sh build-pkg/molta_*.deb build-pkg

clean:
	rm -rf build build-asan build-tsan build-release build-fuzz build-pkg
