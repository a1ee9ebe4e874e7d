# Front door: every target runs the CMake presets.
#   make demo      install what is missing, build, run the demo
#   make check     install what is missing, build, run the whole suite
#   make sanitize  the suite under AddressSanitizer and UndefinedBehaviorSanitizer
#   make tsan      the threaded cases under ThreadSanitizer
#   make clang     the suite built with clang
#   make format-check  every tracked C++ source as clang-format writes it
#   make tidy      clang-tidy over the library, plug-in and tool sources
#   make bench     build and run the benchmarks
#   make install PREFIX=/some/where
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
WERROR ?= OFF
PREFIX ?= /usr/local

.PHONY: all deps check sanitize tsan clang format-check tidy bench debug install demo fuzz clean

all: check

# Each target asks the dependency script for the groups it needs.
DEPS = @bash scripts/install-deps.sh

deps:
	$(DEPS)

define configure_and_build
	cmake --preset $(1) -DQENN_WERROR=$(WERROR) $(2)
	cmake --build --preset $(1) -j $(JOBS)
endef

check:
	$(DEPS) build test bench python import control scale
	$(call configure_and_build,release,-DQENN_BUILD_TESTS=ON -DQENN_BUILD_BENCH=ON)
	ctest --preset release -j $(JOBS)

debug:
	$(DEPS) build test python scale
	$(call configure_and_build,debug,-DQENN_BUILD_BENCH=OFF)
	ctest --preset debug -j $(JOBS)

sanitize:
	$(DEPS) build test
	$(call configure_and_build,sanitize)
	ctest --preset sanitize -j $(JOBS)

# The first loads of a process and the layer factory under the thread
# sanitizer: the threaded cases only (the tsan preset's filter).
tsan:
	$(DEPS) build test
	$(call configure_and_build,tsan)
	ctest --preset tsan -j $(JOBS)

clang:
	$(DEPS) build test bench fuzz python
	$(call configure_and_build,clang)
	ctest --preset clang -j $(JOBS)

format-check:
	$(DEPS) lint
	bash scripts/check-format.sh

tidy:
	$(DEPS) build test fuzz lint
	JOBS=$(JOBS) bash scripts/run-clang-tidy.sh

bench:
	$(DEPS) build bench python
	$(call configure_and_build,release,-DQENN_BUILD_BENCH=ON)
	@set -e; for b in build/release/bench-bin/*; do \
	  if [ -x "$$b" ] && [ -f "$$b" ]; then echo "== $$b"; "$$b"; fi; done

install:
	$(DEPS) build python
	$(call configure_and_build,release,-DQENN_BUILD_TESTS=OFF -DQENN_BUILD_BENCH=OFF)
	cmake --install build/release --prefix $(PREFIX)

demo:
	$(DEPS) build
	$(call configure_and_build,release,-DQENN_BUILD_TESTS=OFF -DQENN_BUILD_BENCH=OFF)
	build/release/bin/qenn demo --dir build/demo

fuzz:
	$(DEPS) build fuzz
	JOBS=$(JOBS) bash scripts/run-fuzz.sh

clean:
	rm -rf build
