BUILD ?= build
JOBS  ?= $(shell nproc)
CMAKE_FLAGS ?=
# A Node.js that bootstrap fetched (when the system's is too old) comes first.
export PATH := $(CURDIR)/build/deps/node/bin:$(PATH)

PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: all bootstrap web configure build test run clean install

all: build

bootstrap:
	bash scripts/bootstrap
	@mkdir -p $(BUILD) && touch $(BOOTSTRAP_STAMP)

# The front end is built first: the executable embeds web/dist.
web: bootstrap
	cd web && npm run build

configure: bootstrap web
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Builds only what the tests use (not the benchmarks and tools: `make build`).
test: configure
	cmake --build $(BUILD) -j $(JOBS) --target kavro_test_deps
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	cd web && npm run check
	cd web && npm test
	cd web && KAVRO_PLAYER=$(abspath $(BUILD))/kavro-player npm run e2e

# `make run` redoes only what changed: bootstrap when its script or the
# front end's lock file changed, the front-end build when one of its sources
# did, and of the C++ targets only the player (the tests and benchmarks are
# left to `make build` and `make test`).
BOOTSTRAP_STAMP := $(BUILD)/.bootstrap-done
WEB_INPUTS := $(shell find web/src web/index.html web/package.json web/package-lock.json \
                web/vite.config.ts web/svelte.config.js web/tsconfig.json -type f 2>/dev/null)

$(BOOTSTRAP_STAMP): scripts/bootstrap web/package-lock.json
	bash scripts/bootstrap
	@mkdir -p $(BUILD) && touch $@

web/dist/index.html: $(BOOTSTRAP_STAMP) $(WEB_INPUTS)
	cd web && npm run build
	@touch $@

$(BUILD)/build.ninja: $(BOOTSTRAP_STAMP) | web/dist/index.html
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

run: web/dist/index.html $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target kavro-player
	./$(BUILD)/kavro-player $(ARGS)

# Installs the player under $(DESTDIR)$(PREFIX): bin/kavro-player, its
# resources, the desktop entry, the icons and the AppStream metadata.
install: web/dist/index.html $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target kavro-player
	DESTDIR=$(DESTDIR) cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD)/CMakeFiles $(BUILD)/CMakeCache.txt $(BUILD)/build.ninja $(BUILD)/kavro-player $(BOOTSTRAP_STAMP)
