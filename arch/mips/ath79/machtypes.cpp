// The board table: the device-tree board and the generic board first, then
// the supported boards in their listed order.
#include <veska/compiler.h>
#include <veska/kernel.h>
#include <veska/types.h>
#include <mips/mach-ath79/ath79_platform.h>
#include <mips/mach-ath79/boards.h>
#include <mips/mips_machine.h>

namespace {

// Lists the machines the kernel can be started as, each row holding a type number, an id string, a
// readable name and a set-up function, and checks the list while compiling. Type and id identify a
// row and must each be unique. Names and set-up functions may repeat: 22 and 23 are both called
// "TP-LINK Archer C7", and 236 and 237 share wbs510_setup. Rows do not follow their numbers (188
// comes between 20 and 23), so a search has to walk the table. The device-tree row has a null
// set-up function.
MIPS_MACHINE_TABLE constexpr mips_machine ath79_machines[] = {
    {0xffffffffu, "DTB", "Generic AR71XX/AR724X/AR913X based board (DT)", nullptr},
    {0, "Generic", "Generic AR71XX/AR724X/AR913X based board", ath79_generic_board_setup},
    {11, "AP121-MINI", "Atheros AP121-MINI", ap121_mini_setup},
    {10, "AP121", "Atheros AP121 reference board", ap121_setup},
    {16, "AP143", "Qualcomm Atheros AP143 reference board", ap143_setup},
    {17, "AP147-010", "Atheros AP147-010 reference board", ap147_010_setup},
    {20, "AP96", "Atheros AP96", ap96_setup},
    {188, "TL-WDR4900-v2", "TP-LINK TL-WDR4900 v2", tl_wdr4900_v2_setup},
    {23, "ARCHER-C7-V2", "TP-LINK Archer C7", archer_c7_v2_setup},
    {22, "ARCHER-C7", "TP-LINK Archer C7", archer_c7_setup},
    {21, "ARCHER-C5", "TP-LINK Archer C5", archer_c5_setup},
    {237, "WBS510", "TP-LINK WBS510", wbs510_setup},
    {236, "WBS210", "TP-LINK WBS210", wbs510_setup},
    {41, "CPE510", "TP-LINK CPE510/520", cpe510_setup},
    {40, "CPE210", "TP-LINK CPE210/220", cpe210_setup},
    {47, "DB120", "Atheros DB120 reference board", db120_setup},
    {67, "EAP120", "TP-LINK EAP120", eap120_setup},
    {123, "PB42", "Atheros PB42", pb42_setup},
    {124, "PB44", "Atheros PB44 reference board", pb44_setup},
    {151, "RE450", "TP-LINK RE450", re450_setup},
    {167, "TL-MR3040-v2", "TP-LINK TL-MR3040 v2", tl_mr3040_v2_setup},
    {166, "TL-MR3040", "TP-LINK TL-MR3040", tl_mr3040_setup},
    {163, "TL-MR11U", "TP-LINK TL-MR11U", tl_mr11u_setup},
    {164, "TL-MR13U", "TP-LINK TL-MR13U v1", tl_mr13u_setup},
    {165, "TL-MR3020", "TP-LINK TL-MR3020", tl_mr3020_setup},
    {205, "TL-WR841N-v7", "TP-LINK TL-WR841N/ND v7", tl_wr841n_v7_setup},
    {170, "TL-MR3420", "TP-LINK TL-MR3420", tl_mr3420_setup},
    {168, "TL-MR3220", "TP-LINK TL-MR3220", tl_mr3220_setup},
    {172, "TL-WA701ND-v2", "TP-LINK TL-WA701ND v2", tl_wa701nd_v2_setup},
    {173, "TL-WA7210N-v2", "TP-LINK TL-WA7210N v2", tl_wa7210n_v2_setup},
    {177, "TL-WA801ND-v3", "TP-LINK TL-WA801ND v3", tl_wa801nd_v3_setup},
    {178, "TL-WA830RE-v2", "TP-LINK TL-WA830RE v2", tl_wa830re_v2_setup},
    {175, "TL-WA7510N", "TP-LINK TL-WA7510N v1", tl_wa7510n_setup},
    {181, "TL-WA901ND", "TP-LINK TL-WA901ND", tl_wa901nd_setup},
    {182, "TL-WA901ND-v2", "TP-LINK TL-WA901ND v2", tl_wa901nd_v2_setup},
    {184, "TL-WA901ND-v4", "TP-LINK TL-WA901ND v4", tl_wa901nd_v4_setup},
    {183, "TL-WA901ND-v3", "TP-LINK TL-WA901ND v3", tl_wa901nd_v3_setup},
    {180, "TL-WA860RE", "TP-LINK TL-WA860RE", tl_wa860re_setup},
    {179, "TL-WA850RE", "TP-LINK TL-WA850RE", tl_wa850re_setup},
    {176, "TL-WA801ND-v2", "TP-LINK TL-WA801ND v2", tl_wa801nd_v2_setup},
    {174, "TL-WA750RE", "TP-LINK TL-WA750RE", tl_wa750re_setup},
    {185, "TL-WDR3320-v2", "TP-LINK TL-WDR3320 v2", tl_wdr3320_v2_setup},
    {186, "TL-WDR3500", "TP-LINK TL-WDR3500", tl_wdr3500_setup},
    {187, "TL-WDR4300", "TP-LINK TL-WDR3600/4300/4310", tl_wdr4300_setup},
    {189, "TL-WDR6500-v2", "TP-LINK TL-WDR6500 v2", tl_wdr6500_v2_setup},
    {190, "TL-WPA8630", "TP-Link TL-WPA8630", tl_wpa8630_setup},
    {191, "TL-WR1041N-v2", "TP-LINK TL-WR1041N v2", tl_wr1041n_v2_setup},
    {193, "TL-WR1043ND-v2", "TP-LINK TL-WR1043ND v2", tl_wr1043nd_v2_setup},
    {194, "TL-WR1043ND-v4", "TP-LINK TL-WR1043ND v4", tl_wr1043nd_v4_setup},
    {197, "TL-WR710N", "TP-LINK TL-WR710N v1", tl_wr710n_setup},
    {196, "TL-WR703N", "TP-LINK TL-WR703N v1", tl_wr703n_setup},
    {162, "TL-MR10U", "TP-LINK TL-MR10U", tl_mr10u_setup},
    {198, "TL-WR720N-v3", "TP-LINK TL-WR720N v3/v4", tl_wr720n_v3_setup},
    {199, "TL-WR741ND", "TP-LINK TL-WR741ND", tl_wr741nd_setup},
    {169, "TL-MR3220-v2", "TP-LINK TL-MR3220 v2", tl_mr3220_v2_setup},
    {200, "TL-WR741ND-v4", "TP-LINK TL-WR741ND v4", tl_wr741nd_v4_setup},
    {201, "TL-WR802N-v1", "TP-LINK TL-WR802N v1", tl_wr802n_v1_setup},
    {202, "TL-WR810N", "TP-LINK TL-WR810N", tl_wr810n_setup},
    {211, "TL-WR941ND-v5", "TP-LINK TL-WR941N/ND v5", tl_wr941nd_v5_setup},
    {171, "TL-MR3420-v2", "TP-LINK TL-MR3420 v2", tl_mr3420_v2_setup},
    {208, "TL-WR842N-v2", "TP-LINK TL-WR842N/ND v2", tl_wr842n_v2_setup},
    {206, "TL-WR841N-v8", "TP-LINK TL-WR841N/ND v8", tl_wr841n_v8_setup},
    {209, "TL-WR842N-v3", "TP-LINK TL-WR842N/ND v3", tl_wr842n_v3_setup},
    {204, "TL-WR841N-v11", "TP-LINK TL-WR841N/ND v11", tl_wr841n_v11_setup},
    {207, "TL-WR841N-v9", "TP-LINK TL-WR841N/ND v9", tl_wr841n_v9_setup},
    {212, "TL-WR941ND-v6", "TP-LINK TL-WR941N/ND v6", tl_wr941nd_v6_setup},
    {213, "TL-WR940N-v4", "TP-LINK TL-WR940N v4", tl_wr940n_v4_setup},
};

// Compares strings by hand because the library's strcmp cannot be relied on in a constant
// expression. Both pointers must be non-null and end in a zero byte. The loop stops at the first
// difference or at the end of a, so it never runs past the end of the shorter string. The
// comparison is case-sensitive.
constexpr bool same_text(const char *a, const char *b) {
  while (*a && *a == *b) a++, b++;
  // Equal only if both strings ended together. For "TL-MR3040" and "TL-MR3040-v2" the loop stops
  // after nine characters with a at its zero byte and b at '-', so the result is false and a
  // shared prefix does not count as a match.
  return *a == *b;
}

// Looks at type and id separately, so a row clashes if either one is already taken, even when the
// other differs. It has to stay constexpr, as does the table it reads, for the assertion below to
// use it.
constexpr bool machines_unique() {
  // Starting j at i + 1 visits each pair once and keeps a row from being compared with itself,
  // which would always report a duplicate. For the last row the inner loop is empty.
  for (size_t i = 0; i < ARRAY_SIZE(ath79_machines); i++)
    for (size_t j = i + 1; j < ARRAY_SIZE(ath79_machines); j++)
      if (ath79_machines[i].type == ath79_machines[j].type ||
          same_text(ath79_machines[i].id, ath79_machines[j].id))
        return false;
  // Reached only once every pair has differed in both fields.
  return true;
}
// A new board that reuses a number or id stops the build here instead of leaving two rows that a
// lookup could not tell apart. Nothing of the check runs at boot.
static_assert(machines_unique(), "machine types and ids are unique");

}  // namespace
