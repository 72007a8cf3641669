# Front door. `make test` and `make demo` do all the set-up a fresh Debian 12 machine needs.
PREFIX ?= /usr/local/boxyard
JOBS ?= 2

.PHONY: all deps build release test demo bench fuzz install clean

all: build

deps:
	scripts/install-deps test

build: deps
	cmake --preset dev
	cmake --build --preset dev -j $(JOBS)

release:
	scripts/install-deps build
	cmake --preset release -DNW_BENCH=OFF
	cmake --build --preset release -j $(JOBS)

test: build
	cd build/dev && ctest --output-on-failure -j $(JOBS)

demo: deps release
	scripts/demo

bench:
	scripts/install-deps bench
	cmake --preset release -DNW_BENCH=ON
	cmake --build --preset release -j $(JOBS)
	bench/run

fuzz:
	scripts/install-deps fuzz
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	fuzz/run

install: release
	install -d $(PREFIX)/bin
	install -m 0755 build/release/netmender/netmender build/release/netweave/netweave $(PREFIX)/bin/

clean:
	rm -rf build
