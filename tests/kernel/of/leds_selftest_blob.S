// The LED self-test tree, as dtc compiled it, in the self-test image's data.
	.section .rodata.leds_selftest_blob, "a"
	.balign 8
	.globl leds_selftest_blob
leds_selftest_blob:
	.incbin "leds_selftest.dtb"
