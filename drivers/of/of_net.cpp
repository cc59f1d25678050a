// Network and NAND properties of device-tree nodes. Names compare without
// regard to case.
#include <veska/device.h>
#include <veska/errno.h>
#include <veska/of_net.h>
#include <veska/string.h>

constinit const char *const of_phy_mode_names[16] = {
    "",      "mii",      "gmii",       "sgmii",      "tbi",  "rev-mii", "rmii",  "rgmii",
    "rgmii-id", "rgmii-rxid", "rgmii-txid", "rtbi", "smii", "xgmii",  "moca",  "qsgmii",
};

constinit const char *const of_nand_ecc_mode_names[6] = {"none", "soft", "hw", "hw_syndrome", "hw_oob_first",
                                                          "soft_bch"};

namespace {

constexpr int ETH_ALEN = 6;

// Unicast and not all zeros.
bool mac_valid(const u8 *a) {
  if (a[0] & 1) return false;
  for (int i = 0; i < ETH_ALEN; i++)
    if (a[i]) return true;
  return false;
}

const void *mac_property(device_node *np, const char *name) {
  dt_property *pp = of_find_property(np, name, nullptr);
  if (pp && pp->length == ETH_ALEN && pp->value && mac_valid((const u8 *)pp->value)) return pp->value;
  return nullptr;
}

int string_index(device_node *np, const char *prop, const char *const *names, int count) {
  const char *s;
  int rc = of_property_read_string(np, prop, &s);
  if (rc) return rc;
  for (int i = 0; i < count; i++)
    if (strcasecmp(s, names[i]) == 0) return i;
  return -ENODEV;
}

}  // namespace

int of_get_phy_mode(device_node *np) {
  const char *s;
  int rc = of_property_read_string(np, "phy-mode", &s);
  if (rc < 0) rc = of_property_read_string(np, "phy-connection-type", &s);
  if (rc < 0) return rc;
  for (int i = 0; i < (int)ARRAY_SIZE(of_phy_mode_names); i++)
    if (strcasecmp(s, of_phy_mode_names[i]) == 0) return i;
  return -ENODEV;
}

int of_mdio_parse_addr(device *dev, const device_node *np) {
  u32 addr;
  int ret = of_property_read_u32(np, "reg", &addr);
  if (ret < 0) {
    dev_err(dev, "%s has invalid PHY address\n", np->full_name);
    return ret;
  }
  // An MDIO bus has 32 addresses.
  if (addr >= 32) {
    dev_err(dev, "%s PHY address %i is too large\n", np->full_name, (int)addr);
    return -EINVAL;
  }
  return (int)addr;
}

const void *of_get_mac_address(device_node *np) {
  // A flash partition named by "mtd-mac-address" comes first once the
  // flash layer exists; until then the properties alone are read.
  static constinit const char *const names[] = {"mac-address", "local-mac-address", "address"};
  for (const char *name : names) {
    const void *addr = mac_property(np, name);
    if (addr) return addr;
  }
  return nullptr;
}

int of_get_nand_ecc_mode(device_node *np) {
  return string_index(np, "nand-ecc-mode", of_nand_ecc_mode_names, (int)ARRAY_SIZE(of_nand_ecc_mode_names));
}

int of_get_nand_ecc_step_size(device_node *np) {
  u32 val;
  int rc = of_property_read_u32(np, "nand-ecc-step-size", &val);
  return rc ? rc : (int)val;
}

int of_get_nand_ecc_strength(device_node *np) {
  u32 val;
  int rc = of_property_read_u32(np, "nand-ecc-strength", &val);
  return rc ? rc : (int)val;
}

int of_get_nand_bus_width(device_node *np) {
  u32 val;
  if (of_property_read_u32(np, "nand-bus-width", &val)) return 8;
  if (val == 8 || val == 16) return (int)val;
  return -EIO;
}

bool of_get_nand_on_flash_bbt(device_node *np) { return of_property_read_bool(np, "nand-on-flash-bbt"); }
