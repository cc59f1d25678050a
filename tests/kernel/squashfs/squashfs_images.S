// The self-test images, as mksquashfs made them, in the self-test image's data.
	.section .rodata.squashfs_selftest_images, "a"
	.balign 8
	.globl squashfs_tree_img
squashfs_tree_img:
	.incbin "tree.img"
	.globl squashfs_tree_img_end
squashfs_tree_img_end:
	.balign 8
	.globl squashfs_noexport_img
squashfs_noexport_img:
	.incbin "noexport.img"
	.globl squashfs_noexport_img_end
squashfs_noexport_img_end:
	.balign 8
	.globl squashfs_gzip_img
squashfs_gzip_img:
	.incbin "gzip.img"
	.globl squashfs_gzip_img_end
squashfs_gzip_img_end:
	.balign 8
	.globl squashfs_b64k_img
squashfs_b64k_img:
	.incbin "b64k.img"
	.globl squashfs_b64k_img_end
squashfs_b64k_img_end:
