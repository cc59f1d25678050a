// The set of loaded modules as failure reports show it. This image has no
// module loader yet, so the set is always empty and the line lists nothing.
#pragma once

// The "Modules linked in:" line of warning, oops and bad-page reports.
void print_loaded_modules();
