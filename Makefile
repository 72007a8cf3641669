# Front door. `make test` and `make demo` do all the set-up a fresh Debian 12 machine needs.
PREFIX ?= /usr/local/boxyard
JOBS ?= 2

.PHONY: all deps build release test format-check crashsim demo bench fuzz fuzz-long install clean

all: build

deps:
	scripts/install-deps test

build: deps
	cmake --preset dev
	cmake --build --preset dev -j $(JOBS)

release:
	scripts/install-deps build
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

test: format-check build
	cd build/dev && ctest --output-on-failure -j $(JOBS)

# Every C and C++ source laid out as .clang-format says (clang-format 14, from install-deps test);
# `clang-format -i FILE` lays a file out.
SOURCES_FIND = find . -path ./build -prune -o -name '*.[ch]' -print -o -name '*.cpp' -print
format-check: deps
	$(SOURCES_FIND) | xargs clang-format --dry-run -Werror

# The engine's simulated-disk crash test at a size that takes minutes (make test runs a small one).
CRASHSIM_COMMITS ?= 1500
CRASHSIM_TRIALS ?= 24
crashsim: deps
	cmake --preset dev
	cmake --build --preset dev -j $(JOBS) --target tome_crashsim_test
	TOME_CRASHSIM_COMMITS=$(CRASHSIM_COMMITS) TOME_CRASHSIM_TRIALS=$(CRASHSIM_TRIALS) \
	  build/dev/netmender/tome/testing/tome_crashsim_test

demo: deps release
	scripts/demo

bench:
	scripts/install-deps bench
	cmake --preset bench
	cmake --build --preset bench -j $(JOBS)
	bench/run

fuzz:
	scripts/install-deps fuzz
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	fuzz/run

# Every target 20 minutes (NW_FUZZ_MINUTES) in fork mode, with a summary of the distinct crashes.
fuzz-long:
	scripts/install-deps fuzz
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	fuzz/run --long

# tome goes beside netmender: the README's damaged-store steps run it on the NAS, so it ships
# fully static like netmender (scripts/check-static refuses an install where either is not).
# netmender and tome run on the NAS's own libc: a build that is not fully static installs nothing.
install: release
	scripts/check-static build/release/netmender/netmender build/release/tools/tome/tome
	install -d $(PREFIX)/bin
	install -m 0755 build/release/netmender/netmender build/release/netweave/netweave \
	  build/release/tools/tome/tome $(PREFIX)/bin/

clean:
	rm -rf build
