# Entry points named in the README. Both install missing Debian packages first.
JOBS ?= $(shell nproc)
# The black-box tests spend most of their time waiting on the daemons they start (time-outs, stalls,
# turns): ctest runs twice as many tests as there are CPUs so the waits overlap other tests' work.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))
# pch_defines,time_macros: lets ccache cache sources that use the precompiled headers.
export CCACHE_SLOPPINESS ?= include_file_mtime,include_file_ctime,time_macros,pch_defines
ARGS ?=

.PHONY: deps build run test bench clean

deps:
	bash scripts/install-deps.sh

build: deps
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVQ_BUILD_TESTS=OFF -DVQ_BUILD_BENCH=OFF
	cmake --build build/release --target velquined -j $(JOBS)

run: build
	./build/release/bin/velquined --host 127.0.0.1 $(ARGS)

# The test build is Debug with AddressSanitizer and UndefinedBehaviorSanitizer.
test: deps
	cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVQ_SANITIZE=ON -DVQ_BUILD_BENCH=OFF
	cmake --build build/test -j $(JOBS)
	cd build/test && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest --output-on-failure -j $(TEST_JOBS)

bench: deps
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVQ_BUILD_TESTS=OFF
	cmake --build build/bench -j $(JOBS)

clean:
	rm -rf build
