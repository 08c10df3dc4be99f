# The whole set-up on a fresh Debian 12 machine:
#   make run    install what the program needs, build only it, start it
#   make test   install everything, build, run every test
#   make deb    install what the package needs, build it, check it with lintian
PRESET ?= dev

.PHONY: all deps configure build test run deb clean

all: build

# Every set of packages.txt: the program's, the package's and the tests'.
deps:
	@bash scripts/install-deps.sh run deb test

configure: deps
	cmake --preset $(PRESET)

build: configure
	cmake --build --preset $(PRESET)

test: build
	ctest --preset $(PRESET)
	cmake --preset asan
	cmake --build --preset asan
	ctest --preset asan

# Only the program and its note files, in a build of their own (build/run),
# so the first window does not wait for every test to be built.
run:
	@bash scripts/install-deps.sh run
	cmake --preset run
	cmake --build --preset run
	build/run/bin/Ondrapel

# The Debian package, in build/release/.
deb:
	@bash scripts/install-deps.sh run deb
	bash scripts/build-deb.sh

clean:
	rm -rf build
