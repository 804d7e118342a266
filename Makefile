# The front door. `make run` and `make test` work on a fresh Debian 12 machine: each installs
# what is missing, builds, then runs the node or the tests. Everything else builds on them.
PRESET ?= release
JOBS ?= $(shell nproc)
CMAKE_FLAGS := $(if $(CI),-DVEDUR_WERROR=ON)
FUZZ_SECONDS ?= 300
# Empty: every fuzz target; or some of json_reader, query, request_path, head_framing,
# body_binding.
FUZZ_TARGETS ?=
# Sub-makes (ours and the one CMake runs) would announce every directory they enter.
MAKEFLAGS += --no-print-directory

.PHONY: deps build run test check check-format fuzz bench charts soak test-browser test-contract clean
.PHONY: help
# Plain `make` only says what there is: every other target may install packages as root.
.DEFAULT_GOAL := help
.PHONY: test-proxy test-metrics
.PHONY: install package test-package
# Where `make install` puts the node; DESTDIR, as everywhere, stages it under another root.
PREFIX ?= /usr/local

help:
	@echo 'Usage: make TARGET [PRESET=release|debug|public-io|asan|tsan] [JOBS=n]'
	@echo 'Each target installs the Debian packages it needs first (as root, or through sudo).'
	@echo
	@echo '  run            build the node alone and run it in the foreground on port 8080'
	@echo '  test           build everything and run the GoogleTest suites (ctest)'
	@echo '  build          build everything without running anything'
	@echo '  check          all CI runs: format, test, package, memory and connection soaks, public-io,'
	@echo '                 asan and tsan tests, 30 s of fuzzing, contract, page, proxy, metrics;'
	@echo '                 needs root, port 8080 free (or run it in a network namespace) and npm'"'"'s'
	@echo '                 registry'
	@echo '  check-format   show C++ files that differ from .clang-format'
	@echo '  fuzz           every fuzz target for FUZZ_SECONDS (300); FUZZ_TARGETS= picks some'
	@echo '  bench          benchmarks beside their references; charts in build/bench/images/;'
	@echo '                 BENCH_LOAD_CPUS, BENCH_SERVER_CPUS pin wrk and the servers'
	@echo '  charts         copies the last bench run'"'"'s charts into docs/images/ to commit'
	@echo '  soak           load and fault soak of a release node, minutes long'
	@echo '  test-browser   the example page in headless Chromium against a fresh node'
	@echo '  test-contract  the node'"'"'s replies checked against docs/openapi.yaml'
	@echo '  test-proxy     deploy/nginx in front of a fresh node (root)'
	@echo '  test-metrics   a fresh node'"'"'s metrics through promtool and a Prometheus server'
	@echo '  install        install under PREFIX (/usr/local), DESTDIR= to stage'
	@echo '  package        a Debian package in build/release/package/'
	@echo '  test-package   lintian, install, run and remove the package (root)'
	@echo '  deps           install the packages the build needs, nothing else'
	@echo '  clean          remove build/'
	@echo
	@echo 'docs/: operations.md (running it), design.md, performance.md; CONTRIBUTING.md.'

deps:
	@scripts/install-deps

# Progress while files compile, compiler messages in full, silence when nothing is out of date.
build: deps
	@JOBS=$(JOBS) scripts/build $(PRESET) $(CMAKE_FLAGS)

# Only the node and what it links: the tests and benchmarks wait for `make test`.
run: deps
	@JOBS=$(JOBS) TARGETS=vedur-idovo scripts/build $(PRESET) $(CMAKE_FLAGS)
	@./build/$(PRESET)/vedur-idovo

test: build
	@ctest --preset $(PRESET) -j $(JOBS) --progress

# Everything CI proves: the formatting, the tests in release, on the I/O library's public
# interface alone (public-io: the fallback a new Boost release builds) and under both
# sanitizers, the Debian package, the node under a memory cgroup limit (a state flood, then
# heads and values that add no state), the attacks on other clients (a crowd of unfinished heads, a claim never read,
# a full pipeline, allocations that fail), a short fuzz run, the contract and browser tests, the
# shipped nginx site in front of the node, and the operators' metrics through promtool and
# Prometheus.
check: check-format test test-package
	scripts/soak-memory
	scripts/soak-connections
	scripts/soak-attacks
	$(MAKE) test PRESET=public-io
	$(MAKE) test PRESET=asan
	$(MAKE) test PRESET=tsan
	scripts/fuzz 30
	scripts/test-contract
	scripts/test-browser
	scripts/test-proxy
	scripts/test-metrics

# The example page in headless Chromium against a fresh node, and the node's replies checked
# against docs/openapi.yaml. Both need port 8080 free.
test-browser: build
	scripts/test-browser

test-contract: build
	scripts/test-contract

# The operators' metrics of a fresh release node, linted by promtool and scraped by Prometheus.
test-metrics: build
	scripts/test-metrics

# deploy/nginx in front of a fresh release node, in network namespaces of its own (needs root).
test-proxy: build
	scripts/test-proxy

# Fails, showing the difference, when a C++ file is not as .clang-format lays it out.
check-format: deps
	@scripts/check-format
	@echo "check-format: every C++ file is laid out as .clang-format says"

fuzz: deps
	scripts/fuzz $(FUZZ_SECONDS) $(FUZZ_TARGETS)

bench: build
	@scripts/install-deps bench
	@# Debian builds libbenchmark without NDEBUG, so it warns "Library was built as DEBUG": that is
	@# the library's own build; the benchmarks themselves are the release build.
	@echo 'bench: the "Library was built as DEBUG" warning below is about Debian'"'"'s libbenchmark, not this build'
	./build/release/bench/ledger_bench
	./build/release/bench/state_bench
	./build/release/bench/json_bench
	bench/state_ab.py
	BASE=dafb725 ROUNDS=5 bench/state_ab.py
	bench/http.sh
	@# The node on 1, 2, 4, ... of the run's CPUs beside nginx with as many workers and c40131d's
	@# node, wrk on CPUs of its own; on two CPUs N = 1 alone, on one it says so and goes on.
	bench/scale.sh
	@# Beside the node where scaling work began, when that commit can be built here.
	@# Sharing every CPU with wrk, then on a core of its own (wrk on another), as bench/http.sh.
	@if base=$$(bench/base-build.sh); then \
	  set -e; \
	  echo bench/syscalls.sh build/release/vedur-idovo $$base/vedur-idovo; \
	  bench/syscalls.sh build/release/vedur-idovo $$base/vedur-idovo; \
	  echo PIN=$$(bench/cpus.sh pin) bench/syscalls.sh build/release/vedur-idovo $$base/vedur-idovo; \
	  PIN=$$(bench/cpus.sh pin) bench/syscalls.sh build/release/vedur-idovo $$base/vedur-idovo; \
	else \
	  set -e; \
	  echo 'bench: no base build (see above); bench/syscalls.sh runs this tree alone'; \
	  bench/syscalls.sh; \
	  PIN=$$(bench/cpus.sh pin) bench/syscalls.sh; \
	fi
	bench/growth.sh
	bench/epoch.py
	bench/charts.sh

# The charts and run record of the last `make bench`, into the tree, for a commit that means it.
charts:
	@test -s build/bench/images/run.txt || { echo 'charts: run make bench first' >&2; exit 1; }
	cp build/bench/images/http.png build/bench/images/epoch.png build/bench/images/run.txt docs/images/

# Load and fault soak: bounded, minutes long, not part of `make test`.
soak: build
	@scripts/install-deps bench
	bench/soak.py

# The node, its manual page, unit, documents and examples, by the install rules in packaging/.
install: deps
	@JOBS=$(JOBS) TARGETS="vedur-idovo vedur-idovo-man vedur-idovo-docs" scripts/build $(PRESET) $(CMAKE_FLAGS)
	DESTDIR="$(DESTDIR)" cmake --install build/$(PRESET) --prefix "$(PREFIX)" --strip

# A Debian package (.deb) of the same files under /usr, in build/release/package/.
package: deps
	@scripts/install-deps package
	@JOBS=$(JOBS) TARGETS="vedur-idovo vedur-idovo-man vedur-idovo-docs" scripts/build release $(CMAKE_FLAGS)
	@cd build/release && cpack --config CPackConfig.cmake

# Checks the package with lintian and systemd-analyze, installs it, stakes and claims through
# the installed node, and removes it again. Needs root (or sudo); the node runs in a network
# namespace of its own, so port 8080 may be busy. Part of `make check`.
test-package: package
	scripts/test-package

clean:
	rm -rf build
