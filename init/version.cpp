// The version banner, fixed when the image is built.
#include <veska/compile.h>

extern const char veska_banner[] = "Veska version " VESKA_RELEASE " (" VESKA_COMPILE_BY "@" VESKA_COMPILE_HOST
                                   ") (" VESKA_COMPILER ") #" VESKA_BUILD_NUMBER " " VESKA_BUILD_DATE "\n";
