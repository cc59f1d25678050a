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
void tl_wr1043nd_setup();
void tl_wr1043nd_v2_setup();
void tl_wr2543n_setup();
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
void tl_wr841n_v1_5_setup();
void tl_wr941nd_setup();

// Chip-vendor reference boards.
void ap121_setup();
void ap121_mini_setup();
void ap132_setup();
void ap135_020_setup();
void ap136_010_setup();
void ap136_020_setup();
void ap143_setup();
void ap147_010_setup();
void ap152_setup();
void ap96_setup();
void db120_setup();
void pb42_setup();
void pb44_setup();

// Ubiquiti boards of the first generation.
void ubnt_rs_setup();
void ubnt_rspro_setup();
void ubnt_lsx_setup();
void ubnt_ls_sr71_setup();
void ubnt_bm_setup();
void ubnt_nm_setup();
void ubnt_rm_setup();
void ubnt_uf_setup();
void ubnt_u20_setup();
void ubnt_ar_setup();
void ubnt_uop_setup();
void ubnt_agw_setup();

// Ubiquiti XW and UniFi boards.
void ubnt_uf_ac_lite_setup();
void ubnt_uf_ac_pro_setup();
void uap_pro_setup();
void ubnt_nm_xw_setup();
void ubnt_loco_xw_setup();
void ubnt_rm_xw_setup();
void ubnt_agwp_setup();
void ubnt_rm_ti_setup();

// OpenMesh boards.
void mr1750v2_setup();
void mr600_setup();
void mr600v2_setup();
void mr900v2_setup();
void om2p_setup();
void om2pv2_setup();
void om2p_hsv3_setup();
void om5p_setup();
void om5p_an_setup();
void om5p_ac_setup();
void om5p_acv2_setup();

// D-Link and TRENDnet boards.
void dap_2695_a1_setup();
void dgl_5500_a1_setup();
void dhp_1565_a1_setup();
void dir_505_a1_setup();
void dir_600_a1_setup();
void dir_615_e1_setup();
void dir_615_e4_setup();
void dir_615_c1_setup();
void dir_615_i1_setup();
void dir_825_c1_setup();
void dir_835_a1_setup();
void dir_869_a1_setup();
void tew_632brp_setup();
void tew_712br_setup();
void tew_732br_setup();
void tew_823dru_setup();

// NETGEAR and Belkin boards on flash.
void f9k1115v2_setup();
void wndap360_setup();
void wnr2000_setup();
void wpn824n_setup();
void wnr1000v2_setup();
void wnr612v2_setup();
void wnr2000v3_setup();
void wnr2000v4_setup();
void wnr2200_setup();
void r6100_setup();
void wndr4300_setup();
void wrt160nl_setup();
void wrt400n_setup();
void all0258n_setup();
void bhr_4grv2_setup();
void jwap230_setup();
void rw2458n_setup();
void whr_hp_gn_setup();
void wlr8100_setup();
void wpj558_setup();
void all0315n_setup();
void cap4200ag_setup();
void eap300v2_setup();
void epg5000_setup();
void esr1750_setup();
void esr900_setup();
void wlae_ag300n_setup();
void wpj342_setup();
void wpj344_setup();
void wpj531_setup();
void wzr_450hp2_setup();
void aw_nr580_setup();
void ja76pf2_setup();
void ja76pf_setup();
void jwap003_setup();
void mzk_w04nu_setup();
void mzk_w300nh_setup();
void all0305_setup();
void nbg6616_setup();
void nbg6716_setup();
void wp543_setup();
void wpe72_setup();
void wzr_hp_g300nh2_setup();
void wzr_hp_ag300h_setup();
void wzr_hp_g450h_setup();
void antminer_s1_setup();
void el_mini_setup();
void gl_inet_setup();
void minibox_v1_setup();
void gs_oolite_setup();
void onion_omega_setup();
void som9331_setup();
