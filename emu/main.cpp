// veska-emu: runs a kernel image on an emulated router board.
#include <cstdio>
#include <exception>

#include "machine.h"
#include "options.h"

int main(int argc, char **argv) {
  emu::MachineOptions opts;
  int r = emu::parse_options(argc, argv, opts);
  if (r < 0) return emu::kExitHalt;
  if (r > 0) return emu::kExitError;
  try {
    emu::Machine machine(opts);
    return machine.run();
  } catch (const std::exception &e) {
    fflush(stdout);
    fprintf(stderr, "veska-emu: %s\n", e.what());
    return emu::kExitError;
  }
}
