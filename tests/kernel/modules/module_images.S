// Test modules, as clang built them, in the self-test image's data.
	.section .rodata.module_selftest_images, "a"
	.balign 8
	.globl vtest_basic_ko
vtest_basic_ko:
	.incbin "vtest_basic.ko"
	.globl vtest_basic_ko_end
vtest_basic_ko_end:
	.balign 8
	.globl vtest_fixup_ko
vtest_fixup_ko:
	.incbin "vtest_fixup.ko"
	.globl vtest_fixup_ko_end
vtest_fixup_ko_end:
