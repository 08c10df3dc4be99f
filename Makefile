# The front door. On a fresh Debian 12 machine:
#   make run     install what the program needs, build only it, start it
#   make test    install everything, check the format, then both lanes
#                (scripts/test.sh): on this Debian 12 host the player's lock
#                annotations (clang -Wthread-safety) and every test (dev); in
#                a Debian 13 root (scripts/debian13.sh) every test but the
#                fuzzer; then the sanitizer suites (asan, tsan) on the host
#   make check   the fast inner loop: unit and widget tests of the dev build
#   make deb     the Debian source and binary packages in build/deb/, built
#                from debian/ and checked with lintian
#   make autopkgtest  the package's own test, on this machine (installs it)
# The steps are CMake presets (CMakePresets.json); packages.txt says which
# packages each set needs.

.PHONY: all deps deps-test format-check run-build run check test debian13 deb autopkgtest fuzz clean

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
	bash scripts/test.sh

# The Debian 13 lane alone (its root is kept in /var/cache/ondrapel).
debian13: deps-test
	bash scripts/debian13.sh

deb:
	@bash scripts/install-deps.sh run deb
	bash scripts/build-deb.sh

autopkgtest: deb
	bash scripts/autopkgtest.sh

fuzz: deps-test
	bash scripts/fuzz.sh

clean:
	rm -rf build
