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
	.balign 8
	.globl squashfs_lzo_img
squashfs_lzo_img:
	.incbin "lzo.img"
	.globl squashfs_lzo_img_end
squashfs_lzo_img_end:
	.balign 8
	.globl squashfs_lz4_img
squashfs_lz4_img:
	.incbin "lz4.img"
	.globl squashfs_lz4_img_end
squashfs_lz4_img_end:
	.balign 8
	.globl squashfs_lzma_img
squashfs_lzma_img:
	.incbin "lzma.img"
	.globl squashfs_lzma_img_end
squashfs_lzma_img_end:
	.balign 8
	.globl squashfs_zstd_img
squashfs_zstd_img:
	.incbin "zstd.img"
	.globl squashfs_zstd_img_end
squashfs_zstd_img_end:
