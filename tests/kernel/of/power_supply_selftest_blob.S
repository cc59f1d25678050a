// The power-supply self-test tree, as dtc compiled it, in the self-test image's data.
	.section .rodata.power_supply_selftest_blob, "a"
	.balign 8
	.globl power_supply_selftest_blob
power_supply_selftest_blob:
	.incbin "power_supply_selftest.dtb"
