BUILD ?= build
JOBS  ?= $(shell nproc)
CMAKE_FLAGS ?=
# A Node.js that bootstrap fetched (when the system's is too old) comes first.
export PATH := $(CURDIR)/build/deps/node/bin:$(PATH)

.PHONY: all bootstrap web configure build test run clean

all: build

bootstrap:
	bash scripts/bootstrap

# The front end is built first: the executable embeds web/dist.
web: bootstrap
	cd web && npm run build

configure: bootstrap web
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	cd web && npm test
	cd web && KAVRO_PLAYER=$(abspath $(BUILD))/kavro-player npm run e2e

run: build
	./$(BUILD)/kavro-player $(ARGS)

clean:
	rm -rf $(BUILD)/CMakeFiles $(BUILD)/CMakeCache.txt $(BUILD)/kavro-player
