// The one processor as the device cpu0.
#include <veska/cpu.h>
#include <veska/init.h>

namespace {

cpu cpu0_device;

int topology_init() {
  // The processor cannot be taken off-line.
  cpu0_device.hotpluggable = 0;
  return cpu_device_register(&cpu0_device, 0);
}
subsys_initcall(topology_init);

}  // namespace
