# The front door. `make run` and `make test` work on a fresh Debian 12 machine: each installs
# what is missing, builds, then runs the node or the tests. Everything else builds on them.
PRESET ?= release
JOBS ?= $(shell nproc)
CMAKE_FLAGS := $(if $(CI),-DVEDUR_WERROR=ON)
FUZZ_SECONDS ?= 300
# Sub-makes (ours and the one CMake runs) would announce every directory they enter.
MAKEFLAGS += --no-print-directory

.PHONY: deps build run test check check-format fuzz bench soak test-browser test-contract clean
.PHONY: test-proxy

deps:
	@scripts/install-deps

# Progress while files compile, compiler messages in full, silence when nothing is out of date.
build: deps
	@JOBS=$(JOBS) scripts/build $(PRESET) $(CMAKE_FLAGS)

run: build
	@./build/$(PRESET)/vedur-idovo

test: build
	@ctest --preset $(PRESET) -j $(JOBS) --progress

# Everything CI proves: the formatting, the tests in release and under both sanitizers, the
# node under a memory cgroup limit, a short fuzz run, the contract and browser tests, and the
# shipped nginx site in front of the node.
check: check-format test
	scripts/soak-memory
	$(MAKE) test PRESET=asan
	$(MAKE) test PRESET=tsan
	scripts/fuzz 30
	scripts/test-contract
	scripts/test-browser
	scripts/test-proxy

# The example page in headless Chromium against a fresh node, and the node's replies checked
# against docs/openapi.yaml. Both need port 8080 free.
test-browser: build
	scripts/test-browser

test-contract: build
	scripts/test-contract

# deploy/nginx in front of a fresh release node, in network namespaces of its own (needs root).
test-proxy: build
	scripts/test-proxy

# Fails, showing the difference, when a C++ file is not as .clang-format lays it out.
check-format: deps
	@scripts/check-format

fuzz: deps
	scripts/fuzz $(FUZZ_SECONDS)

bench: build
	@scripts/install-deps bench
	./build/release/bench/ledger_bench
	./build/release/bench/state_bench
	bench/http.sh
	bench/epoch.py

# Load and fault soak: bounded, minutes long, not part of `make test`.
soak: build
	@scripts/install-deps bench
	bench/soak.py

clean:
	rm -rf build
