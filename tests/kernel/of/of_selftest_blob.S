// The self-test tree, as dtc compiled it, in the self-test image's data.
	.section .rodata.of_selftest_blob, "a"
	.balign 8
	.globl of_selftest_blob
of_selftest_blob:
	.incbin "of_selftest.dtb"
	.globl of_selftest_blob_end
of_selftest_blob_end:
