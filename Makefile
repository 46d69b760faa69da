# SPDX-License-Identifier: Apache-2.0
# The two commands of the README, `make demo` and `make test`, install the Debian packages they
# need. The other targets install nothing and name what is missing; `make deps` installs it.
BUILD ?= build
BENCH_BUILD ?= build-bench
# Extra arguments for bench/run.py, e.g. BENCH_ARGS="--sizes 0,1000 --quick".
BENCH_ARGS ?=
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
# Seconds each fuzz target runs; `make fuzz FUZZ_SECONDS=300` for a longer session.
FUZZ_SECONDS ?= 30
DEMO_BUILD ?= build-release
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# What `make deps` installs packages for (purposes of scripts/setup.sh).
DEPS ?= build test demo fuzz bench lint

.PHONY: all deps build test test-asan demo bench fuzz lint install clean format

all: build

deps:
	@scripts/setup.sh $(DEPS)

build:
	@scripts/setup.sh --check build
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

test:
	@scripts/setup.sh test
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 300

test-asan:
	@scripts/setup.sh --check test
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	@ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS) --timeout 600

# A release corvane against moto's S3 server on loopback; see scripts/demo.sh.
demo:
	@scripts/setup.sh demo
	@cmake -S . -B $(DEMO_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_TESTS=OFF $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(DEMO_BUILD) -j $(JOBS) --target corvane
	@scripts/demo.sh $(DEMO_BUILD)/corvane

# Whole-process benchmarks against a local S3 server; writes bench/RESULTS.md.
bench:
	@scripts/setup.sh --check bench
	@cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_TESTS=OFF \
	  -DCORVANE_BUILD_BENCH=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BENCH_BUILD) -j $(JOBS) --target corvane list_parse_bench signer_bench \
	  text_form_bench reports_bench
	@cmake -S bench -B $(BENCH_BUILD)/tools -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BENCH_BUILD)/tools -j $(JOBS)
	@if [ ! bench/node_modules/.package-lock.json -nt bench/package-lock.json ]; then \
	  (cd bench && npm ci --no-audit --no-fund --loglevel=error) || \
	  echo "bench: npm ci failed; the JavaScript SDK peer will be skipped" >&2; fi
	@python3 bench/run.py --tools-dir $(BENCH_BUILD)/tools --corvane $(BENCH_BUILD)/corvane \
	  --micro-dir $(BENCH_BUILD)/bench/micro --out bench/RESULTS.md $(BENCH_ARGS)

# libFuzzer needs clang; the targets and their seeds are under fuzz/.
fuzz:
	@scripts/setup.sh --check fuzz
	@CC=clang-14 CXX=clang++-14 cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCORVANE_FUZZ=ON -DCORVANE_BUILD_TESTS=OFF $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets
	@FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/fuzz.sh $(FUZZ_BUILD)

# clang-format over the tracked C++ files and clang-tidy (.clang-tidy) over src/, from the
# compile_commands.json of $(BUILD); about 40 s with 6 jobs.
lint:
	@scripts/setup.sh --check lint
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	@scripts/lint.sh $(BUILD) $(JOBS)

PREFIX ?= /usr/local
# Stripped: with its debugging information the binary is over 40 MB. cmake gives only the last
# directory of each path the default directory mode, so the umask is set for the others.
install: build
	@umask 022 && cmake --install $(BUILD) --prefix $(PREFIX) --strip

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(DEMO_BUILD) $(FUZZ_BUILD) $(BENCH_BUILD)

format:
	@clang-format -i $$(git ls-files '*.cc' '*.h')
