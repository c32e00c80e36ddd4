# Entry points: `make test` and `make demo` install what is missing, build and run.
JOBS ?= $(shell nproc)

.PHONY: deps build test demo bench clean

deps:
	scripts/install-deps

build: deps
	cmake --preset debug
	cmake --build --preset debug -j $(JOBS)

test: build
	ctest --preset debug -j $(JOBS)

demo: build
	scripts/demo build/debug

bench: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS) --target benchmarks
	scripts/bench build/release

clean:
	rm -rf build
