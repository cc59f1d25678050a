# Veska: `make run` boots the default board in the emulator, `make test` runs
# every test. Both set up what is missing first.
BUILD := build
HOST := $(BUILD)/host
JOBS ?= $(shell nproc)
EMU_ARGS ?=
# The initial RAM disk `make run` boots with; `make run INITRD=` boots none.
INITRD ?= $(BUILD)/target/initramfs.cpio

.PHONY: all setup configure build run test bench clean

all: build

setup:
	@tools/setup-deps

$(HOST)/build.ninja:
	cmake -S . -B $(HOST) -G Ninja

configure: $(HOST)/build.ninja

build: setup configure
	ninja -C $(HOST)

run: build
	$(BUILD)/veska-emu -nographic $(EMU_ARGS) -kernel $(BUILD)/veska.elf $(if $(INITRD),-initrd $(INITRD))

test: build
	@tools/run-tests $(HOST) $(JOBS)

bench: build
	@tools/run-bench $(BUILD)

clean:
	rm -rf $(BUILD)
