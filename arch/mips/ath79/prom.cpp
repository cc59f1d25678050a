// The firmware side of the command line: the MyLoader parameter block, the
// image's own command-line buffer, the boot loader's arguments and the
// environment variables the boards rely on.
#include <veska/init.h>
#include <veska/kernel.h>
#include <veska/printk.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <mips/addrspace.h>
#include <mips/bootinfo.h>
#include <mips/mach-ath79/ath79.h>
#include <mips/setup.h>

namespace {

char cmdline_option_scratch[COMMAND_LINE_SIZE] __initdata;

// Board names some boot loaders store in "board", and the ids the board
// table knows them by.
struct board_alias {
  const char *from;
  const char *to;
};
constexpr board_alias board_aliases[] __initconst = {
    {"RouterStation", "UBNT-RS"},
    {"Ubiquiti AR71xx-based board", "UBNT-RS"},
    {"RouterStation PRO", "UBNT-RSPRO"},
};

// Boards whose boot loader leaves the console option out.
constexpr const char *console_boards[] __initconst = {
    "board=750Gr3", "board=750i", "board=411",   "board=433",      "board=450",
    "board=493",    "board=951G", "board=2011L", "board=711Gr100", "board=922gs",
};

bool __init myloader_apply() {
  const myloader_params *mylo = myloader_read_params();
  if (!mylo) return false;
  switch (mylo->device_id) {
    case 1600:
      ath79_cmdline_append_option("board", "WP543");
      break;
    case 1650:
      ath79_cmdline_append_option("board", "WPE72");
      break;
    default:
      printk(KERN_WARNING "prom: unknown device id: %x\n", mylo->device_id);
      return false;
  }
  char mac[18];
  const u8 *b = mylo->board_data;
  snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
  ath79_cmdline_append_option("ethaddr", mac);
  (void)ath79_cmdline_from_image();
  return true;
}

}  // namespace

void __init ath79_cmdline_append_option(const char *name, const char *value) {
  // The value comes from the boot loader: read no more of it than fits.
  snprintf(cmdline_option_scratch, sizeof cmdline_option_scratch, " %s=%.*s", name, COMMAND_LINE_SIZE, value);
  strlcat(firmware_cmdline, cmdline_option_scratch, sizeof firmware_cmdline);
}

int __init ath79_cmdline_from_image() {
  const char *buf = builtin_cmdline_buffer;
  // A patching tool may fill the buffer to its last byte.
  size_t len = strnlen(buf, sizeof builtin_cmdline_buffer);
  if (len == 0) return 0;
  if (buf[0] == '-') {
    if (len == 1) return 0;
    size_t n = min(len - 1, sizeof firmware_cmdline - 1);
    memcpy(firmware_cmdline, buf + 1, n);
    firmware_cmdline[n] = '\0';
  } else {
    size_t at = strlen(firmware_cmdline);
    if (at + 1 < sizeof firmware_cmdline) {
      firmware_cmdline[at++] = ' ';
      size_t n = min(len, sizeof firmware_cmdline - 1 - at);
      memcpy(firmware_cmdline + at, buf, n);
      firmware_cmdline[at + n] = '\0';
    }
  }
  firmware_envp_take();
  return 1;
}

void __init ath79_prom_setup() {
  if (myloader_apply()) return;

  if (!ath79_cmdline_from_image()) firmware_cmdline_collect();

  const char *ethaddr = firmware_env_get("ethaddr");
  if (ethaddr) ath79_cmdline_append_option("ethaddr", ethaddr);

  const char *board = firmware_env_get("board");
  if (board) {
    for (const board_alias &a : board_aliases)
      if (strcmp(board, a.from) == 0) board = a.to;
    ath79_cmdline_append_option("board", board);
  }

  // A start that is not a number names no place: it counts as absent
  // rather than as 0, which would put the RAM disk over the vectors.
  unsigned long start;
  if (firmware_env_get_number("initrd_start", &start)) {
    initrd_start_addr = KSEG0ADDR(start);
    initrd_end_addr = initrd_start_addr + firmware_env_get_ulong("initrd_size");
  } else {
    initrd_start_addr = 0;
  }

  for (const char *text : console_boards) {
    if (strstr(firmware_cmdline, text)) {
      ath79_cmdline_append_option("console", "ttyS0,115200");
      break;
    }
  }
}
