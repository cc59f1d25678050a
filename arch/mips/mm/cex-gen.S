// The cache-error vector, copied uncached to the exception base + 0x100:
// the kernel segment goes uncached before anything else runs, since the
// caches can no longer be trusted, then the report takes over.
#include <mips/mipsregs.h>
#include <mips/regdef.h>

	.set	noreorder
	.section .text, "ax"
	.align	5
	.globl	mips_cache_error_vector_stub
mips_cache_error_vector_stub:
	.set	push
	.set	noat
	mfc0	k0, CP0_CONFIG
	li	k1, ~CONF_CM_CMASK
	and	k0, k0, k1
	ori	k0, k0, 2
	mtc0	k0, CP0_CONFIG
	ehb
	j	mips_cache_error_report
	 nop
	.set	pop
	.globl	mips_cache_error_vector_stub_end
mips_cache_error_vector_stub_end:
