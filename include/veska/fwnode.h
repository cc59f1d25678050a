// Firmware-node handles: the one record through which generic code (the
// interrupt domains among it) refers to a node of the machine's firmware
// description without knowing which description it came from. The handle is
// embedded in the node record of its kind; its type says which kind that is.
#pragma once

enum fwnode_type : int {
  FWNODE_INVALID = 0,
  FWNODE_OF = 1,  // embedded in a device-tree node (veska/of.h)
  FWNODE_PDATA = 4,  // embedded in a property set (veska/property.h)
};

struct fwnode_handle {
  fwnode_type type;
  // A second handle chained behind a primary one; an error value marks
  // the handle itself as a secondary.
  fwnode_handle *secondary;
};
