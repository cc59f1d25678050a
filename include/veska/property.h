// Device properties: typed reads of a device's configuration through its
// firmware-node handle, whether a device-tree node or a property set
// attached by the code that registered the device.
#pragma once
#include <veska/device.h>
#include <veska/fwnode.h>

// The value pointer of a property_entry is untyped, so this tag is the only record of how wide its
// elements are.
enum dev_prop_type : int {
  DEV_PROP_U8 = 0,
  DEV_PROP_U16 = 1,
  DEV_PROP_U32 = 2,
  DEV_PROP_U64 = 3,
  DEV_PROP_STRING = 4,
};

struct property_entry {
  const char *name;
  dev_prop_type type;
  // Counts elements, not bytes: with DEV_PROP_U32 an nval of 3 describes 12 bytes, with
  // DEV_PROP_U16 only 6.
  size_t nval;
  const void *value;  // an array of the type; for strings, of text pointers
};

struct property_set {
  // Embedded by value, so a pointer to this handle points into the set itself, which must stay in
  // place as long as such a pointer is in use.
  fwnode_handle fwnode;
  const property_entry *properties;  // ended by an entry without a name
};

// Not supported is zero, so a value of this type used as a condition is true for either kind of
// DMA.
enum dev_dma_attr : int { DEV_DMA_NOT_SUPPORTED = 0, DEV_DMA_NON_COHERENT = 1, DEV_DMA_COHERENT = 2 };

bool fwnode_property_present(fwnode_handle *fwnode, const char *propname);
// In the array reads nval is in elements of val, so 4 needs 4 bytes here but 16 in the u32 form.
int fwnode_property_read_u8_array(fwnode_handle *fwnode, const char *propname, u8 *val, size_t nval);
int fwnode_property_read_u16_array(fwnode_handle *fwnode, const char *propname, u16 *val, size_t nval);
int fwnode_property_read_u32_array(fwnode_handle *fwnode, const char *propname, u32 *val, size_t nval);
int fwnode_property_read_u64_array(fwnode_handle *fwnode, const char *propname, u64 *val, size_t nval);
// val receives text pointers rather than characters, so it needs room for nval pointers.
int fwnode_property_read_string_array(fwnode_handle *fwnode, const char *propname, const char **val, size_t nval);
int fwnode_property_read_string(fwnode_handle *fwnode, const char *propname, const char **val);
int fwnode_property_match_string(fwnode_handle *fwnode, const char *propname, const char *string);
void fwnode_handle_put(fwnode_handle *fwnode);

bool device_property_present(device *dev, const char *propname);
int device_property_read_u8_array(device *dev, const char *propname, u8 *val, size_t nval);
int device_property_read_u16_array(device *dev, const char *propname, u16 *val, size_t nval);
int device_property_read_u32_array(device *dev, const char *propname, u32 *val, size_t nval);
int device_property_read_u64_array(device *dev, const char *propname, u64 *val, size_t nval);
int device_property_read_string_array(device *dev, const char *propname, const char **val, size_t nval);
int device_property_read_string(device *dev, const char *propname, const char **val);
int device_property_match_string(device *dev, const char *propname, const char *string);
fwnode_handle *device_get_next_child_node(device *dev, fwnode_handle *child);
unsigned int device_get_child_node_count(device *dev);
// Neither the call nor the set carries an entry count, so the nameless last entry is the only mark
// of where the list ends.
void device_add_property_set(device *dev, property_set *pset);
bool device_dma_supported(device *dev);
// Tells coherent from non-coherent DMA, which the yes-or-no answer of device_dma_supported cannot.
dev_dma_attr device_get_dma_attr(device *dev);
void *device_get_mac_address(device *dev, char *addr, int alen);
int device_get_phy_mode(device *dev);
