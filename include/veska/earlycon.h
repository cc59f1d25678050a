// Early consoles: a boot console writing straight to a 16550-compatible
// UART by polling, before the serial drivers run.
#pragma once
#include <veska/serial_core.h>

struct earlycon_device {
  console *con;
  uart_port port;
  char options[16];
  unsigned baud;
};

// The early boot option "earlycon" (also reached as "console=").
int param_setup_earlycon(char *value);
// Starts the early console of a UART at a physical address with a setup
// routine from the device-tree match table: 0, the setup's error or -ENODEV.
[[nodiscard]] int earlycon_register_at(u32 phys, int (*setup)(earlycon_device *dev, const char *options));
// The device tree's early-console rows: compatible and, as data, the
// setup routine; ended by an empty compatible.
struct of_match_entry;
extern const of_match_entry earlycon_of_table[];
// The 16550 setup of the device-tree rows "ns16550a" and "ns16550".
[[nodiscard]] int early_serial8250_setup(earlycon_device *dev, const char *options);
