# Veska: `make run` boots the default board in the emulator, `make test` runs
# every test. Both set up what is missing first.
BUILD := build
HOST := $(BUILD)/host
JOBS ?= $(shell nproc)
EMU_ARGS ?=
# `make run` boots the TL-WDR4300 board from its own copy of the firmware
# image in emulated SPI flash (remade whenever the build's image is, kept
# otherwise, so what the board writes to its flash stays). `make run FLASH=`
# boots from the initial RAM disk instead; `make run FLASH= INITRD=` from none.
FLASH ?= $(BUILD)/target/flash.bin
FLASH_IMAGE := $(BUILD)/target/flash-image.bin
INITRD ?= $(BUILD)/target/initramfs.cpio

.PHONY: all setup configure build run test test-load bench clean

all: build

setup:
	@tools/setup-deps

$(HOST)/build.ninja:
	cmake -S . -B $(HOST) -G Ninja

configure: $(HOST)/build.ninja

# A SOURCE_DATE_EPOCH other than the one the kernel's build was configured
# with configures it again, so the images take the new date.
build: setup configure
	@f=$(BUILD)/target/source-date-epoch; if [ -f $$f ] && [ "$$(cat $$f)" != "$${SOURCE_DATE_EPOCH-}" ]; then \
	  touch $(BUILD)/target/CMakeCache.txt; fi
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) ninja -C $(HOST) -j$(JOBS)

run: build
ifneq ($(FLASH),)
	@if [ ! -e $(FLASH) ] || [ $(FLASH_IMAGE) -nt $(FLASH) ]; then cp $(FLASH_IMAGE) $(FLASH); fi
	$(BUILD)/veska-emu -nographic -M ar9344 $(EMU_ARGS) -append board=TL-WDR4300 -device ar8327,bus=mdio0,cpu=gmac0 \
	  -drive file=$(FLASH),if=mtd,format=raw -kernel $(BUILD)/veska.elf
else
	$(BUILD)/veska-emu -nographic $(EMU_ARGS) -kernel $(BUILD)/veska.elf $(if $(INITRD),-initrd $(INITRD))
endif

test: build
	@tools/run-tests $(HOST) $(JOBS)

# The load check (not part of `make test`): the whole suite ROUNDS times at
# LOAD times as many jobs as the machine has cores, with LOAD-1 busy loops a
# core beside it, each test's result a round.
ROUNDS ?= 3
LOAD ?= 2
test-load: build
	@tools/test-load --host $(HOST) --rounds $(ROUNDS) --load $(LOAD)

# `make bench ONLY=NAME` prints only the figure NAME (tools/run-bench).
bench: build
	@tools/run-bench $(BUILD) $(ONLY)

clean:
	rm -rf $(BUILD)
