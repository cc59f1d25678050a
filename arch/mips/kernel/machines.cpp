// Choosing the board description from the built-in table, and the machine
// name that /proc/cpuinfo shows.
#include <veska/printk.h>
#include <veska/string.h>
#include <mips/mips_machine.h>

// A board is chosen in two steps that meet in the type number below. The option handler matches an
// id string against the table and stores the entry's type; the set-up call later looks that type
// up, publishes the entry and its name, and runs its hook. An option handled after set-up would
// therefore change the number but not the board.
int mips_machtype = MACH_GENERIC;
const mips_machine *mips_machine_selected;
char mips_machine_name[64] = "Unknown";

int mips_machtype_select(const mips_machine *first, const mips_machine *last, const char *id) {
  for (const mips_machine *m = first; m < last; m++) {
    if (m->id && strcmp(m->id, id) == 0) {
      mips_machtype = (int)m->type;
      return 0;
    }
  }
  printk(KERN_ERR "MIPS: no machine found for id '%s', supported machines:\n", id);
  printk(KERN_ERR "%-24s %s\n", "id", "name");
  for (const mips_machine *m = first; m < last; m++) printk(KERN_ERR "%-24s %s\n", m->id, m->name);
  return 1;
}

const mips_machine *mips_machine_find(const mips_machine *first, const mips_machine *last, int type) {
  for (const mips_machine *m = first; m < last; m++)
    if (m->type == (u32)type) return m;
  return nullptr;
}

// A match leaves the word unhandled, so it also reaches the first
// program's environment.
int __init mips_machtype_option(char *value) {
  return mips_machtype_select(__machines_start, __machines_end, value);
}

void __init mips_board_run_setup() {
  const mips_machine *m = mips_machine_find(__machines_start, __machines_end, mips_machtype);
  // Without an entry of this type the selected pointer stays null and the name stays "Unknown".
  if (!m) return;
  mips_machine_selected = m;
  machine_name_set(m->name);
  if (m->setup) m->setup();
}

const char *mips_system_type_get() { return mips_machine_name; }

void machine_name_set(const char *name) {
  if (!name) return;
  // Cut to 63 characters and a terminating zero when longer.
  strlcpy(mips_machine_name, name, sizeof mips_machine_name);
  printk(KERN_INFO "MIPS: machine is %s\n", mips_machine_name);
}
