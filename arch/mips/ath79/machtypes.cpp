// The board table: the device-tree board and the generic board first, then
// the supported boards in their listed order.
#include <veska/compiler.h>
#include <veska/kernel.h>
#include <veska/types.h>
#include <mips/mach-ath79/ath79_platform.h>
#include <mips/mips_machine.h>

namespace {

MIPS_MACHINE_TABLE constexpr mips_machine ath79_machines[] = {
    {0xffffffffu, "DTB", "Generic AR71XX/AR724X/AR913X based board (DT)", nullptr},
    {0, "Generic", "Generic AR71XX/AR724X/AR913X based board", ath79_generic_board_setup},
};

constexpr bool same_text(const char *a, const char *b) {
  while (*a && *a == *b) a++, b++;
  return *a == *b;
}

constexpr bool machines_unique() {
  for (size_t i = 0; i < ARRAY_SIZE(ath79_machines); i++)
    for (size_t j = i + 1; j < ARRAY_SIZE(ath79_machines); j++)
      if (ath79_machines[i].type == ath79_machines[j].type ||
          same_text(ath79_machines[i].id, ath79_machines[j].id))
        return false;
  return true;
}
static_assert(machines_unique(), "machine types and ids are unique");

}  // namespace
