// The distributed-switch self-test tree, as dtc compiled it, in the self-test image's data.
	.section .rodata.dsa_selftest_blob, "a"
	.balign 8
	.globl dsa_selftest_blob
dsa_selftest_blob:
	.incbin "dsa_selftest.dtb"
