# Two commands: `make demo` and `make check`. Both install what is missing.
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_SECONDS ?= 20

.PHONY: all deps build demo check check-asan check-tsan fuzz install format clean

all: build

deps:
	@bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEST_BUILD_TESTS=OFF >/dev/null
	cmake --build $(BUILD) -j$(JOBS)

demo: build
	@bash scripts/demo.sh $(BUILD)

# The whole suite under AddressSanitizer+UBSan, then the concurrency tests
# under ThreadSanitizer, then each fuzz target for FUZZ_SECONDS.
check: deps check-asan check-tsan fuzz

check-asan:
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DKEST_SANITIZE=address \
	  -DKEST_BUILD_BENCH=ON >/dev/null
	cmake --build $(ASAN_BUILD) -j$(JOBS)
	python3 -m py_compile bench/*.py tests/platform/device_sim.py
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure --no-tests=error -j$(JOBS) --timeout 600

check-tsan:
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DKEST_SANITIZE=thread >/dev/null
	cmake --build $(TSAN_BUILD) -j$(JOBS)
	cd $(TSAN_BUILD) && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --output-on-failure --no-tests=error -L concurrency -j$(JOBS) --timeout 600

# Each parser fuzz target (clang, libFuzzer) for FUZZ_SECONDS seconds;
# `make fuzz FUZZ_SECONDS=600` for a long run.
fuzz: deps
	bash fuzz/run.sh $(FUZZ_SECONDS)

# As root: the programs under /usr/local and the systemd unit, then (run by
# cmake --install) scripts/kest-postinstall.sh: the account kest, /var/lib/kest
# and its SSH login key. With DESTDIR=... only the files are staged.
install: build
	cmake --install $(BUILD)

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) build-fuzz build-bench
