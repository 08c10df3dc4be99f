# The whole set-up on a fresh Debian 12 machine:
#   make test   install what is missing, build, run every test
#   make run    install what is missing, build, start the program
PRESET ?= dev
BIN    := build/$(PRESET)/bin

.PHONY: all deps configure build test run deb clean

all: build

deps:
	@bash scripts/install-deps.sh

configure: deps
	cmake --preset $(PRESET)

build: configure
	cmake --build --preset $(PRESET)

test: build
	ctest --preset $(PRESET)
	cmake --preset asan
	cmake --build --preset asan
	ctest --preset asan
	cmake --preset tsan
	cmake --build --preset tsan
	ctest --preset tsan

run: build
	$(BIN)/Ondrapel

# The Debian package, in build/release/.
deb: deps
	bash scripts/build-deb.sh

clean:
	rm -rf build
