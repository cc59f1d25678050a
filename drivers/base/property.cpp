// Device properties. A device's handle is its device-tree node's when it
// has one, else its fwnode field. Reads on a device-tree handle go to the
// node's properties (cells big-endian, strings concatenated) with the
// device tree's error conventions; reads on a property set go to its
// entries; any other handle has nothing to read.
#include <veska/property.h>
#include <veska/ctype.h>
#include <veska/errno.h>
#include <veska/kernel.h>
#include <veska/of.h>
#include <veska/of_address.h>
#include <veska/slab.h>
#include <veska/string.h>

namespace {

fwnode_handle *dev_fwnode(device *dev) { return dev->of_node ? &dev->of_node->fwnode : dev->fwnode; }

bool is_pset_node(fwnode_handle *fwnode) { return fwnode && fwnode->type == FWNODE_PDATA; }
property_set *to_pset_node(fwnode_handle *fwnode) {
  return is_pset_node(fwnode) ? container_of(fwnode, property_set, fwnode) : nullptr;
}

const property_entry *pset_prop_get(property_set *pset, const char *name) {
  if (!pset || !pset->properties) return nullptr;
  for (const property_entry *prop = pset->properties; prop->name; prop++)
    if (!strcmp(name, prop->name)) return prop;
  return nullptr;
}

constexpr size_t prop_size[] = {1, 2, 4, 8, sizeof(const char *)};

int pset_prop_read_array(property_set *pset, const char *name, dev_prop_type type, void *val, size_t nval) {
  const property_entry *prop = pset_prop_get(pset, name);
  if (!prop) return -ENODATA;
  if (prop->type != type) return -EPROTO;
  if (!val) return (int)prop->nval;
  if (prop->nval < nval) return -EOVERFLOW;
  memcpy(val, prop->value, nval * prop_size[type]);
  return 0;
}

// The device tree has no element types: a property is bytes, and without a
// buffer the count is its length in elements of the requested size.
int of_read_array(device_node *np, const char *propname, dev_prop_type type, void *val, size_t nval) {
  if (!val) return of_property_count_elems_of_size(np, propname, (int)prop_size[type]);
  switch (type) {
    case DEV_PROP_U8: return of_property_read_u8_array(np, propname, (u8 *)val, nval);
    case DEV_PROP_U16: return of_property_read_u16_array(np, propname, (u16 *)val, nval);
    case DEV_PROP_U32: return of_property_read_u32_array(np, propname, (u32 *)val, nval);
    case DEV_PROP_U64: return of_property_read_u64_array(np, propname, (u64 *)val, nval);
    case DEV_PROP_STRING: break;  // strings are walked, not copied: see the string-array read
  }
  return -EINVAL;
}

int fwnode_read_array(fwnode_handle *fwnode, const char *propname, dev_prop_type type, void *val, size_t nval) {
  if (device_node *np = to_of_node(fwnode)) return of_read_array(np, propname, type, val, nval);
  if (is_pset_node(fwnode)) return pset_prop_read_array(to_pset_node(fwnode), propname, type, val, nval);
  return -ENXIO;
}

const char *const phy_modes[] = {"",     "mii",   "gmii",     "sgmii",     "tbi",        "rev-mii",
                                 "rmii", "rgmii", "rgmii-id", "rgmii-rxid", "rgmii-txid", "rtbi",
                                 "smii", "xgmii", "moca",     "qsgmii"};

bool is_valid_ether_addr(const u8 *addr) {
  bool zero = !(addr[0] | addr[1] | addr[2] | addr[3] | addr[4] | addr[5]);
  return !zero && !(addr[0] & 1);
}

void *device_get_mac_addr(device *dev, const char *name, char *addr, int alen) {
  int ret = device_property_read_u8_array(dev, name, (u8 *)addr, alen);
  if (ret == 0 && alen == 6 && is_valid_ether_addr((const u8 *)addr)) return addr;
  return nullptr;
}

}  // namespace

bool fwnode_property_present(fwnode_handle *fwnode, const char *propname) {
  if (device_node *np = to_of_node(fwnode)) return of_find_property(np, propname, nullptr) != nullptr;
  if (is_pset_node(fwnode)) return pset_prop_get(to_pset_node(fwnode), propname) != nullptr;
  return false;
}

int fwnode_property_read_u8_array(fwnode_handle *f, const char *n, u8 *v, size_t c) { return fwnode_read_array(f, n, DEV_PROP_U8, v, c); }
int fwnode_property_read_u16_array(fwnode_handle *f, const char *n, u16 *v, size_t c) { return fwnode_read_array(f, n, DEV_PROP_U16, v, c); }
int fwnode_property_read_u32_array(fwnode_handle *f, const char *n, u32 *v, size_t c) { return fwnode_read_array(f, n, DEV_PROP_U32, v, c); }
int fwnode_property_read_u64_array(fwnode_handle *f, const char *n, u64 *v, size_t c) { return fwnode_read_array(f, n, DEV_PROP_U64, v, c); }
int fwnode_property_read_string_array(fwnode_handle *f, const char *n, const char **v, size_t c) {
  // A node answers with the number of strings read (or held, without a
  // buffer); a property set with 0 once it has copied them.
  if (device_node *np = to_of_node(f)) return of_property_read_string_helper(np, n, v, c, 0);
  return fwnode_read_array(f, n, DEV_PROP_STRING, v, c);
}

int fwnode_property_read_string(fwnode_handle *fwnode, const char *propname, const char **val) {
  if (device_node *np = to_of_node(fwnode)) return of_property_read_string(np, propname, val);
  // Not a property set: the lookup finds no set and so no data.
  if (!is_pset_node(fwnode)) return -ENODATA;
  const property_entry *prop = pset_prop_get(to_pset_node(fwnode), propname);
  if (!prop) return -ENODATA;
  if (prop->type != DEV_PROP_STRING) return -EPROTO;
  if (prop->nval < 1) return -EOVERFLOW;
  *val = ((const char *const *)prop->value)[0];
  return 0;
}

int fwnode_property_match_string(fwnode_handle *fwnode, const char *propname, const char *string) {
  int nval = fwnode_property_read_string_array(fwnode, propname, nullptr, 0);
  if (nval < 0) return nval;
  if (nval == 0) return -ENODATA;
  if ((size_t)nval > ~0u / sizeof(char *)) return -ENOMEM;
  const char **values = (const char **)kmalloc(nval * sizeof(*values), GFP_KERNEL);
  if (!values) return -ENOMEM;
  int ret = fwnode_property_read_string_array(fwnode, propname, values, nval);
  if (ret >= 0) {
    ret = -ENODATA;
    for (int i = 0; i < nval; i++) {
      if (!strcmp(values[i], string)) {
        ret = i;
        break;
      }
    }
  }
  kfree(values);
  return ret;
}

void fwnode_handle_put(fwnode_handle *) {}

bool device_property_present(device *dev, const char *n) { return fwnode_property_present(dev_fwnode(dev), n); }
int device_property_read_u8_array(device *d, const char *n, u8 *v, size_t c) { return fwnode_property_read_u8_array(dev_fwnode(d), n, v, c); }
int device_property_read_u16_array(device *d, const char *n, u16 *v, size_t c) { return fwnode_property_read_u16_array(dev_fwnode(d), n, v, c); }
int device_property_read_u32_array(device *d, const char *n, u32 *v, size_t c) { return fwnode_property_read_u32_array(dev_fwnode(d), n, v, c); }
int device_property_read_u64_array(device *d, const char *n, u64 *v, size_t c) { return fwnode_property_read_u64_array(dev_fwnode(d), n, v, c); }
int device_property_read_string_array(device *d, const char *n, const char **v, size_t c) {
  return fwnode_property_read_string_array(dev_fwnode(d), n, v, c);
}
int device_property_read_string(device *d, const char *n, const char **v) { return fwnode_property_read_string(dev_fwnode(d), n, v); }
int device_property_match_string(device *d, const char *n, const char *s) { return fwnode_property_match_string(dev_fwnode(d), n, s); }

// Only a device-tree node has children; disabled ones are passed over. A
// handle that is no node starts the walk from the first child.
fwnode_handle *device_get_next_child_node(device *dev, fwnode_handle *child) {
  if (!dev->of_node) return nullptr;
  device_node *next = of_get_next_available_child(dev->of_node, to_of_node(child));
  return of_node_to_fwnode(next);
}

unsigned int device_get_child_node_count(device *dev) {
  unsigned int count = 0;
  for (fwnode_handle *child = device_get_next_child_node(dev, nullptr); child;
       child = device_get_next_child_node(dev, child))
    count++;
  return count;
}

void device_add_property_set(device *dev, property_set *pset) {
  if (!pset) return;
  pset->fwnode.type = FWNODE_PDATA;
  set_secondary_fwnode(dev, &pset->fwnode);
}

bool device_dma_supported(device *dev) { return dev->of_node != nullptr; }

dev_dma_attr device_get_dma_attr(device *dev) {
  if (!dev->of_node) return DEV_DMA_NOT_SUPPORTED;
  return of_dma_is_coherent(dev->of_node) ? DEV_DMA_COHERENT : DEV_DMA_NON_COHERENT;
}

void *device_get_mac_address(device *dev, char *addr, int alen) {
  const char *names[] = {"mac-address", "local-mac-address", "address"};
  for (const char *name : names) {
    char *res = (char *)device_get_mac_addr(dev, name, addr, alen);
    if (res) return res;
  }
  return nullptr;
}

int device_get_phy_mode(device *dev) {
  const char *pm;
  int err = device_property_read_string(dev, "phy-mode", &pm);
  if (err < 0) err = device_property_read_string(dev, "phy-connection-type", &pm);
  if (err < 0) return err;
  for (int i = 0; i < (int)ARRAY_SIZE(phy_modes); i++)
    if (!strcasecmp(pm, phy_modes[i])) return i;
  return -ENODEV;
}
