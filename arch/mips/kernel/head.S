// The image head and the boot entry.
#include <mips/asm-offsets.h>
#include <mips/regdef.h>
#include <mips/mipsregs.h>

	.set noreorder
	.set noat

	// The head. A boot loader that starts at the load address instead of the
	// ELF entry slides through the zero words (no-ops) to the jump.
	.section .head.text, "ax"
	.globl _head
_head:
	.fill 0x400 / 4, 4, 0
	j	boot_entry
	 nop
	.ascii	"CMDLINE:"
	.globl	builtin_cmdline_buffer
	.type	builtin_cmdline_buffer, @object
builtin_cmdline_buffer:
	.fill	1024, 1, 0
	.size	builtin_cmdline_buffer, 1024
	.fill	16, 1, 0

	.section .init.text, "ax"
	.globl	boot_entry
	.type	boot_entry, @function
	.ent	boot_entry
boot_entry:
	// Kernel segment cached, non-coherent, write-back; other Config bits kept.
	mfc0	t0, CP0_CONFIG
	li	t1, CONF_CM_CACHABLE_NONCOHERENT
	ins	t0, t1, 0, 3
	mtc0	t0, CP0_CONFIG

	// Kernel mode with CU0 set (the exception entries' "from kernel" mark),
	// interrupts off, EXL/ERL clear.
	mfc0	t0, CP0_STATUS
	li	t1, ST0_CU0
	or	t0, t0, t1
	ins	t0, zero, 0, 5
	mtc0	t0, CP0_STATUS
	ehb

	// Continue at the link address whatever alias the loader entered through.
	la	t0, 1f
	jr	t0
	 nop
1:
	// A device tree comes in a1 only when a0 is -2.
	move	t2, zero
	li	t0, -2
	bne	a0, t0, 2f
	 nop
	move	t2, a1
2:
	// Clear the zero-initialised area ourselves, all but the part whose
	// contents are never read before they are written: thirty-two words
	// a round while 128 bytes remain, then word by word.
	.macro	clear_words from, to
	la	t0, \from
	la	t1, \to
	subu	t3, t1, t0
	li	t4, -128
	and	t3, t3, t4
	beqz	t3, 5f
	 addu	t3, t0, t3
3:	addiu	t0, t0, 128
	sw	zero, -128(t0)
	sw	zero, -124(t0)
	sw	zero, -120(t0)
	sw	zero, -116(t0)
	sw	zero, -112(t0)
	sw	zero, -108(t0)
	sw	zero, -104(t0)
	sw	zero, -100(t0)
	sw	zero, -96(t0)
	sw	zero, -92(t0)
	sw	zero, -88(t0)
	sw	zero, -84(t0)
	sw	zero, -80(t0)
	sw	zero, -76(t0)
	sw	zero, -72(t0)
	sw	zero, -68(t0)
	sw	zero, -64(t0)
	sw	zero, -60(t0)
	sw	zero, -56(t0)
	sw	zero, -52(t0)
	sw	zero, -48(t0)
	sw	zero, -44(t0)
	sw	zero, -40(t0)
	sw	zero, -36(t0)
	sw	zero, -32(t0)
	sw	zero, -28(t0)
	sw	zero, -24(t0)
	sw	zero, -20(t0)
	sw	zero, -16(t0)
	sw	zero, -12(t0)
	sw	zero, -8(t0)
	bne	t0, t3, 3b
	 sw	zero, -4(t0)
5:	beq	t0, t1, 4f
	 nop
6:	addiu	t0, t0, 4
	bne	t0, t1, 6b
	 sw	zero, -4(t0)
4:
	.endm
	clear_words __bss_start, __bss_noclear_start
	clear_words __bss_noclear_end, __bss_stop
	la	t0, boot_loader_args
	sw	a0, 0(t0)
	sw	a1, 4(t0)
	sw	a2, 8(t0)
	sw	a3, 12(t0)
	la	t0, boot_dtb_pointer
	sw	t2, 0(t0)

	// The TLB refill code keeps its page-table base in Context.
	mtc0	zero, CP0_CONTEXT

	la	gp, init_thread_union
	addiu	sp, gp, THREAD_SIZE - 32 - TF_SIZE
	ehb
	la	t0, kernel_stack_top
	sw	sp, 0(t0)

	addiu	sp, sp, -16
	j	kernel_start
	 nop
	.end	boot_entry
	.size	boot_entry, . - boot_entry
