// The common case of __alloc_pages_nodemask and __free_pages, as routines
// without a stack frame: one page from, and one page to, the per-CPU list
// of the first zone. Each tests everything its case needs first, with
// interrupts masked where the C version masks them, and hands any other
// case to the C version (__alloc_pages_nodemask_slow, __free_pages_slow),
// which does the whole call: a walk, a trim at the high mark, a bad page
// and its report, a block, a page still referenced or freed again. Only an
// empty list is refilled here first, through the C refill (with a frame
// for that call); whatever the take then hands on finds the list as the C
// version's own refill would have left it. The interrupt mask comes back
// without a hazard barrier, for the reason slab-fast.S gives.
#include <mips/regdef.h>
#include "page-fast.h"

	.set	noreorder
	.set	noat
	.text

// page *__alloc_pages_nodemask(gfp_t flags, unsigned order, zonelist *zl,
//                              const void *nodemask)
	.align	5
	.globl	_Z22__alloc_pages_nodemaskjjP8zonelistPKv
	.type	_Z22__alloc_pages_nodemaskjjP8zonelistPKv, @function
_Z22__alloc_pages_nodemaskjjP8zonelistPKv:
	lui	t0, %hi(gfp_allowed_mask)
	lw	t0, %lo(gfp_allowed_mask)(t0)
	and	t0, a0, t0
	andi	t1, t0, GFP_ZERO_OR_COLD
	or	t1, t1, a1
	bnez	t1, 9f				// a block, a zeroed or a cold page
	 lw	t4, ZONEREF_ZONE(a2)
	lw	t8, ZONEREF_IDX(a2)
	beqz	t4, 9f				// no zone at all
	 andi	t2, t0, 0xf
	bnez	t8, 5f				// above the lowest zone: do the flags allow it?
	 lbu	t6, ZONE_FLAGS_LOW_BYTE(t4)
4:	andi	t6, t6, ZONE_FAIR_DEPLETED_BIT
	bnez	t6, 9f
	 lw	t6, ZONE_NR_RESERVED_HIGHATOMIC(t4)
	lw	t7, ZONE_NR_FREE_PAGES(t4)
	sll	t8, t8, 2
	addu	t8, t4, t8
	lw	t8, ZONE_LOWMEM_RESERVE(t8)
	lw	t9, ZONE_WATERMARK_LOW(t4)
	subu	t7, t7, t6
	addu	t8, t8, t9
	slt	t8, t8, t7
	beqz	t8, 9f				// at or below the low mark
	 ext	t5, t0, 3, 2			// the migrate type of the flags
	lui	t6, %hi(page_group_by_mobility_disabled)
	lbu	t6, %lo(page_group_by_mobility_disabled)(t6)
	movn	t5, zero, t6
	sll	t5, t5, PCP_LIST_SHIFT
	di	t9
	ehb
	lw	t7, ZONE_PAGESET(t4)
	addu	t5, t7, t5
	lw	v0, PCP_LISTS(t5)		// the first page's list link
	addiu	t5, t5, PCP_LISTS
	beq	v0, t5, 6f			// empty: refilled first
	 lw	t6, ZONE_NR_ALLOC_BATCH(t4)
3:	slti	t1, t6, 2
	bnez	t1, 8f				// the last of the fair batch: the zone gets marked
	 lw	t1, PAGE_MAPCOUNT - PAGE_LRU(v0)
	lw	t2, PAGE_MAPPING - PAGE_LRU(v0)
	lw	t3, PAGE_COUNT - PAGE_LRU(v0)
	lw	t8, PAGE_FLAGS - PAGE_LRU(v0)
	addiu	t1, t1, 1
	or	t1, t1, t2
	or	t1, t1, t3
	ext	t8, t8, 0, PAGE_FLAG_BITS
	or	t1, t1, t8
	bnez	t1, 8f				// a bad page: reported on the way
	 lw	t2, 0(v0)
	sw	t5, 4(t2)			// unlink the first page
	sw	t2, 0(t5)
	lw	t2, PCP_COUNT(t7)
	addiu	t6, t6, -1
	sw	t6, ZONE_NR_ALLOC_BATCH(t4)
	addiu	t2, t2, -1
	sw	t2, PCP_COUNT(t7)
	lui	t2, %hi(vm_stat + VM_STAT_NR_ALLOC_BATCH)
	lw	t3, %lo(vm_stat + VM_STAT_NR_ALLOC_BATCH)(t2)
	addiu	t3, t3, -1
	sw	t3, %lo(vm_stat + VM_STAT_NR_ALLOC_BATCH)(t2)
	andi	t9, t9, 1
	beqz	t9, 1f
	 addiu	v0, v0, -PAGE_LRU		// the page record
	ei
1:	addiu	t1, zero, 1
	sw	t1, PAGE_COUNT(v0)
	sw	zero, PAGE_PRIVATE(v0)
	jr	ra
	 sw	zero, PAGE_INDEX(v0)

5:	addiu	t3, zero, 0x400
	srlv	t3, t3, t2
	andi	t3, t3, 1			// the highest zone the flags allow
	slt	t5, t3, t8
	beqz	t5, 4b
	 nop
	b	9f				// not allowed: the walk skips the zone
	 nop

6:	// An empty list is refilled here, with interrupts still masked, just
	// as the C version would refill it after the same tests; the take
	// then goes on from the fair-batch test. A refill that found nothing
	// leaves the call to the C version, which finds the same. The
	// arguments wait in the caller's home area.
	addiu	sp, sp, -32
	sw	ra, 28(sp)
	sw	t9, 24(sp)
	sw	t4, 20(sp)
	sw	t5, 16(sp)
	sw	a0, 32(sp)
	sw	a1, 36(sp)
	sw	a2, 40(sp)
	sw	a3, 44(sp)
	move	a0, t4
	move	a1, t5
	subu	a2, t5, t7
	addiu	a2, a2, -PCP_LISTS
	srl	a2, a2, PCP_LIST_SHIFT		// the migrate type
	jal	pcp_refill			// (zone, list, type, hot)
	 move	a3, zero
	lw	t5, 16(sp)
	lw	t4, 20(sp)
	lw	t9, 24(sp)
	lw	ra, 28(sp)
	lw	a0, 32(sp)
	lw	a1, 36(sp)
	lw	a2, 40(sp)
	lw	a3, 44(sp)
	addiu	sp, sp, 32
	lw	t7, ZONE_PAGESET(t4)
	lw	v0, 0(t5)
	bne	v0, t5, 3b
	 lw	t6, ZONE_NR_ALLOC_BATCH(t4)

8:	andi	t9, t9, 1
	beqz	t9, 9f
	 nop
	ei
9:	j	__alloc_pages_nodemask_slow
	 nop
	.size	_Z22__alloc_pages_nodemaskjjP8zonelistPKv, . - _Z22__alloc_pages_nodemaskjjP8zonelistPKv

// void __free_pages(page *p, unsigned order)
	.align	5
	.globl	_Z12__free_pagesP4pagej
	.type	_Z12__free_pagesP4pagej, @function
_Z12__free_pagesP4pagej:
	bnez	a1, 9f				// a block: merged on the buddy lists
	 lw	t2, PAGE_FLAGS(a0)
	lw	t3, PAGE_MAPPING(a0)
	lw	t4, PAGE_MAPCOUNT(a0)
	lui	t5, PAGE_FLAGS_CHECK_AT_FREE_HI
	ori	t5, t5, PAGE_FLAGS_CHECK_AT_FREE_LO
	and	t5, t2, t5
	addiu	t4, t4, 1
	or	t3, t3, t4
	or	t3, t3, t5
	bnez	t3, 9f				// fails a free check: reported on the way
	 lui	t6, %hi(zone_table)
	bgez	t2, 2f				// the zone index is the flag word's top bit
	 lw	t3, %lo(zone_table)(t6)
	lw	t3, %lo(zone_table + 4)(t6)
2:	// The block's migrate type: three bits, most significant first, four
	// bits a block, counted from the zone's first block.
	lui	t4, %hi(mem_map)
	lw	t4, %lo(mem_map)(t4)
	lw	t5, ZONE_START_PFN(t3)
	subu	t4, a0, t4
	srl	t4, t4, PAGEBLOCK_SHIFT + PAGE_RECORD_SHIFT
	srl	t5, t5, PAGEBLOCK_SHIFT
	subu	t4, t4, t5
	lw	t6, ZONE_PAGEBLOCK_FLAGS(t3)
	srl	t5, t4, 3
	sll	t5, t5, 2
	addu	t6, t6, t5
	lw	t6, 0(t6)
	andi	t4, t4, 7
	sll	t4, t4, 2
	sllv	t6, t6, t4
	srl	t6, t6, 29			// the type, kept in the page's index
	lw	t7, ZONE_PAGESET(t3)
	sltiu	t8, t6, PCP_TYPES
	addiu	t9, zero, MIGRATE_MOVABLE_TYPE
	movn	t9, t6, t8			// the list: the movable one for the others
	di	t8
	ehb
	lw	t5, PCP_COUNT(t7)
	lw	t4, PCP_HIGH(t7)
	addiu	t5, t5, 1
	sltu	t4, t5, t4
	beqz	t4, 8f				// reaches the high mark: a trim follows
	 lw	t0, PAGE_COUNT(a0)
	addiu	t1, t0, -1
	bnez	t1, 8f				// still referenced, or freed again
	 sll	t9, t9, PCP_LIST_SHIFT
	// Interrupts are masked on the one processor, so the last reference
	// drops with a plain store.
	sw	zero, PAGE_COUNT(a0)
	ins	t2, zero, 0, PAGE_FLAG_BITS
	sw	t2, PAGE_FLAGS(a0)
	sw	t6, PAGE_INDEX(a0)
	addu	t9, t7, t9
	lw	t1, PCP_LISTS(t9)		// at the head of the list (hot)
	addiu	t0, a0, PAGE_LRU
	addiu	t9, t9, PCP_LISTS
	sw	t0, 4(t1)
	sw	t1, PAGE_LRU(a0)
	sw	t9, PAGE_LRU + 4(a0)
	andi	t8, t8, 1
	bnez	t8, 3f
	 sw	t0, 0(t9)
	jr	ra
	 sw	t5, PCP_COUNT(t7)
3:	ei
	jr	ra
	 sw	t5, PCP_COUNT(t7)

8:	andi	t8, t8, 1
	beqz	t8, 9f
	 nop
	ei
9:	j	__free_pages_slow
	 nop
	.size	_Z12__free_pagesP4pagej, . - _Z12__free_pagesP4pagej
