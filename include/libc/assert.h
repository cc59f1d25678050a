// assert() for the third-party C libraries. They are built with NDEBUG, as
// their releases are; without it a failed assertion traps into the kernel's
// exception handler rather than calling into a C library that is not there.
#undef assert
#ifdef NDEBUG
#define assert(e) ((void)0)
#else
#define assert(e) ((e) ? (void)0 : __builtin_trap())
#endif
