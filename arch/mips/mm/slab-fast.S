// The common case of __kmalloc, kmem_cache_alloc, kfree and
// kmem_cache_free, as leaf routines without a stack frame: an object from
// the CPU freelist (for __kmalloc a request of 1 to 8192 bytes), and the
// free of a valid object of the CPU slab. They follow the C fast paths of
// mm/slab.h step for step (tid read first, the (freelist, tid) pair
// compared and replaced with interrupts masked) and hand every other case,
// before they have changed anything, to the C versions __kmalloc_slow,
// kfree_slow and kmem_cache_free_slow, or to the slow paths the C fast
// paths call. A zeroing allocation ends in memset, which returns the
// object.
//
// The interrupt mask is restored without a hazard barrier: interrupts were
// masked by di plus ehb here, so restoring "masked" changes nothing, and an
// ei that takes effect a few cycles late only delays an interrupt.
#include <mips/regdef.h>
#include "slab-fast.h"

	.set	noreorder
	.set	noat
	.text

// void *kzalloc(size_t size, gfp_t flags), falling through to
// void *__kmalloc(size_t size, gfp_t flags), which kmalloc also names.
	.align	5
	.globl	_Z7kzallocjj
	.type	_Z7kzallocjj, @function
_Z7kzallocjj:
	ori	a1, a1, GFP_ZERO
	.size	_Z7kzallocjj, . - _Z7kzallocjj
	.globl	_Z9__kmallocjj
	.type	_Z9__kmallocjj, @function
	.globl	_Z7kmallocjj
	.type	_Z7kmallocjj, @function
_Z9__kmallocjj:
_Z7kmallocjj:
	addiu	t0, a0, -1
	sltiu	t1, t0, KMALLOC_SMALL_MAX	// 1..192; 0 wraps to the top
	beqz	t1, 10f
	 srl	t0, t0, 1
	ins	t0, zero, 0, 2			// (size - 1) / 8 * 4
	lui	t1, %hi(kmalloc_small_caches)
	addu	t1, t1, t0
	lw	a2, %lo(kmalloc_small_caches)(t1)
	beqz	a2, 9f				// before the caches exist
	 andi	t0, a1, GFP_ZERO
.Lcache_alloc:					// a2: the cache, a1: the flags,
						// t0: the flags' zeroing bit
	lw	t2, KMEM_CACHE_CPU_AREA(a2)
	lw	t3, SLAB_CPU_TID(t2)
	lw	v0, SLAB_CPU_FREELIST(t2)
	beqz	v0, 8f
	 lw	t4, KMEM_CACHE_FREE_OFFSET(a2)
	addu	t4, v0, t4
	lw	t5, 0(t4)			// the next free object
	di	t9
	ehb
	lw	t6, SLAB_CPU_FREELIST(t2)
	bne	t6, v0, 7f
	 lw	t6, SLAB_CPU_TID(t2)
	bne	t6, t3, 7f
	 addiu	t3, t3, 1
	sw	t5, SLAB_CPU_FREELIST(t2)
	andi	t9, t9, 1
	beqz	t9, 1f
	 sw	t3, SLAB_CPU_TID(t2)
	ei
1:	bnez	t0, 6f
	 lw	t7, KMEM_CACHE_FREE_TAG_OFFSET(a2)
	bltz	t7, 2f
	 addu	t7, v0, t7
	jr	ra
	 sw	zero, 0(t7)			// a handed-out object carries no freed tag
2:	jr	ra
	 nop

6:	// Zeroing: the tag first (it may lie beyond the cleared bytes), then
	// memset(object, 0, object_size).
	bltz	t7, 5f
	 addu	t7, v0, t7
	sw	zero, 0(t7)
5:	lw	a2, KMEM_CACHE_OBJECT_SIZE(a2)
	move	a0, v0
	j	memset
	 move	a1, zero

7:	// An interrupt handler used the cache in between.
	andi	t9, t9, 1
	beqz	t9, 8f
	 nop
	ei
8:	// slab_alloc_slow(s, flags)
	j	_Z15slab_alloc_slowP10kmem_cachej
	 move	a0, a2

10:	// 193 to KMALLOC_CACHE_MAX bytes: the power-of-two cache of index
	// fls(size - 1), as kmalloc_slab; 0 and larger sizes wrap or exceed.
	addiu	t0, a0, -1
	sltiu	t1, t0, KMALLOC_CACHE_MAX
	beqz	t1, 9f
	 clz	t1, t0
	addiu	t2, zero, 32
	subu	t1, t2, t1			// fls(size - 1)
	sll	t1, t1, 2
	lui	t2, %hi(kmalloc_caches)
	addu	t2, t2, t1
	lw	a2, %lo(kmalloc_caches)(t2)
	bnez	a2, .Lcache_alloc
	 andi	t0, a1, GFP_ZERO
9:	j	__kmalloc_slow
	 nop
	.size	_Z9__kmallocjj, . - _Z9__kmallocjj
	.size	_Z7kmallocjj, . - _Z7kmallocjj

// void *kmem_cache_zalloc(kmem_cache *s, gfp_t flags), falling through to
// void *kmem_cache_alloc(kmem_cache *s, gfp_t flags); a null cache gives null.
	.align	5
	.globl	_Z17kmem_cache_zallocP10kmem_cachej
	.type	_Z17kmem_cache_zallocP10kmem_cachej, @function
_Z17kmem_cache_zallocP10kmem_cachej:
	ori	a1, a1, GFP_ZERO
	.size	_Z17kmem_cache_zallocP10kmem_cachej, . - _Z17kmem_cache_zallocP10kmem_cachej
	.globl	_Z16kmem_cache_allocP10kmem_cachej
	.type	_Z16kmem_cache_allocP10kmem_cachej, @function
_Z16kmem_cache_allocP10kmem_cachej:
	andi	t0, a1, GFP_ZERO
	bnez	a0, .Lcache_alloc
	 move	a2, a0
	jr	ra
	 move	v0, zero
	.size	_Z16kmem_cache_allocP10kmem_cachej, . - _Z16kmem_cache_allocP10kmem_cachej

// void kfree(const void *x)
	.align	5
	.globl	_Z5kfreePKv
	.type	_Z5kfreePKv, @function
_Z5kfreePKv:
	// Null, the zero-size marker and every address below the kernel's
	// direct map go to the C version, which knows what to do with each.
	bgez	a0, 9f
	 lui	t0, %hi(mem_map)
	lw	t0, %lo(mem_map)(t0)
	ext	t1, a0, 12, 19
	sll	t1, t1, PAGE_RECORD_SHIFT
	addu	t1, t0, t1			// the page record of x
	lw	t2, PAGE_COMPOUND_HEAD(t1)
	andi	t3, t2, 1			// set in a tail page: its head, plus 1
	addiu	t2, t2, -1
	movz	t2, t1, t3			// t2 := the head page
	lw	t3, PAGE_FLAGS(t2)
	andi	t3, t3, PAGE_FLAG_SLAB
	beqz	t3, 9f				// a whole-page block or a caller error
	 subu	t1, t1, t2
	// The object's offset in its slab: in its own page, plus the pages
	// before that one.
	lw	t5, PAGE_SLAB_CACHE(t2)		// s
	sll	t1, t1, 12 - PAGE_RECORD_SHIFT
.Lfree_object:		// a0: x, t2: its slab's head page, t5: the slab's cache,
			// t1: the offset of x's page in the slab
	andi	t6, a0, 0xfff
	addu	t6, t6, t1
	lw	t7, KMEM_CACHE_SIZE(t5)
	lw	t8, PAGE_COUNTERS(t2)
	divu	zero, t6, t7
	ext	t8, t8, 1, 15			// objects
	mul	t8, t8, t7
	mfhi	t9
	bnez	t9, 9f				// not at an object's start
	 sltu	t8, t6, t8
	beqz	t8, 9f				// beyond the last object
	 lw	t7, KMEM_CACHE_FREE_TAG_OFFSET(t5)
	lw	t4, KMEM_CACHE_CPU_AREA(t5)
	bltz	t7, 1f
	 lw	t3, SLAB_CPU_TID(t4)
	lui	t8, SLAB_FREE_TAG_HI
	ori	t8, t8, SLAB_FREE_TAG_LO
	addu	t7, a0, t7
	lw	t9, 0(t7)
	xor	t8, a0, t8
	// Tagged freed: settled out of line. The store in the delay slot then
	// writes the value the word already holds.
	beq	t9, t8, 9f
	 sw	t8, 0(t7)			// from here on the free is committed
1:	lw	t6, SLAB_CPU_PAGE(t4)
	bne	t6, t2, 8f			// not the CPU slab
	 lw	t6, SLAB_CPU_FREELIST(t4)
	lw	t7, KMEM_CACHE_FREE_OFFSET(t5)
	addu	t7, a0, t7
	sw	t6, 0(t7)			// x's free pointer := the old head
	di	t9
	ehb
	lw	t7, SLAB_CPU_FREELIST(t4)
	bne	t7, t6, 7f
	 lw	t7, SLAB_CPU_TID(t4)
	bne	t7, t3, 7f
	 addiu	t3, t3, 1
	andi	t9, t9, 1
	bnez	t9, 3f
	 sw	a0, SLAB_CPU_FREELIST(t4)
	jr	ra
	 sw	t3, SLAB_CPU_TID(t4)
3:	ei
	jr	ra
	 sw	t3, SLAB_CPU_TID(t4)

7:	// An interrupt handler used the cache in between.
	andi	t9, t9, 1
	beqz	t9, 8f
	 nop
	ei
8:	// slab_free_slow(s, pg, x)
	move	a2, a0
	move	a1, t2
	j	_Z14slab_free_slowP10kmem_cacheP4pagePv
	 move	a0, t5

9:	j	kfree_slow
	 nop
	.size	_Z5kfreePKv, . - _Z5kfreePKv

// void kmem_cache_free(kmem_cache *s, void *x): an object of s goes on as
// in kfree; a null x is nothing to do; an address outside the direct map
// and an object of another cache or of no slab go to the C version, which
// reports them.
	.align	5
	.globl	_Z15kmem_cache_freeP10kmem_cachePv
	.type	_Z15kmem_cache_freeP10kmem_cachePv, @function
_Z15kmem_cache_freeP10kmem_cachePv:
	beqz	a1, 2f
	 lui	t0, %hi(mem_map)
	bgez	a1, 9f
	 lw	t0, %lo(mem_map)(t0)
	ext	t1, a1, 12, 19
	sll	t1, t1, PAGE_RECORD_SHIFT
	addu	t1, t0, t1			// the page record of x
	lw	t2, PAGE_COMPOUND_HEAD(t1)
	andi	t3, t2, 1
	addiu	t2, t2, -1
	movz	t2, t1, t3			// t2 := the head page
	lw	t3, PAGE_FLAGS(t2)
	andi	t3, t3, PAGE_FLAG_SLAB
	beqz	t3, 9f
	 subu	t1, t1, t2
	lw	t5, PAGE_SLAB_CACHE(t2)
	bne	t5, a0, 9f			// an object of another cache
	 sll	t1, t1, 12 - PAGE_RECORD_SHIFT
	b	.Lfree_object
	 move	a0, a1
2:	jr	ra
	 nop
9:	j	kmem_cache_free_slow
	 nop
	.size	_Z15kmem_cache_freeP10kmem_cachePv, . - _Z15kmem_cache_freeP10kmem_cachePv
