// The I2C self-test tree, as dtc compiled it, in the self-test image's data.
	.section .rodata.i2c_selftest_blob, "a"
	.balign 8
	.globl i2c_selftest_blob
i2c_selftest_blob:
	.incbin "i2c_selftest.dtb"
