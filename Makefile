# User entry points. `make demo` builds and starts the program on the bundled
# demo catalogue; `make test` builds and runs every test, normal and sanitized.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
CMAKE_ARGS ?=
PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: all deps test-deps build programs build-all build-asan test test-normal test-asan fuzz demo install uninstall clean

all: build

# The Debian packages the programs need (run as root: installed when missing).
deps:
	@sh scripts/install-deps.sh programs

# ... and those of the tests, the benchmarks, the fuzz targets and the NFS
# lab, whose services are kept from starting and left disabled.
test-deps:
	@sh scripts/install-deps.sh test

build: deps
	@$(MAKE) --no-print-directory programs

# Configures and builds the seven programs only, without looking for
# packages (what install needs: run as root it must not install the build's
# own packages). CMAKE_ARGS go to the configure step.
programs:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS) --target qelmarn_programs

# Everything: the programs, the tests and the benchmarks.
build-all: test-deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS)

build-asan: test-deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DQELMARN_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)

test-normal: build-all
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan: build-asan
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j $(JOBS)

fuzz: test-deps
	sh scripts/run-fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# Every phase runs, also after one that failed; the last line sums up the
# run: "N passed, M failed".
test: test-deps
	@MAKE="$(MAKE)" sh scripts/run-tests.sh test-normal test-asan fuzz

demo: build
	sh scripts/run-demo.sh $(BUILD)

# The build's install rules (cmake --install) below $(DESTDIR)$(PREFIX): the
# programs to bin, their manual pages to share/man/man1, the bash
# completions to share/bash-completion/completions, qelmarn-web's unit to
# lib/systemd/system and its settings to etc/default (/etc/default for the
# prefix /usr). Nothing is enabled or started.
install: programs
	sh scripts/install.sh install $(BUILD) "$(DESTDIR)" "$(PREFIX)"

uninstall:
	sh scripts/install.sh uninstall $(BUILD) "$(DESTDIR)" "$(PREFIX)"

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
