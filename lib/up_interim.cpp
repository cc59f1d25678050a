// Stand-ins for services whose real owners are not built yet; each is the
// least that is correct on this one processor. docs/interim-services.md lists
// them with what replaces each.
#include <veska/preempt.h>

unsigned int interim_preempt_count;
