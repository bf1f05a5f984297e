# Two commands: `make demo` and `make check`. Both install what is missing.
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_SECONDS ?= 20

.PHONY: all deps test-deps deb-deps build demo check check-asan check-tsan fuzz install uninstall \
  deb format clean

all: build

deps:
	@bash scripts/install-deps.sh

# What only the tests need (servers, sanitizer runtimes, test userlands, the
# packaging tools).
test-deps:
	@bash scripts/install-deps.sh --test

# The Debian packaging tools (debhelper, lintian), on top of deps.
deb-deps:
	@bash scripts/install-deps.sh --deb

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEST_BUILD_TESTS=OFF >/dev/null
	cmake --build $(BUILD) -j$(JOBS)

demo: build
	@bash scripts/demo.sh $(BUILD)

# The whole suite under AddressSanitizer+UBSan, then the concurrency tests
# under ThreadSanitizer, then each fuzz target for FUZZ_SECONDS.
check: test-deps check-asan check-tsan fuzz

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
fuzz: test-deps
	bash fuzz/run.sh $(FUZZ_SECONDS)

# As root: the programs under /usr/local and the systemd unit, then (run by
# cmake --install) scripts/kest-postinstall.sh: the account kest, /var/lib/kest
# and its SSH login key. With DESTDIR=... only the files are staged.
install: build
	cmake --install $(BUILD)

# As root: removes the files `make install` installed (as listed in
# $(BUILD)/install_manifest.txt), after stopping and disabling the unit if
# systemd runs that one. The account kest and /var/lib/kest (store, key,
# settings) are kept, for the Debian package or a later install.
uninstall:
	bash scripts/uninstall.sh $(BUILD)/install_manifest.txt

# The Debian package, built with debhelper in build-deb/ (a copy of the
# tree) and checked with lintian: dist/kestresourcemon_VERSION_ARCH.deb and
# its -dbgsym package. Install it with
# `apt install ./dist/kestresourcemon_*.deb`.
DEB_DIR ?= dist
deb: deps deb-deps
	bash scripts/build-deb.sh --out $(DEB_DIR) --work build-deb --jobs $(JOBS)

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) build-fuzz build-bench build-deb
