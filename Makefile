# The two commands of the README. Both set up a fresh machine first (scripts/install-deps).
BUILD    ?= build
TYPE     ?= RelWithDebInfo
WERROR   ?= OFF
JOBS     ?= $(shell nproc)
CMAKE_ARGS ?=

PREFIX   ?= $(HOME)/.local

# make fuzz: how long each fuzz target runs, and which run (a regular expression on the names).
FUZZ_SECONDS ?= 20
FUZZ_TARGETS ?= .

.PHONY: run test demo build configure deps sanitize fuzz bench clean install package

deps:
	bash scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(TYPE) -DLANTERN_WERROR=$(WERROR) \
	  -DLANTERN_DEMO_JOBS=$(JOBS) $(CMAKE_ARGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	./scripts/run-launcher $(BUILD)

test: build
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure --timeout 600

# The demo build of the launcher (its own tree, $(BUILD)/demo) against the demo service, with a
# demo game folder, and the newer launcher its update feed offers ($(BUILD)/demo-next). Sign-in
# opens your own browser; SIGNIN=scripted opens the demo's scripted browser instead.
SIGNIN ?=
demo: configure
	cmake --build $(BUILD) -j $(JOBS) --target lantern_demo_tree lantern_demo_next
	SIGNIN=$(SIGNIN) bash testing/demo/run-demo $(BUILD)/demo/demo.env

# AddressSanitizer + UndefinedBehaviorSanitizer tree: the unit and service tests.
sanitize: deps
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLANTERN_WERROR=$(WERROR) \
	  -DLANTERN_SANITIZE=ON -DLANTERN_GUI=OFF -DLANTERN_BENCH=OFF $(CMAKE_ARGS)
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir build-asan -j $(JOBS) --output-on-failure -L '^(unit|service)$$' --timeout 900

# The libFuzzer tree (clang 16, AddressSanitizer + UndefinedBehaviorSanitizer): every fuzz target
# of the libraries, each run for FUZZ_SECONDS on its committed seeds. New inputs stay in
# build-fuzz/corpus/{target}; a crash leaves its input in build-fuzz/ and fails the run.
fuzz: deps
	cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang-16 \
	  -DCMAKE_CXX_COMPILER=clang++-16 -DLANTERN_WERROR=$(WERROR) -DLANTERN_FUZZ=ON \
	  -DLANTERN_FUZZ_SECONDS=$(FUZZ_SECONDS) -DLANTERN_GUI=OFF -DLANTERN_BENCH=OFF $(CMAKE_ARGS)
	cmake --build build-fuzz -j $(JOBS) --target fuzz
	ctest --test-dir build-fuzz -j $(JOBS) --output-on-failure -L '^fuzz$$' -R '$(FUZZ_TARGETS)'

# The launcher, its desktop entry and icons under PREFIX (README: Installing).
install: build
	cmake --install $(BUILD) --prefix "$(PREFIX)" --strip

# The release archive that the self-updater installs, in $(BUILD)/release/.
package: build
	bash scripts/package $(BUILD)

# Every benchmark of bench/, each against its floor measured in the same run, ratios printed
# (bench/CMakeLists.txt: run_benchmarks).
bench: build
	cmake --build $(BUILD) -j $(JOBS) --target run_benchmarks

clean:
	rm -rf build build-asan build-fuzz
