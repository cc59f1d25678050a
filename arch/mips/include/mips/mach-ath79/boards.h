// The board set-ups of the board table, one per row (start-up code).
#pragma once

// TP-LINK boards with the AR934x-type GMAC configuration.
void wbs510_setup();
void cpe510_setup();
void cpe210_setup();
void eap120_setup();
void tl_wa830re_v2_setup();
void tl_wa750re_setup();
void tl_wa801nd_v2_setup();
void tl_wa850re_setup();
void tl_wa860re_setup();
void tl_wa901nd_v3_setup();
void tl_wdr3320_v2_setup();
void tl_wdr3500_setup();
void tl_wdr4300_setup();
void tl_wr1041n_v2_setup();
void tl_wr841n_v8_setup();
void tl_wr941nd_v5_setup();
void tl_wr842n_v2_setup();
void tl_mr3420_v2_setup();

// TP-LINK boards with the switch and the radio in the SoC.
void tl_mr11u_setup();
void tl_mr3040_setup();
void tl_mr3040_v2_setup();
void tl_mr13u_setup();
void tl_mr3020_setup();
void tl_wa701nd_v2_setup();
void tl_wa7210n_v2_setup();
void tl_wa801nd_v3_setup();
void tl_wdr6500_v2_setup();
void tl_mr10u_setup();
void tl_wr703n_setup();
void tl_wr710n_setup();
void tl_wr720n_v3_setup();
void tl_wr741nd_v4_setup();
void tl_mr3220_v2_setup();
void tl_wr802n_v1_setup();
void tl_wr810n_setup();
void tl_wr841n_v9_setup();
void tl_wr841n_v11_setup();
void tl_wr842n_v3_setup();

// Later TP-LINK boards: gigabit switch chips and later single-chip parts.
void archer_c7_setup();
void archer_c5_setup();
void archer_c7_v2_setup();
void tl_wdr4900_v2_setup();
void re450_setup();
void tl_wa901nd_v4_setup();
void tl_wpa8630_setup();
void tl_wr1043nd_v2_setup();
void tl_wr1043nd_v4_setup();
void tl_wr941nd_v6_setup();
void tl_wr940n_v4_setup();

// TP-LINK boards of the first generation.
void tl_wr841n_v7_setup();
void tl_mr3220_setup();
void tl_mr3420_setup();
void tl_wa901nd_setup();
void tl_wa7510n_setup();
void tl_wr741nd_setup();
void tl_wa901nd_v2_setup();

// Chip-vendor reference boards.
void ap121_setup();
void ap121_mini_setup();
void ap143_setup();
void ap147_010_setup();
void ap96_setup();
void db120_setup();
void pb42_setup();
void pb44_setup();
