// The records board_helpers.h declares.
#include "board_helpers.h"

namespace ath79_board {
namespace {

const char *const tplink_part_probes[] = {"tp-link", nullptr};
const char *const cmdline_part_probes[] = {"cmdlinepart", nullptr};
const char *const redboot_part_probes[] = {"RedBoot", nullptr};

}  // namespace

const spi_flash_board_data m25p80_flash_data = {
    .name = nullptr, .parts = nullptr, .nr_parts = 0, .type = "m25p80", .part_probes = nullptr};
const spi_flash_board_data tplink_flash_data = {
    .name = nullptr, .parts = nullptr, .nr_parts = 0, .type = "m25p80", .part_probes = tplink_part_probes};
const spi_flash_board_data cmdline_flash_data = {
    .name = nullptr, .parts = nullptr, .nr_parts = 0, .type = "m25p80", .part_probes = cmdline_part_probes};
const spi_flash_board_data redboot_flash_data = {
    .name = nullptr, .parts = nullptr, .nr_parts = 0, .type = "m25p80", .part_probes = redboot_part_probes};
const spi_flash_board_data mx25l12805d_flash_data = {
    .name = nullptr, .parts = nullptr, .nr_parts = 0, .type = "mx25l12805d", .part_probes = nullptr};

}  // namespace ath79_board
