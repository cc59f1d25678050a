// The PCI device-tree self-test tree, as dtc compiled it, in the self-test image's data.
	.section .rodata.pci_of_selftest_blob, "a"
	.balign 8
	.globl pci_of_selftest_blob
pci_of_selftest_blob:
	.incbin "pci_of_selftest.dtb"
