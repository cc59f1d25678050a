// Board devices registered by name with a copy of their data.
#include <veska/err.h>
#include <veska/init.h>
#include <veska/kernel.h>
#include <veska/platform_device.h>
#include <mips/mach-ath79/dev-board.h>

void __init ath79_register_board_device(const char *name, int id, const resource *res, unsigned nres,
                                        const void *data, size_t size) {
  platform_device_info info = {.parent = nullptr,
                               .fwnode = nullptr,
                               .name = name,
                               .id = id,
                               .res = res,
                               .num_res = nres,
                               .data = data,
                               .size_data = size,
                               .dma_mask = 0};
  platform_device *pdev = platform_device_register_full(&info);
  if (IS_ERR(pdev)) pr_err("%s: cannot register the device: %d\n", name, (int)PTR_ERR(pdev));
}
