// The switch self-test tree, as dtc compiled it, in the self-test image's data.
	.section .rodata.switch_selftest_blob, "a"
	.balign 8
	.globl switch_selftest_blob
switch_selftest_blob:
	.incbin "switch_selftest.dtb"
