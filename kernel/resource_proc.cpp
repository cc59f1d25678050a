// /proc/ioports and /proc/iomem: the two resource trees, depth first,
// children before later siblings, indented by level.
#include <veska/file.h>
#include <veska/init.h>
#include <veska/ioport.h>
#include <veska/irqflags.h>
#include <veska/proc_fs.h>
#include <veska/seq_file.h>

namespace {

// Lists a resource tree through seq_file, one line per node. Opening stores the root in private_;
// start and next turn the position into a node by walking from that root, and show formats the
// node.
resource *next_resource(resource *p) {
  if (p->child) return p->child;
  while (!p->sibling && p->parent) p = p->parent;
  // The climb ends at a node with a sibling or at one without a parent; a null sibling there ends
  // the listing.
  return p->sibling;
}

// The node at a position, found again at every step: the trees are small
// and may change between two reads.
resource *resource_at(resource *root, loff_t pos) {
  // The root itself is not listed. If its children are A, holding A1, and B, positions 0, 1 and 2
  // give A, A1 and B, and 3 gives null.
  resource *p = root->child;
  for (; p && pos > 0; pos--) p = next_resource(p);
  return p;
}

void *r_start(seq_file *m, loff_t *pos) {
  irq_save_guard g;
  return resource_at((resource *)m->private_, *pos);
}
void *r_next(seq_file *m, void *, loff_t *pos) {
  ++*pos;
  irq_save_guard g;
  return resource_at((resource *)m->private_, *pos);
}
void r_stop(seq_file *, void *) {}

int r_show(seq_file *m, void *v) {
  auto *root = (resource *)m->private_;
  auto *r = (resource *)v;
  // A minimum width: a root ending at 0xffff gets four digits, one ending at 0x10000 gets eight.
  int width = root->end < 0x10000 ? 4 : 8;
  int depth = 0;
  {
    irq_save_guard g;
    // The root's children have depth 0; from depth 5 on, nodes share an indent of ten spaces.
    for (resource *p = r->parent; p && p != root && depth < 5; p = p->parent) depth++;
  }
  seq_printf(m, "%*s%0*llx-%0*llx : %s\n", depth * 2, "", width, (unsigned long long)r->start, width,
             (unsigned long long)r->end, r->name ? r->name : "<BAD>");
  return 0;
}

constinit const seq_operations resource_op = {.start = r_start, .stop = r_stop, .next = r_next, .show = r_show};

int resource_open(inode *, file *f, resource *root) {
  int r = seq_open(f, &resource_op);
  // seq_open sets private_data, so the root can be stored only after it succeeds.
  if (!r) ((seq_file *)f->private_data)->private_ = root;
  return r;
}
int ioports_open(inode *ino, file *f) { return resource_open(ino, f, &ioport_resource); }
int iomem_open(inode *ino, file *f) { return resource_open(ino, f, &iomem_resource); }

constinit const file_operations proc_ioports_operations = {
    .llseek = seq_lseek, .read = seq_read, .open = ioports_open, .release = seq_release};
constinit const file_operations proc_iomem_operations = {
    .llseek = seq_lseek, .read = seq_read, .open = iomem_open, .release = seq_release};

}  // namespace

int __init resource_proc_init() {
  proc_create("ioports", 0, nullptr, &proc_ioports_operations);
  proc_create("iomem", 0, nullptr, &proc_iomem_operations);
  return 0;
}
device_initcall(resource_proc_init);
