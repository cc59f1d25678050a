// The built-in table of board descriptions and the choice of one of them.
//
// The table lies in its own start-up section (`MIPS_MACHINE_TABLE`), one
// array in row order: "machtype=" and "board=" take the first row whose id
// matches, and the listing of an unknown id follows the same order.
#pragma once
#include <veska/types.h>

struct mips_machine {
  u32 type;          // unique in the table; 0xffffffff is the device-tree board
  const char *id;    // what "machtype=" and "board=" match
  const char *name;  // the display name
  void (*setup)();   // registers the board's devices; may be NULL
};
#if !defined(VESKA_HOST)
static_assert(sizeof(mips_machine) == 16);
#endif

#define MACH_DTB (-1)
#define MACH_GENERIC 0

#define MIPS_MACHINE_TABLE __section(".mips.machines.init") __used

extern "C" const mips_machine __machines_start[], __machines_end[];

// The selected machine type; the generic board until an option chooses.
extern int mips_machtype;
extern const mips_machine *mips_machine_selected;
extern char mips_machine_name[64];

// Handler of "machtype=" and "board=": 0 when a row matched, 1 otherwise.
int mips_machtype_option(char *value);
// Runs the selected board's set-up (from the platform's device start-up).
void mips_board_run_setup();
const char *mips_system_type_get();
// Records and prints the machine's name; NULL is ignored.
void machine_name_set(const char *name);

// The table walks behind the two functions above, over any table.
int mips_machtype_select(const mips_machine *first, const mips_machine *last, const char *id);
const mips_machine *mips_machine_find(const mips_machine *first, const mips_machine *last, int type);
