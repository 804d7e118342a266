# The front door. `make run` and `make test` work on a fresh Debian 12 machine: each installs
# what is missing, builds and then runs the node or the tests.
PRESET ?= release
JOBS ?= $(shell nproc)
CMAKE_FLAGS := $(if $(CI),-DVEDUR_WERROR=ON)

.PHONY: deps build run test clean

deps:
	@scripts/install-deps

build: deps
	@cmake --preset $(PRESET) $(CMAKE_FLAGS) >/dev/null
	@cmake --build --preset $(PRESET) -j $(JOBS)

run: build
	./build/$(PRESET)/vedur-idovo

test: build
	ctest --preset $(PRESET) -j $(JOBS)

clean:
	rm -rf build
