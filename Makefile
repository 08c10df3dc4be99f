# The front door. On a fresh Debian 12 machine:
#   make run     install what the program needs, build only it, start it
#   make test    install everything, check the format and the player's lock
#                annotations (clang -Wthread-safety), build and run every
#                test (dev), then the sanitizer suites (asan, tsan)
#   make check   the fast inner loop: unit and widget tests of the dev build
#   make deb     the Debian source and binary packages in build/deb/, built
#                from debian/ and checked with lintian
#   make autopkgtest  the package's own test, on this machine (installs it)
# The steps are CMake presets (CMakePresets.json); packages.txt says which
# packages each set needs.

.PHONY: all deps deps-test format-check run-build run check test deb autopkgtest fuzz clean

all: run-build

deps:
	@bash scripts/install-deps.sh run

deps-test:
	@bash scripts/install-deps.sh

format-check: deps-test
	@bash scripts/check-format.sh

# Only the program and its note files, in a build of their own (build/run),
# so the first window does not wait for every test to be built.
run-build: deps
	cmake --preset run
	cmake --build --preset run

run: run-build
	build/run/bin/Ondrapel

check: deps-test
	cmake --workflow --preset check

test: format-check
	cmake --workflow --preset threadsafety
	cmake --workflow --preset dev
	cmake --workflow --preset asan
	cmake --workflow --preset tsan

deb:
	@bash scripts/install-deps.sh run deb
	bash scripts/build-deb.sh

autopkgtest: deb
	bash scripts/autopkgtest.sh

fuzz: deps-test
	bash scripts/fuzz.sh

clean:
	rm -rf build
