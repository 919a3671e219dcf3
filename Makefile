# Entry points. Each target installs the Debian packages it needs when they
# are missing (scripts/setup-deps.sh), configures, builds and runs.
BUILD     ?= build
TYPE      ?= RelWithDebInfo
WERROR    ?= OFF
JOBS      ?= $(shell nproc)
# The demo launcher's options, e.g. DEMO_ARGS="--speed 9600" (a device that
# makes MOLTA hunt for its speed) or "--corrupt 500" (a failed record).
DEMO_ARGS ?=
# RelWithDebInfo keeps GCC's line tables only (-g1): backtraces and valgrind
# reports still name file and line, and the build takes a fifth less time
# (a first make demo within a minute); TYPE=Debug for a debugger.
CMAKE_ARGS = -G Ninja -DCMAKE_BUILD_TYPE=$(TYPE) -DMOLTA_WERROR=$(WERROR) \
	  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
# Configures $(BUILD) with the arguments given; CMake's words go to a log,
# shown only when it fails.
CONFIGURE  = mkdir -p $(BUILD) && cmake -S . -B $(BUILD) $(CMAKE_ARGS) $(1) >$(BUILD)/configure.log 2>&1 \
	  || { cat $(BUILD)/configure.log; exit 1; }
# Tests and the headless demo need no display.
HEADLESS   = $(if $(DISPLAY)$(WAYLAND_DISPLAY),,QT_QPA_PLATFORM=offscreen)

.PHONY: all help setup build demo run emulator test check soak field sanitize fuzz bench \
	package package-check debian13 clean

all: build

help:
	@echo "make demo           set up, build and load the firmware into the emulated KOLMEX"
	@echo "make test           set up, build and pass every test (about 8 minutes)"
	@echo "make check          the same without the line-speed tests (about 6 minutes)"
	@echo "make run            MOLTA itself, on this computer's ports (COM1..COM8)"
	@echo "make emulator       build the emulated KOLMEX and molta-batch (see README)"
	@echo "make soak           molta-batch --watch, then the station, through 2000 plug cycles each (SOAK_CYCLES=N)"
	@echo "make field          the field bench: real kernel drivers in a virtual machine"
	@echo "make sanitize       the tests under ASan+UBSan, then TSan"
	@echo "make fuzz           a minute of fuzzing the engine (FUZZ_SECONDS=N)"
	@echo "make bench          the benchmarks, figures beside their floors"
	@echo "make package        the .deb in build-pkg/"
	@echo "make package-check  the .deb through lintian --pedantic and hardening-check"
	@echo "make debian13       as root: demo, check and package-check in a fresh Debian 13 chroot"
	@echo "make clean          remove the build folders"
	@echo "Options: BUILD=folder TYPE=RelWithDebInfo WERROR=ON JOBS=n"
	@echo "         DEMO_ARGS=\"--speed 9600\" for make demo: a device that makes MOLTA hunt;"
	@echo "         --corrupt N, --drop-ack K, --extra-ack K, --mute-after K, --echo: faults"
	@echo "         of its first attempt; --limit S: give up after S s (make demo DEMO_ARGS=--help)"

setup:
	@bash scripts/setup-deps.sh

build: setup
	@$(call CONFIGURE,-DBUILD_TESTING=ON)
	@cmake --build $(BUILD) -j $(JOBS)

# MOLTA against the emulated KOLMEX: with a display the operator presses
# "Start!"; without one the demo presses it and prints each stage. Installs
# and builds only what the demo needs (MOLTA's libraries, the emulator, the
# launcher), not the tests and benchmarks, so a first run is quick.
demo:
	@bash scripts/setup-deps.sh --demo
	@echo "demo: configuring and building MOLTA, the emulated KOLMEX and the demo"
	@$(call CONFIGURE,-DBUILD_TESTING=OFF)
	@cmake --build $(BUILD) -j $(JOBS) --target molta-demo >$(BUILD)/build.log 2>&1 \
	  || { tail -n 40 $(BUILD)/build.log; exit 1; }
	@$(HEADLESS) $(BUILD)/tools/demo/molta-demo $(DEMO_ARGS)

# MOLTA itself, on the ports this computer has (COM1..COM8: see README, "Ports").
run:
	@bash scripts/setup-deps.sh --demo
	@$(call CONFIGURE,-DBUILD_TESTING=OFF)
	@cmake --build $(BUILD) -j $(JOBS) --target molta
	@$(BUILD)/src/molta

# The emulated KOLMEX and molta-batch, to try MOLTA without hardware
# (README, "Try it without hardware").
emulator:
	@bash scripts/setup-deps.sh --demo
	@$(call CONFIGURE,-DBUILD_TESTING=OFF)
	@cmake --build $(BUILD) -j $(JOBS) --target kolmex-emulator molta-batch molta
	@echo "$(BUILD)/tools/emulator/kolmex-emulator --help"
	@echo "$(BUILD)/src/batch/molta-batch --help"

# Every test but the field bench; the line-speed tests beside the others.
test: build
	@bash scripts/run-tests.sh $(BUILD) $(JOBS) all

# The same without the line-speed tests (whole upgrades at 2400 bit/s).
check: build
	@bash scripts/run-tests.sh $(BUILD) $(JOBS) quick

# A station's week in minutes (tests/soak): one molta-batch --watch through
# SOAK_CYCLES plug cycles of eight adapters, then the station service (its
# record, its page, a scanner it must leave alone) through as many of seven,
# each measured from outside; fails on any growth of descriptors, threads
# or watches. About 20 minutes each for 2000; `make test` runs short forms
# (ctest label soak).
SOAK_CYCLES ?= 2000
soak: setup
	@$(call CONFIGURE,-DBUILD_TESTING=ON)
	@cmake --build $(BUILD) -j $(JOBS) --target soak
	@$(BUILD)/tests/soak/soak --cycles $(SOAK_CYCLES)
	@$(BUILD)/tests/soak/soak --station --cycles $(SOAK_CYCLES)

# The field bench (tests/field): MOLTA on Debian's own kernel and serial
# drivers (8250, ftdi_sio, cdc_acm through dummy_hcd, udev) in a virtual
# machine, the emulated KOLMEX at the far end of each line, and the station
# service under systemd. Four boots, two at a time; about sixteen minutes.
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
	  ctest --output-on-failure -j $(JOBS) -LE 'paced|soak'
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
	@cmake --build build-release -j $(JOBS) --target molta_bench serial_bench batch_bench pace_floor
	@echo "== serial layer"; QT_QPA_PLATFORM=offscreen build-release/bench/serial/serial_bench
	@echo "== MOLTA"; $(HEADLESS) build-release/bench/molta/molta_bench
	@echo "== molta-batch: 16 idle ports, eight devices at once, then one alone and 128 at the line's pace"; \
	  build-release/bench/batch/batch_bench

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

# The demo, `make check WERROR=ON` and `make package-check` on a fresh
# Debian 13 (trixie) system made with debootstrap, this checkout copied into
# it; the base system and apt's downloads are kept in build-d13. As root.
debian13:
	@bash scripts/check-debian13.sh

clean:
	rm -rf build build-asan build-tsan build-release build-fuzz build-pkg
