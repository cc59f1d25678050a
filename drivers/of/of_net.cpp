// Network and NAND properties of device-tree nodes. Names compare without
// regard to case.
#include <veska/byteorder.h>
#include <veska/device.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/mtd.h>
#include <veska/of_net.h>
#include <veska/skbuff.h>
#include <veska/slab.h>
#include <veska/string.h>

constinit const char *const of_phy_mode_names[16] = {
    "",      "mii",      "gmii",       "sgmii",      "tbi",  "rev-mii", "rmii",  "rgmii",
    "rgmii-id", "rgmii-rxid", "rgmii-txid", "rtbi", "smii", "xgmii",  "moca",  "qsgmii",
};

constinit const char *const of_nand_ecc_mode_names[6] = {"none", "soft", "hw", "hw_syndrome", "hw_oob_first",
                                                          "soft_bch"};

namespace {

// Unicast and not all zeros.
bool mac_valid(const u8 *a) {
  if (a[0] & 1) return false;
  for (unsigned i = 0; i < ETH_ALEN; i++)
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

// The address a flash partition holds (calibration data usually carries
// the board's MAC), stored as the node's "mac-address"; none when the
// partition or its bytes do not give a valid one.
const void *mtd_mac_address(device_node *np) {
  int len;
  const u8 *cells = static_cast<const u8 *>(of_get_property(np, "mtd-mac-address", &len));
  if (!cells || len != 8) return nullptr;
  u32 phandle = get_unaligned_be32(cells), offset = get_unaligned_be32(cells + 4);
  if (!phandle) return nullptr;
  device_node *part = of_find_node_by_phandle(phandle);
  if (!part) return nullptr;
  const char *name = static_cast<const char *>(of_get_property(part, "label", nullptr));
  if (!name) name = part->name;
  mtd_device *mtd = get_mtd_device_nm(name);
  if (IS_ERR(mtd)) return nullptr;
  u8 mac[ETH_ALEN];
  size_t got = 0;
  int err = mtd_read(mtd, offset, ETH_ALEN, &got, mac);
  put_mtd_device(mtd);
  if (err || got != ETH_ALEN) return nullptr;
  u32 inc;
  if (of_property_read_u32(np, "mtd-mac-address-increment", &inc) == 0) mac[5] = (u8)(mac[5] + inc);
  if (!mac_valid(mac)) return nullptr;
  if (void *old = const_cast<void *>(mac_property(np, "mac-address"))) {
    memcpy(old, mac, ETH_ALEN);
    return old;
  }
  auto *prop = static_cast<dt_property *>(kzalloc(sizeof(dt_property), GFP_KERNEL));
  void *value = kmemdup(mac, ETH_ALEN, GFP_KERNEL);
  if (!prop || !value) {
    kfree(prop);
    kfree(value);
    return nullptr;
  }
  prop->name = "mac-address";
  prop->length = ETH_ALEN;
  prop->value = value;
  if (of_node_add_property(np, prop)) {
    kfree(value);
    kfree(prop);
    return nullptr;
  }
  return value;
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
  if (const void *addr = mtd_mac_address(np)) return addr;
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
