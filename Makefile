# The front door. On a fresh Debian 12 machine:
#   make run     install what the program needs, build it, start it
#   make test    install what the tests need too, check the format, build and
#                run every test (dev), then the sanitizer suites (asan, tsan)
#   make check   the fast inner loop: unit and widget tests of the dev build
#   make deb     the Debian package, in build/release/
# Each step is a CMake workflow preset (CMakePresets.json).

.PHONY: all deps deps-test format-check check test run deb fuzz clean

all: run-build

deps:
	@bash scripts/install-deps.sh

deps-test:
	@bash scripts/install-deps.sh --test

format-check: deps-test
	@bash scripts/check-format.sh

run-build: deps
	cmake --workflow --preset release

run: run-build
	build/release/bin/Ondrapel

check: deps-test
	cmake --workflow --preset check

test: format-check
	cmake --workflow --preset dev
	cmake --workflow --preset asan
	cmake --workflow --preset tsan

deb: deps
	cmake --workflow --preset deb

fuzz: deps-test
	bash scripts/fuzz.sh

clean:
	rm -rf build
