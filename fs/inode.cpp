// The inode cache: allocation, the global hash keyed by (super block, key),
// every inode on its super block's list, unused clean inodes on the super
// block's LRU, and the reference-drop path that decides between keeping
// and evicting.
#include <veska/dcache.h>
#include <veska/fs.h>
#include <veska/mount.h>

// Tables with every slot empty: what a fresh inode, mapping or super block
// carries until its file system installs its own.
constinit const file_operations empty_fops = {};
constinit const inode_operations empty_iops = {};
constinit const super_operations empty_sops = {};
constinit const address_space_operations empty_aops = {};
