// The partition-table fixtures, sparse, in the self-test image's data.
	.section .rodata.partition_fixtures, "a"
	.balign 4
	.globl part_fixture_dos2
part_fixture_dos2:
	.incbin "dos2.bin"
	.balign 4
	.globl part_fixture_dosext
part_fixture_dosext:
	.incbin "dosext.bin"
	.balign 4
	.globl part_fixture_doseod
part_fixture_doseod:
	.incbin "doseod.bin"
	.balign 4
	.globl part_fixture_gpt
part_fixture_gpt:
	.incbin "gpt.bin"
	.balign 4
	.globl part_fixture_gptalt
part_fixture_gptalt:
	.incbin "gptalt.bin"
	.balign 4
	.globl part_fixture_gptpri
part_fixture_gptpri:
	.incbin "gptpri.bin"
	.balign 4
	.globl part_fixture_pmbr
part_fixture_pmbr:
	.incbin "pmbr.bin"
	.balign 4
	.globl part_fixture_gptnombr
part_fixture_gptnombr:
	.incbin "gptnombr.bin"
	.balign 4
	.globl part_fixture_loop
part_fixture_loop:
	.incbin "loop.bin"
	.balign 4
	.globl part_fixture_fat
part_fixture_fat:
	.incbin "fat.bin"
	.balign 4
	.globl part_fixture_aix
part_fixture_aix:
	.incbin "aix.bin"
