// Device-tree self-tests (with the network, NAND and generic-PHY
// descriptions) over a tree dtc compiled from tests/kernel/of/
// (built into the self-test image) and, for the flattened scans, over small
// blobs built here with libfdt. The fixture tree is expanded once and put
// in place of the boot tree (usually none) for each case; the boot tree, its
// aliases and the blob in use come back afterwards. The "boot_tree" case
// looks at the tree the boot loader passed, when there is one.
#include <veska/err.h>
#include <veska/console.h>
#include <veska/errno.h>
#include <veska/generic_phy.h>
#include <veska/gpio.h>
#include <veska/interrupt.h>
#include <veska/irq.h>
#include <veska/irqdomain.h>
#include <veska/kernfs.h>
#include <veska/memblock.h>
#include <veska/of_address.h>
#include <veska/of_fdt.h>
#include <veska/of_irq.h>
#include <veska/of_net.h>
#include <veska/of_platform.h>
#include <veska/property.h>
#include <veska/selftest.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <mips/addrspace.h>
#include <mips/mips_machine.h>
#include <mips/setup.h>
#include "log_search.h"
#include "sysfs_mount.h"

extern "C" {
#include <libfdt.h>
// The tests take the blob's length from its own header through fdt_totalsize, so the tree can
// change size without any constant here changing with it.
extern const u8 of_selftest_blob[], of_selftest_blob_end[];
}

namespace {

// The expanded fixture tree, kept from the first successful fixture_tree for the later ones. Null
// means it has not been expanded yet. The pointers below hold what the alias and /chosen scan
// found in it, so the scan runs once and later cases just put the results back.
device_node *fixture_root;
// Holds the fixture's alias entries while no fixture_tree lives. The entries are linked into a
// single list at a time: the constructor moves them to of_alias_list and the destructor moves them
// back here.
LIST_HEAD(fixture_aliases);
device_node *fixture_chosen, *fixture_aliases_node, *fixture_stdout;
const char *fixture_stdout_options;

// Allocator handed to the scans. It ignores the second argument, returns zeroed memory, and passes
// a null from kzalloc on to the caller. The alias entries made with it live on in fixture_aliases
// after the case that made them.
void *fixture_alloc(u64 size, u64) { return kzalloc((size_t)size, GFP_KERNEL); }

// The fixture tree in place of the boot tree while it lives.
struct [[nodiscard]] fixture_tree {
  // These initialisers run before the constructor's body, so they catch the boot tree's values
  // while the globals still hold them. The destructor puts back exactly these.
  device_node *root = of_root, *chosen = of_chosen_node, *aliases = of_aliases_node, *stdout_node = of_stdout_node;
  const char *stdout_options = of_stdout_options;
  list_head saved_aliases;
  // Stays false when the blob could not be expanded. The globals then still describe the boot
  // tree, with its aliases parked in saved_aliases until the destructor returns them.
  bool ok = false;

  // Parks the boot aliases, expands the fixture if this is the first use, then installs the stored
  // results. The first use stores its results and falls through to the same installation as later
  // uses, so both end in the same state.
  fixture_tree() {
    INIT_LIST_HEAD(&saved_aliases);
    // The move leaves of_alias_list empty. The scan below adds to that list, so with the boot
    // entries still on it the two trees' aliases would be mixed and later parked together as the
    // fixture's.
    list_splice_init(&of_alias_list, &saved_aliases);
    if (!fixture_root) {
      device_node *np = nullptr;
      (void)of_fdt_unflatten_tree(of_selftest_blob, &np);
      // An early return still counts as a finished construction, so the destructor runs and gives
      // the boot aliases back.
      if (!np) return;
      // The scan takes no tree argument, so the new tree has to be in place as of_root first. The
      // node pointers are cleared so that a node of the boot tree cannot be stored as the
      // fixture's if the scan finds none.
      of_root = np;
      of_chosen_node = of_aliases_node = of_stdout_node = nullptr;
      of_aliases_chosen_scan(fixture_alloc);
      fixture_root = np;
      fixture_chosen = of_chosen_node;
      fixture_aliases_node = of_aliases_node;
      fixture_stdout = of_stdout_node;
      fixture_stdout_options = of_stdout_options;
      // Parks the new entries so that the common installation below can take them from
      // fixture_aliases, as it does on later uses.
      list_splice_init(&of_alias_list, &fixture_aliases);
    }
    of_root = fixture_root;
    of_chosen_node = fixture_chosen;
    of_aliases_node = fixture_aliases_node;
    of_stdout_node = fixture_stdout;
    of_stdout_options = fixture_stdout_options;
    list_splice_init(&fixture_aliases, &of_alias_list);
    ok = true;
  }
  // Undoes the constructor. The fixture's aliases must leave of_alias_list before the saved ones
  // come back; in the other order both sets would end up in fixture_aliases and the boot tree
  // would lose its own.
  ~fixture_tree() {
    list_splice_init(&of_alias_list, &fixture_aliases);
    list_splice_init(&saved_aliases, &of_alias_list);
    of_root = root;
    of_chosen_node = chosen;
    of_aliases_node = aliases;
    of_stdout_node = stdout_node;
    of_stdout_options = stdout_options;
  }
  // A copy would restore the globals a second time, and its list head would still link to the
  // entries of the original, so copying is ruled out.
  fixture_tree(const fixture_tree &) = delete;
  fixture_tree &operator=(const fixture_tree &) = delete;
};

// Another blob as the one in use, for the flattened-tree scans.
struct [[nodiscard]] blob_in_use {
  void *saved = of_fdt_blob;
  u32 crc = of_fdt_blob_crc, ac = of_fdt_root_addr_cells, sc = of_fdt_root_size_cells;
  // The global is a pointer to non-const, hence the cast. Null is a valid argument and gives a
  // scope with no blob in use.
  explicit blob_in_use(const void *blob) { of_fdt_blob = (void *)blob; }
  ~blob_in_use() {
    of_fdt_blob = saved;
    of_fdt_blob_crc = crc;
    of_fdt_root_addr_cells = ac;
    of_fdt_root_size_cells = sc;
  }
  blob_in_use(const blob_in_use &) = delete;
  blob_in_use &operator=(const blob_in_use &) = delete;
};

// Looks in the tree that is in place at the time of the call, so with a fixture_tree alive it
// finds fixture nodes. It takes aliases as well as full paths and gives null when nothing matches.
device_node *node(const char *path) { return of_find_node_by_path(path); }

// An interrupt domain on the fixture's controller, with numbers from the
// free ones; every mapping goes with it.
void st_irq_noop(irq_data *) {}
// Masking and unmasking do nothing, so handling a number mapped through this chip touches no
// hardware.
constinit const irq_chip st_of_chip = {.name = "of-selftest", .irq_mask = st_irq_noop, .irq_unmask = st_irq_noop};
// Called as a mapping is made, so a number gets its chip and flow handler before a test sees it.
// Returning 0 accepts the mapping.
int st_of_map(irq_domain *, unsigned int virq, irq_hw_number_t) {
  irq_set_chip_and_handler(virq, &st_of_chip, handle_level_irq);
  return 0;
}
// The one-cell translation suits the fixture's controller, whose parsed specifiers carry one
// argument, the hardware number.
constinit const irq_domain_ops st_of_ops = {.map = st_of_map, .xlate = irq_domain_xlate_onecell};

// A linear domain of 8 hardware numbers, 0 to 7, which takes in the highest one the cases here
// parse, 7 in "/irqs/extended". The member is null if the domain could not be made, and callers
// check it before mapping anything.
struct [[nodiscard]] fixture_domain {
  irq_domain *d;
  explicit fixture_domain(device_node *intc) : d(irq_domain_add_linear(intc, 8, &st_of_ops, nullptr)) {}
  ~fixture_domain() {
    if (!d) return;
    // The tests map interrupts through several calls and keep no list of them, so the destructor
    // looks through the whole range of numbers for those that belong to this domain. They have to
    // be disposed of before the domain they point to is removed.
    for (unsigned int i = 0; i < NR_IRQS_DESC; i++)
      if (irq_get_irq_data(i)->domain == d) irq_dispose_mapping(i);
    irq_domain_remove(d);
  }
  fixture_domain(const fixture_domain &) = delete;
  fixture_domain &operator=(const fixture_domain &) = delete;
};

// Compares whole "NAME=value" strings, so a variable with another value counts as absent. The
// first envp_idx entries are the ones filled in.
bool env_has(const uevent_env *env, const char *var) {
  for (int i = 0; i < env->envp_idx; i++)
    if (strcmp(env->envp[i], var) == 0) return true;
  return false;
}

}  // namespace

SELFTEST(of, unflatten_paths_names_and_handles) {
  fixture_tree t;
  // Without the fixture of_root may be null or the boot tree, and the lines below dereference what
  // they find, so the case records one failure and stops.
  if (!t.ok) {
    EXPECT_TRUE(t.ok);
    return;
  }
  EXPECT_STREQ(of_root->full_name, "/");
  device_node *cpus = node("/cpus");
  EXPECT_TRUE(cpus != nullptr);
  if (cpus) {
    EXPECT_STREQ(cpus->full_name, "/cpus");
    EXPECT_STREQ(cpus->child->full_name, "/cpus/cpu@0");
    EXPECT_STREQ(cpus->child->type, "cpu");
    // A node's type can be the literal text "<NULL>" and not a null pointer. The same text turns
    // up in the module alias expected for the UART further down.
    EXPECT_STREQ(cpus->type, "<NULL>");
  }
  // Children keep the blob's order.
  EXPECT_STREQ(of_root->child->name, "chosen");
  // A name made up from the unit name, without the unit address.
  device_node *eth = node("/ahb/ethernet@19000000");
  EXPECT_TRUE(eth && !strcmp(eth->name, "ethernet"));
  EXPECT_STREQ(node("/cpus/l2-cache")->name, "l2-cache");
  // The first handle seen wins; the old spelling always does.
  EXPECT_EQ(node("/lookups/handles-a")->phandle, 0x100u);
  EXPECT_EQ(node("/lookups/handles-b")->phandle, 0x302u);
  EXPECT_TRUE(of_find_node_by_phandle(0x302) == node("/lookups/handles-b"));
  // Handle 0 stands for no node, so looking it up must not return some node that merely has no
  // handle.
  EXPECT_TRUE(of_find_node_by_phandle(0) == nullptr);
  EXPECT_EQ(of_root->fwnode.type, FWNODE_OF);
}

SELFTEST(of, lookups_by_path_alias_type_and_compatible) {
  fixture_tree t;
  device_node *uart = node("/ahb/apb/uart@18020000");
  EXPECT_TRUE(uart != nullptr);
  // Path parts must match in full: leaving out the unit address finds nothing, and neither does an
  // empty part between two slashes.
  EXPECT_TRUE(node("/ahb/apb/uart") == nullptr);
  EXPECT_TRUE(node("/ahb//apb") == nullptr);
  const char *opts = nullptr;
  // The text after the colon is handed back through the second argument and takes no part in the
  // lookup. This works the same after an alias and after a full path.
  EXPECT_TRUE(of_find_node_opts_by_path("serial0:115200n8", &opts) == uart);
  EXPECT_STREQ(opts, "115200n8");
  EXPECT_TRUE(of_find_node_opts_by_path("/ahb/apb/uart@18020000:9600", &opts) == uart);
  EXPECT_STREQ(opts, "9600");
  EXPECT_TRUE(node("serial1") == node("/ahb/apb/uart@18500000"));
  EXPECT_TRUE(node("serial0/") == nullptr);
  EXPECT_TRUE(node("nosuchalias") == nullptr);

  device_node *compat = node("/lookups/compat");
  // The comparison ignores case. The next line starts the search from the match itself, which
  // leaves that node out, and so shows that no other node matches; the one after asks for a type
  // the node does not have.
  EXPECT_TRUE(of_find_compatible_node(nullptr, nullptr, "VESKA,SECOND") == compat);
  EXPECT_TRUE(of_find_compatible_node(compat, nullptr, "veska,second") == nullptr);
  EXPECT_TRUE(of_find_compatible_node(nullptr, "gadget", "veska,second") == nullptr);
  EXPECT_TRUE(of_find_node_by_type(nullptr, "GADGET") == node("/lookups/by-type"));
  EXPECT_TRUE(of_find_node_by_name(nullptr, "by-type") == node("/lookups/by-type"));
  EXPECT_TRUE(of_find_node_with_property(nullptr, "unterminated") == node("/props"));
  EXPECT_TRUE(of_get_child_by_name(node("/lookups"), "COMPAT") == compat);
  EXPECT_TRUE(of_find_all_nodes(nullptr) == of_root);
  EXPECT_TRUE(of_get_parent(of_root) == nullptr);

  // Earlier compatible strings outweigh type, type outweighs name.
  EXPECT_EQ(of_device_is_compatible(compat, "veska,first"), 0x3fffffff);
  // The score starts at 0x3fffffff and loses 4 for each place down the node's compatible list: the
  // string at index 2 scores 8 less. Type and name together add 3, less than one place is worth,
  // so they cannot lift a later string above an earlier one. A type that does not match gives 0
  // even though the compatible string does.
  EXPECT_EQ(of_device_is_compatible(compat, "veska,third"), 0x3fffffff - 8);
  EXPECT_EQ(__of_device_is_compatible(compat, "veska,third", "widget", "compat"), 0x3fffffff - 8 + 3);
  EXPECT_EQ(__of_device_is_compatible(compat, "veska,third", "gadget", nullptr), 0);
  EXPECT_EQ(of_machine_is_compatible("veska,selftest"), 0x3fffffff);
  // Empty strings are fields that are not compared, and the blank row ends the table. The first
  // two rows score the same for the node, so the check on m shows that the earlier row wins a tie.
  // The third asks for a compatible string the node lacks.
  static constinit const of_match_entry ties[] = {
      {.name = "", .type = "widget", .compatible = "", .data = "one"},
      {.name = "", .type = "widget", .compatible = "", .data = "two"},
      {.name = "", .type = "", .compatible = "veska,nothing", .data = "three"},
      {},
  };
  const of_match_entry *m = of_match_node(ties, compat);
  EXPECT_TRUE(m == &ties[0]);
  EXPECT_TRUE(of_match_node(ties, node("/lookups/by-type")) == nullptr);
  const of_match_entry *found = nullptr;
  EXPECT_TRUE(of_find_matching_node_and_match(nullptr, ties, &found) == compat && found == &ties[0]);

  struct {
    const char *path;
    bool available;
  } const status_cases[] = {
      {"/lookups/ok-status", true},       {"/lookups/okay-status", true}, {"/lookups/disabled-status", false},
      {"/lookups/empty-status", false},   {"/lookups/compat", true},
  };
  for (const auto &c : status_cases) EXPECT_EQ(of_device_is_available(node(c.path)), c.available);
  EXPECT_FALSE(of_device_is_available(nullptr));
  EXPECT_TRUE(of_get_next_available_child(node("/lookups"), node("/lookups/okay-status")) ==
              node("/lookups/handles-a"));

  // The layout of a node's "reg" is set from above it, so these counts are those that apply to the
  // node and not ones it sets for its children. A CPU has an address but no size, hence 0 for
  // cpu@0.
  EXPECT_EQ(of_n_addr_cells(node("/cells-outer/cells-middle/cells-inner")), 2);
  EXPECT_EQ(of_n_addr_cells(node("/cells-outer")), 1);
  EXPECT_EQ(of_n_size_cells(node("/cpus/cpu@0")), 0);
  char alias[32];
  EXPECT_EQ(of_modalias_node(compat, alias, sizeof alias), 0);
  // The alias is the first compatible string without its vendor part: "veska,first" becomes
  // "first". The next check finds no alias for a node it cannot take one from.
  EXPECT_STREQ(alias, "first");
  EXPECT_EQ(of_modalias_node(node("/lookups/by-type"), alias, sizeof alias), -ENODEV);
  EXPECT_TRUE(of_device_is_big_endian(node("/lookups/endian-big")));
  EXPECT_TRUE(of_device_is_big_endian(node("/lookups/endian-native")));
  EXPECT_FALSE(of_device_is_big_endian(node("/lookups")));

  // Starts at 9 so that the 0 expected afterwards must have been written by the lookup.
  unsigned int thread = 9;
  EXPECT_TRUE(of_get_cpu_node(0, &thread) == node("/cpus/cpu@0") && thread == 0);
  EXPECT_TRUE(of_get_cpu_node(1, nullptr) == nullptr);
  EXPECT_TRUE(of_cache_node_next(node("/cpus/cpu@0")) == node("/cpus/l2-cache"));
}

SELFTEST(of, property_reads) {
  fixture_tree t;
  device_node *p = node("/props");
  // One byte more than is read. The sixth must still be 9 after a read of five, which shows that
  // the read stops at the count asked for.
  u8 b[6] = {9, 9, 9, 9, 9, 9};
  EXPECT_EQ(of_property_read_u8_array(p, "u8s", b, 5), 0);
  EXPECT_TRUE(b[0] == 1 && b[4] == 5 && b[5] == 9);
  u16 h[2];
  EXPECT_EQ(of_property_read_u16_array(p, "u16s", h, 2), 0);
  EXPECT_TRUE(h[0] == 0x1234 && h[1] == 0x5678);
  u64 w;
  EXPECT_EQ(of_property_read_u64(p, "wide", &w), 0);
  EXPECT_EQ(w, 0x123456789abcdef0ull);
  // A 64-bit value is two 32-bit cells with the high one first, so cells 1 and 2 read as
  // 0x100000002.
  EXPECT_EQ(of_property_read_u64(p, "two-cells", &w), 0);
  EXPECT_EQ(w, 0x100000002ull);

  // Errors leave the output untouched.
  struct {
    const char *name;
    size_t count;
    int rc;
  } const u32_cases[] = {
      {"cells", 4, 0},          {"two-cells", 3, -EOVERFLOW}, {"missing", 1, -EINVAL},
      {"empty", 1, -ENODATA},   {"u8s", 2, -EOVERFLOW},
  };
  // A request longer than the property fails as a whole, and nothing is copied. "u8s" holds 5
  // bytes and two u32 values need 8, so it gives -EOVERFLOW. A missing property and an empty one
  // have different errors. The 7s in the buffer show any write made on a failing path.
  for (const auto &c : u32_cases) {
    u32 out[4] = {7, 7, 7, 7};
    EXPECT_EQ(of_property_read_u32_array(p, c.name, out, c.count), c.rc);
    if (c.rc) EXPECT_TRUE(out[0] == 7 && out[1] == 7 && out[2] == 7 && out[3] == 7);
  }
  u32 v = 0;
  EXPECT_EQ(of_property_read_u32_index(p, "cells", 2, &v), 0);
  EXPECT_EQ(v, 0x33u);
  // The property has four cells, so index 4 is the first one past the end.
  EXPECT_EQ(of_property_read_u32_index(p, "cells", 4, &v), -EOVERFLOW);
  EXPECT_EQ(of_property_read_u8_array(p, "u8s", b, 6), -EOVERFLOW);

  EXPECT_EQ(of_property_count_elems_of_size(p, "cells", 4), 4);
  // A length that is not a multiple of the element size gives -EINVAL, the same code as a missing
  // property. An empty property gives -ENODATA and not a count of 0.
  EXPECT_EQ(of_property_count_elems_of_size(p, "odd", 4), -EINVAL);
  EXPECT_EQ(of_property_count_elems_of_size(p, "missing", 4), -EINVAL);
  EXPECT_EQ(of_property_count_elems_of_size(p, "empty", 4), -ENODATA);

  struct {
    const char *name;
    int rc;
  } const string_cases[] = {
      {"str", 0}, {"unterminated", -EILSEQ}, {"empty", -ENODATA}, {"missing", -EINVAL},
  };
  // A string without its terminator inside the property is refused with -EILSEQ, since a caller
  // would read on past the value. The preset text shows that a failure leaves the pointer as it
  // was.
  for (const auto &c : string_cases) {
    const char *out = "untouched";
    EXPECT_EQ(of_property_read_string(p, c.name, &out), c.rc);
    if (c.rc) EXPECT_STREQ(out, "untouched");
  }
  const char *s = nullptr;
  EXPECT_EQ(of_property_read_string(p, "str", &s), 0);
  EXPECT_STREQ(s, "hello");

  // The result is the string's index in the list, so 0 is a match and failures are negative.
  EXPECT_EQ(of_property_match_string(p, "strs", "beta"), 1);
  EXPECT_EQ(of_property_match_string(p, "strs", "delta"), -ENODATA);
  EXPECT_EQ(of_property_match_string(p, "bad-list", "xy"), -EILSEQ);
  EXPECT_EQ(of_property_match_string(p, "missing", "x"), -EINVAL);
  EXPECT_EQ(of_property_count_strings(p, "strs"), 3);
  EXPECT_EQ(of_property_count_strings(p, "bad-list"), -EILSEQ);
  EXPECT_EQ(of_property_read_string_index(p, "strs", 2, &s), 0);
  EXPECT_STREQ(s, "gamma");
  EXPECT_EQ(of_property_read_string_index(p, "strs", 3, &s), -ENODATA);
  const char *two[2] = {};
  // Reads up to two strings starting at index 1 and returns how many it stored: "beta" and
  // "gamma", the last two of three.
  EXPECT_EQ(of_property_read_string_helper(p, "strs", two, 2, 1), 2);
  EXPECT_TRUE(two[0] && !strcmp(two[0], "beta") && two[1] && !strcmp(two[1], "gamma"));

  dt_property *cells = of_find_property(p, "cells", nullptr);
  u32 sum = 0, n = 0;
  // A null position starts the walk and a null result ends it; the value of the current cell
  // arrives in v. The sum and the count together show that no cell is skipped or visited twice.
  for (const be32 *c = of_prop_next_u32(cells, nullptr, &v); c; c = of_prop_next_u32(cells, c, &v)) sum += v, n++;
  EXPECT_TRUE(sum == 0xaa && n == 4);
  dt_property *strs = of_find_property(p, "strs", nullptr);
  n = 0;
  for (const char *c = of_prop_next_string(strs, nullptr); c; c = of_prop_next_string(strs, c)) n++;
  EXPECT_EQ(n, 3u);
  EXPECT_TRUE(of_prop_next_string(nullptr, nullptr) == nullptr);
}

SELFTEST(of, phandle_references_and_aliases) {
  fixture_tree t;
  device_node *r = node("/refs"), *pll = node("/refs/pll"), *ref = node("/refs/ref");
  of_phandle_ref a;
  // Entries have no fixed length: the node each handle names says how many argument cells follow.
  // Here the list is pll, 1, ref, so finding entry 1 means reading pll's "#clock-cells" first and
  // stepping over two cells.
  EXPECT_EQ(of_parse_phandle_with_args(r, "clocks", "#clock-cells", 0, &a), 0);
  EXPECT_TRUE(a.np == pll && a.args_count == 1 && a.args[0] == 1);
  EXPECT_EQ(of_parse_phandle_with_args(r, "clocks", "#clock-cells", 1, &a), 0);
  EXPECT_TRUE(a.np == ref && a.args_count == 0);
  // Running off the end gives -ENOENT, while a negative index is a bad argument and gives -EINVAL.
  EXPECT_EQ(of_parse_phandle_with_args(r, "clocks", "#clock-cells", 2, &a), -ENOENT);
  EXPECT_EQ(of_count_phandle_with_args(r, "clocks", "#clock-cells"), 2);
  EXPECT_EQ(of_parse_phandle_with_args(r, "clocks", "#clock-cells", -1, &a), -EINVAL);
  EXPECT_EQ(of_parse_phandle_with_args(r, "missing", "#clock-cells", 0, &a), -ENOENT);
  EXPECT_EQ(of_count_phandle_with_args(r, "missing", "#clock-cells"), -ENOENT);
  // An empty entry, then a GPIO with two cells.
  EXPECT_EQ(of_parse_phandle_with_args(r, "gpios", "#gpio-cells", 0, &a), -ENOENT);
  EXPECT_EQ(of_parse_phandle_with_args(r, "gpios", "#gpio-cells", 1, &a), 0);
  EXPECT_TRUE(a.np == node("/refs/gpio") && a.args_count == 2 && a.args[0] == 3 && a.args[1] == 0);
  // The empty entry still takes a place, so the count is 2 although entry 0 names no node. Callers
  // can therefore use fixed positions with gaps.
  EXPECT_EQ(of_count_phandle_with_args(r, "gpios", "#gpio-cells"), 2);
  // Malformed lists.
  EXPECT_EQ(of_parse_phandle_with_args(r, "short", "#clock-cells", 1, &a), -EINVAL);
  EXPECT_EQ(of_count_phandle_with_args(r, "short", "#clock-cells"), -EINVAL);
  EXPECT_EQ(of_parse_phandle_with_args(r, "lost", "#clock-cells", 0, &a), -EINVAL);
  EXPECT_EQ(of_parse_phandle_with_args(r, "nocells", "#clock-cells", 1, &a), -EINVAL);
  // Here the caller gives the number of argument cells, 1, and the node's own property is not
  // asked for.
  EXPECT_EQ(of_parse_phandle_with_fixed_args(r, "clocks", 1, 0, &a), 0);
  EXPECT_TRUE(a.np == pll && a.args_count == 1 && a.args[0] == 1);
  // The list is plain handles with no arguments, so the index is simply the cell's position.
  EXPECT_TRUE(of_parse_phandle(r, "bare", 1) == ref);
  EXPECT_TRUE(of_parse_phandle(r, "bare", 2) == nullptr);
  EXPECT_TRUE(of_parse_phandle(r, "bare", -1) == nullptr);

  device_node *uart0 = node("/ahb/apb/uart@18020000"), *uart1 = node("/ahb/apb/uart@18500000");
  // An alias name splits into a stem and the number at its end: one such as i2c10 has the stem
  // "i2c" and the number 10, although the stem has a digit of its own. A node has a number just
  // for the stems that name it, so uart0 is 0 for "serial" and has none for "i2c".
  EXPECT_EQ(of_alias_get_id(uart0, "serial"), 0);
  EXPECT_EQ(of_alias_get_id(uart1, "serial"), 1);
  EXPECT_EQ(of_alias_get_id(node("/lookups/compat"), "serial"), 7);
  EXPECT_EQ(of_alias_get_id(node("/lookups/by-type"), "i2c"), 10);
  EXPECT_EQ(of_alias_get_id(node("/ahb/ethernet@19000000"), "ethernet"), -ENODEV);
  EXPECT_EQ(of_alias_get_id(uart0, "i2c"), -ENODEV);
  // The highest number in use and not the number of aliases: the ids seen above are 0, 1 and 7.
  EXPECT_EQ(of_alias_get_highest_id("serial"), 7);
  EXPECT_EQ(of_alias_get_highest_id("spi"), -ENODEV);
  EXPECT_TRUE(of_stdout_node == uart0);
  EXPECT_STREQ(of_stdout_options, "115200n8");
  EXPECT_TRUE(of_chosen_node == node("/chosen") && of_aliases_node == node("/aliases"));
  char name[] = "ttyS";
  // uart1 is not the node the tree gives for standard output, uart0 is, so its port must not be
  // taken as the preferred console.
  EXPECT_FALSE(of_console_check(uart1, name, 1));
}

SELFTEST(of, graph_endpoints) {
  fixture_tree t;
  device_node *a = node("/graph/dev-a"), *b = node("/graph/dev-b");
  device_node *a0 = node("/graph/dev-a/ports/port@0/endpoint@0");
  // The walk starts from null and goes through the endpoints of one port before it moves on to the
  // next: two under port@0, then the one under port@1, then null. dev-b has its port directly
  // below it, without a "ports" node, and must work as well.
  device_node *e = of_graph_get_next_endpoint(a, nullptr);
  EXPECT_TRUE(e == a0);
  e = of_graph_get_next_endpoint(a, e);
  EXPECT_TRUE(e == node("/graph/dev-a/ports/port@0/endpoint@1"));
  e = of_graph_get_next_endpoint(a, e);
  EXPECT_TRUE(e == node("/graph/dev-a/ports/port@1/endpoint"));
  EXPECT_TRUE(of_graph_get_next_endpoint(a, e) == nullptr);
  EXPECT_TRUE(of_graph_get_next_endpoint(b, nullptr) == node("/graph/dev-b/port/endpoint"));
  EXPECT_TRUE(of_graph_get_next_endpoint(node("/lookups"), nullptr) == nullptr);
  EXPECT_TRUE(of_graph_get_port_by_id(a, 1) == node("/graph/dev-a/ports/port@1"));
  EXPECT_TRUE(of_graph_get_port_by_id(a, 2) == nullptr);
  of_graph_endpoint ep;
  EXPECT_EQ(of_graph_parse_endpoint(node("/graph/dev-a/ports/port@0/endpoint@1"), &ep), 0);
  EXPECT_TRUE(ep.port == 0 && ep.id == 1);
  EXPECT_TRUE(of_graph_get_endpoint_by_regs(a, 0, 1) == node("/graph/dev-a/ports/port@0/endpoint@1"));
  // An endpoint number of -1 accepts whichever endpoint the port has.
  EXPECT_TRUE(of_graph_get_endpoint_by_regs(a, 1, -1) == node("/graph/dev-a/ports/port@1/endpoint"));
  EXPECT_TRUE(of_graph_get_endpoint_by_regs(a, 3, -1) == nullptr);
  EXPECT_TRUE(of_graph_get_remote_port_parent(a0) == b);
  // The way back goes up from the remote endpoint to its port and then past the "ports" container,
  // so the result is the device itself and not the container.
  EXPECT_TRUE(of_graph_get_remote_port_parent(node("/graph/dev-b/port/endpoint")) == a);
  EXPECT_TRUE(of_graph_get_remote_port(a0) == node("/graph/dev-b/port"));
  EXPECT_TRUE(of_graph_get_remote_port_parent(node("/graph/dev-a/ports/port@1/endpoint")) == nullptr);
}

SELFTEST(of, address_translation) {
  fixture_tree t;
  struct {
    const char *path;
    u64 addr;
  } const cases[] = {
      {"/ahb/apb/uart@18020000", 0x18020000},
      {"/ahb/mapped-bus/dev@20", 0x10000020},
      {"/ahb/mapped-bus/beyond@1000000", OF_BAD_ADDR},
      {"/ahb/unmapped-bus/dev@30", OF_BAD_ADDR},
      {"/ahb/isa/mem@0,100", 0x1f000100},
  };
  // Each bus between the node and the root converts the address through its own windows. On
  // mapped-bus, 0x20 lies in a window that starts at 0x10000000 and so becomes 0x10000020, while
  // 0x1000000 lies beyond the window. A bus that gives no translation ends in OF_BAD_ADDR too, and
  // not in the untranslated number.
  for (const auto &c : cases) {
    device_node *np = node(c.path);
    const be32 *reg = np ? (const be32 *)of_get_property(np, "reg", nullptr) : nullptr;
    EXPECT_TRUE(reg != nullptr);
    if (reg) EXPECT_EQ(of_translate_address(np, reg), c.addr);
  }
  resource res;
  device_node *eth = node("/ahb/ethernet@19000000");
  EXPECT_EQ(of_address_to_resource(eth, 1, &res), 0);
  // The end is inclusive: 0x100 bytes from 0x19000200 end at 0x190002ff. This window has a name of
  // its own in the tree; the UART's has none and is named after the node's full path.
  EXPECT_TRUE(res.start == 0x19000200 && res.end == 0x190002ff && res.flags == IORESOURCE_MEM);
  EXPECT_STREQ(res.name, "mdio");
  EXPECT_EQ(of_address_to_resource(eth, 2, &res), -EINVAL);
  EXPECT_EQ(of_address_to_resource(node("/ahb/unmapped-bus/dev@30"), 0, &res), -EINVAL);
  EXPECT_EQ(of_address_to_resource(node("/ahb/apb/uart@18020000"), 0, &res), 0);
  EXPECT_STREQ(res.name, "/ahb/apb/uart@18020000");
  // An ISA I/O address is a port number.
  EXPECT_EQ(of_address_to_resource(node("/ahb/isa/port@1,60"), 0, &res), 0);
  EXPECT_TRUE(res.start == 0x60 && res.end == 0x67 && res.flags == IORESOURCE_IO);
  EXPECT_EQ(of_address_to_resource(node("/ahb/isa/highport@1,10000"), 0, &res), -EINVAL);
  // On MIPS KSEG1 is a fixed, uncached window onto low physical memory, so the address is computed
  // and no page mapping is made: 0x18020000 becomes 0xb8020000.
  EXPECT_TRUE(of_iomap(node("/ahb/apb/uart@18020000"), 0) == (void *)KSEG1ADDR(0x18020000));
  EXPECT_TRUE(of_iomap(node("/ahb/unmapped-bus/dev@30"), 0) == nullptr);

  u64 dma, cpu, size;
  EXPECT_EQ(of_dma_get_range(node("/ahb/mapped-bus/dev@20"), &dma, &cpu, &size), 0);
  EXPECT_TRUE(dma == 0 && cpu == 0 && size == 0xffffffffull);
  EXPECT_EQ(of_dma_get_range(node("/ahb/apb/uart@18020000"), &dma, &cpu, &size), -ENODEV);
  EXPECT_FALSE(of_dma_is_coherent(node("/ahb/apb/uart@18020000")));
}

SELFTEST(of, interrupt_parsing_and_mapping) {
  fixture_tree t;
  device_node *intc = node("/ahb/interrupt-controller@18060010");
  device_node *three = node("/irqs/three");
  of_phandle_ref r;
  EXPECT_EQ(of_irq_count_entries(three), 3);
  // Indexes count from 0, so 3 is the first one past the three entries.
  EXPECT_EQ(of_irq_parse_one(three, 3, &r), -EINVAL);
  EXPECT_EQ(of_irq_parse_one(three, 1, &r), 0);
  EXPECT_TRUE(r.np == intc && r.args_count == 1 && r.args[0] == 2);
  // "interrupts-extended" comes first.
  EXPECT_EQ(of_irq_parse_one(node("/irqs/extended"), 0, &r), 0);
  EXPECT_TRUE(r.np == intc && r.args[0] == 7);
  EXPECT_EQ(of_irq_count_entries(node("/irqs/extended")), 2);
  EXPECT_EQ(of_irq_parse_one(node("/irqs/orphan-irq"), 0, &r), -EINVAL);
  EXPECT_TRUE(of_irq_find_parent(node("/ahb/apb/uart@18020000")) == intc);

  // Through the nexus: device 2, pins 1 and 2; device 1 routes to a
  // disabled controller, device 3 nowhere.
  struct {
    const char *path;
    int rc;
    u32 hwirq;
  } const routes[] = {
      {"/irqs/bridge/slot2", 0, 5},
      {"/irqs/bridge/slot2-pin2", 0, 6},
      {"/irqs/bridge/slot1", -EINVAL, 0},
      {"/irqs/bridge/slot3", -EINVAL, 0},
  };
  // The nexus looks at both the device number and the pin, so two pins of device 2 reach hardware
  // numbers 5 and 6. After an error the reference has no defined content, so it is looked at for
  // the successful rows alone.
  for (const auto &c : routes) {
    EXPECT_EQ(of_irq_parse_one(node(c.path), 0, &r), c.rc);
    if (!c.rc) EXPECT_TRUE(r.np == intc && r.args_count == 1 && r.args[0] == c.hwirq);
  }

  // The controller has no domain yet. of_irq_get can say so with -EPROBE_DEFER, which lets a
  // driver try again later; irq_of_parse_and_map returns an unsigned number and has just 0 to
  // report that there is no interrupt.
  EXPECT_EQ(of_irq_get(three, 0), -EPROBE_DEFER);
  EXPECT_EQ(irq_of_parse_and_map(three, 0), 0u);
  // Declared after the fixture tree and so destroyed before it: the domain and its mappings go
  // while the fixture is still in place.
  fixture_domain d(intc);
  EXPECT_TRUE(d.d != nullptr);
  if (!d.d) return;
  int n = of_irq_get(three, 0);
  EXPECT_TRUE(n > 0);
  EXPECT_EQ((unsigned int)n, irq_find_mapping(d.d, 1));
  device_node *eth = node("/ahb/ethernet@19000000");
  // The name is turned into an index among the node's interrupts, and that entry is then mapped as
  // usual; "err" leads to hardware number 6.
  EXPECT_EQ(of_irq_get_byname(eth, "err"), (int)irq_find_mapping(d.d, 6));
  EXPECT_EQ(of_irq_get_byname(eth, "nope"), -ENODATA);
  resource res;
  n = of_irq_to_resource(eth, 1, &res);
  // An interrupt resource carries the mapped number itself, not the controller's hardware number,
  // and covers one number, so start and end are equal.
  EXPECT_TRUE(n > 0 && res.start == (resource_size_t)n && res.end == res.start);
  EXPECT_EQ(res.flags & IORESOURCE_IRQ, (unsigned long)IORESOURCE_IRQ);
  EXPECT_STREQ(res.name, "tx");
  resource table[3];
  // The table has room for three, but the result is the number filled in, two. An entry without a
  // name of its own gets the node's full name.
  EXPECT_EQ(of_irq_to_resource_table(node("/irqs/extended"), table, 3), 2);
  EXPECT_STREQ(table[0].name, "/irqs/extended");
}

namespace {

// The nodes whose start function ran, in the order of the calls. Starts beyond the fourth are
// dropped, so the count never passes the array's end.
device_node *started[4];
int started_count;

int order_start(device_node *np, device_node *) {
  if (started_count < 4) started[started_count++] = np;
  return 0;
}
// A controller whose start fails. It records nothing, so it cannot add to started_count.
int order_fail(device_node *, device_node *) { return -ENODEV; }

}  // namespace

SELFTEST(of, controllers_start_parents_first) {
  fixture_tree t;
  static constinit const of_match_entry table[] = {
      {.name = "", .type = "", .compatible = "veska,order-intc", .data = (const void *)order_start},
      {.name = "", .type = "", .compatible = "veska,order-intc-fail", .data = (const void *)order_fail},
      {.name = "", .type = "", .compatible = "veska,selftest-intc", .data = nullptr},
      {},
  };
  started_count = 0;
  // The start functions travel in the table's data pointers. The count is reset first because
  // these variables outlive a run, and the order in the array then shows that root-ic was started
  // before child-b.
  of_irq_init_controllers(table);
  EXPECT_EQ(started_count, 2);
  EXPECT_TRUE(started[0] == node("/intc-order/root-ic"));
  EXPECT_TRUE(started[1] == node("/intc-order/child-b"));
}

namespace {

// What the last probe saw. The test clears both before it registers the driver, so a value found
// afterwards comes from that registration.
const void *probed_data;
device *probed_dev;

int st_of_probe(platform_device *pdev) {
  probed_dev = &pdev->dev;
  probed_data = of_device_get_match_data(&pdev->dev);
  return 0;
}

// The strings name the place in uart1's compatible list and not in this table: its list is "x y",
// then "z". The row for "x y" comes second here and must still win, which a search that stopped at
// the first matching row would get wrong.
constinit const of_match_entry st_of_driver_table[] = {
    {.name = "", .type = "", .compatible = "z", .data = (const void *)"second"},
    {.name = "", .type = "", .compatible = "x y", .data = (const void *)"first"},
    {},
};

platform_driver st_of_driver = {
    .probe = st_of_probe,
    .remove = nullptr,
    .shutdown = nullptr,
    .suspend = nullptr,
    .resume = nullptr,
    .driver = {.name = "of-selftest-driver", .of_match_table = st_of_driver_table},
    .id_table = nullptr,
    .prevent_deferred_probe = false,
};

// Finding the device takes a reference, which is dropped before returning. The name belongs to the
// device, so the result can be used just as long as the device stays registered.
const char *pdev_name(const char *path) {
  platform_device *pdev = of_find_device_by_node(node(path));
  if (!pdev) return nullptr;
  const char *name = dev_name(&pdev->dev);
  of_dev_put(pdev);
  return name;
}

}  // namespace

SELFTEST(of, platform_population_and_matching) {
  // The SoC set-up made the boot tree's devices already, under the names
  // the fixture's would take.
  if (of_root && of_node_check_flag(of_find_node_by_path("/ahb"), OF_POPULATED_BUS))
    SELFTEST_SKIP("the boot tree's devices are registered under the fixture's names");
  fixture_tree t;
  device_node *ahb = node("/ahb");
  fixture_domain d(node("/ahb/interrupt-controller@18060010"));
  // An id of -1 means the name carries no number: the device is called plain "of-selftest".
  platform_device *parent = platform_device_alloc("of-selftest", -1);
  EXPECT_TRUE(parent != nullptr);
  if (!parent) return;
  parent->dev.of_node = ahb;
  // A device that was allocated but not added is released with a put. Once the add has succeeded,
  // platform_device_unregister is the call that undoes it.
  if (platform_device_add(parent)) {
    EXPECT_TRUE(false);
    platform_device_put(parent);
    return;
  }
  EXPECT_EQ(of_platform_default_populate(ahb, nullptr, &parent->dev), 0);

  struct {
    const char *path;
    const char *name;
  } const names[] = {
      {"/ahb/apb/uart@18020000", "18020000.uart"},
      {"/ahb/apb", "ahb:apb"},
      {"/ahb/ethernet@19000000", "19000000.ethernet"},
      {"/ahb/leds", "ahb:leds"},
      {"/ahb/leds/led0", nullptr},
      {"/ahb/apb/disabled@18600000", nullptr},
      {"/ahb/apb/disabled@18600000/child", nullptr},
      {"/ahb/apb/no-compatible@18700000", nullptr},
      {"/ahb/mapped-bus/dev@20", "10000020.dev"},
      {"/ahb/mapped-bus/beyond@1000000", "ahb:mapped-bus:beyond@1000000"},
  };
  // A node whose address can be translated is named by the CPU address: bus address 0x20 gives
  // "10000020.dev". Otherwise the name is built from the path, as for "ahb:apb" and for the node
  // beyond its bus's window. Null rows must have no device; the child of a disabled node is one of
  // them.
  for (const auto &c : names) {
    const char *got = pdev_name(c.path);
    if (c.name) EXPECT_STREQ(got ? got : "(none)", c.name);
    else EXPECT_TRUE(got == nullptr);
  }

  // Each lookup that succeeds holds a reference until the matching of_dev_put further down.
  platform_device *uart = of_find_device_by_node(node("/ahb/apb/uart@18020000"));
  platform_device *apb = of_find_device_by_node(node("/ahb/apb"));
  platform_device *eth = of_find_device_by_node(node("/ahb/ethernet@19000000"));
  platform_device *mapped = of_find_device_by_node(node("/ahb/mapped-bus/dev@20"));
  EXPECT_TRUE(uart && apb && eth && mapped);
  if (uart && apb && eth && mapped) {
    EXPECT_TRUE(uart->dev.parent == &apb->dev);
    EXPECT_TRUE(apb->dev.parent == &parent->dev);
    EXPECT_EQ(uart->id, -1);
    // Two memory windows first, then three interrupts.
    EXPECT_EQ(eth->num_resources, 5u);
    EXPECT_EQ(eth->resource_[0].start, (resource_size_t)0x19000000);
    EXPECT_EQ(eth->resource_[1].flags, (unsigned long)IORESOURCE_MEM);
    EXPECT_EQ(eth->resource_[4].flags & IORESOURCE_IRQ, (unsigned long)IORESOURCE_IRQ);
    // The index counts within one kind of resource: interrupt 2 is entry 4 of the table, after two
    // memory windows and two interrupts.
    EXPECT_EQ(platform_get_irq(eth, 2), (int)irq_find_mapping(d.d, 6));
    EXPECT_EQ(platform_get_irq_byname(eth, "rx"), (int)irq_find_mapping(d.d, 4));
    EXPECT_EQ(mapped->dev.coherent_dma_mask, 0xffffffffull);
    EXPECT_EQ(*mapped->dev.dma_mask, 0xffffffffull);
    // The bus maps DMA address 0 to CPU address 0, as the address case shows, so there is no
    // offset between the two.
    EXPECT_EQ(mapped->dev.dma_pfn_offset, 0ul);
  }
  // A second population makes nothing twice.
  EXPECT_EQ(of_platform_default_populate(ahb, nullptr, &parent->dev), 0);
  // The node already has its device, and the call answers null instead of making a second one.
  EXPECT_TRUE(of_platform_device_create(node("/ahb/apb/uart@18020000"), nullptr, nullptr) == nullptr);

  // Drivers match by compatible, the best-scoring row winning.
  platform_device *uart1 = of_find_device_by_node(node("/ahb/apb/uart@18500000"));
  EXPECT_TRUE(uart1 != nullptr);
  probed_dev = nullptr;
  probed_data = nullptr;
  // Matching devices are probed during registration, so the results can be checked as soon as it
  // returns.
  EXPECT_EQ(__platform_driver_register(&st_of_driver, nullptr), 0);
  if (uart1) {
    EXPECT_TRUE(probed_dev == &uart1->dev);
    EXPECT_STREQ((const char *)probed_data, "first");
    EXPECT_TRUE(of_match_device(st_of_driver_table, &uart1->dev) == &st_of_driver_table[1]);
    char alias[64];
    // The alias is made of the node's name after N, its type after T and each compatible string
    // after C, with the space in "x y" turned into an underscore. The length returned, 21, leaves
    // out the terminator.
    EXPECT_EQ(of_device_modalias_string(&uart1->dev, alias, sizeof alias), (ssize_t)strlen("of:NuartT<NULL>Cx_yCz"));
    EXPECT_STREQ(alias, "of:NuartT<NULL>Cx_yCz");
    // A short buffer is filled to its end, the full length reported.
    char small[12];
    // The call is told of 8 of the 12 bytes. The mark at index 8 must survive, which shows that
    // nothing is written past the size given, while the result is still the full 21.
    memset(small, '#', sizeof small);
    EXPECT_EQ(of_device_modalias_string(&uart1->dev, small, 8), (ssize_t)strlen("of:NuartT<NULL>Cx_yCz"));
    EXPECT_TRUE(small[8] == '#');
    // Zeroed memory makes envp_idx start at 0, so variables are added from the first slot.
    uevent_env *env = (uevent_env *)kzalloc(sizeof(*env), GFP_KERNEL);
    if (env) {
      of_device_uevent_vars(&uart1->dev, env);
      EXPECT_TRUE(env_has(env, "OF_NAME=uart"));
      EXPECT_TRUE(env_has(env, "OF_FULLNAME=/ahb/apb/uart@18500000"));
      EXPECT_TRUE(env_has(env, "OF_COMPATIBLE_0=x y"));
      EXPECT_TRUE(env_has(env, "OF_COMPATIBLE_1=z"));
      EXPECT_TRUE(env_has(env, "OF_COMPATIBLE_N=2"));
      EXPECT_TRUE(env_has(env, "OF_ALIAS_0=serial1"));
      // "<NULL>" stands for a missing type, so no variable is made from it, although the module
      // alias does contain the text.
      EXPECT_FALSE(env_has(env, "OF_TYPE=<NULL>"));
      EXPECT_EQ(of_device_uevent_modalias_var(&uart1->dev, env), 0);
      EXPECT_TRUE(env_has(env, "MODALIAS=of:NuartT<NULL>Cx_yCz"));
      kfree(env);
    }
    of_dev_put(uart1);
  }
  platform_driver_unregister(&st_of_driver);
  if (uart) of_dev_put(uart);
  if (apb) of_dev_put(apb);
  if (eth) of_dev_put(eth);
  if (mapped) of_dev_put(mapped);

  // Removes the devices made below the parent and clears the nodes' populated marks. Without the
  // marks cleared, the bus probe that follows would pass the nodes over as already done.
  of_platform_depopulate(&parent->dev);
  EXPECT_TRUE(pdev_name("/ahb/apb/uart@18020000") == nullptr);
  EXPECT_FALSE(of_node_check_flag(node("/ahb/apb"), OF_POPULATED));
  EXPECT_FALSE(of_node_check_flag(ahb, OF_POPULATED_BUS));

  // Probing a bus makes devices for children without "compatible" too.
  EXPECT_EQ(of_platform_bus_probe(node("/ahb/apb"), of_default_bus_table, &parent->dev), 0);
  EXPECT_STREQ(pdev_name("/ahb/apb/no-compatible@18700000"), "18700000.no-compatible");
  apb = of_find_device_by_node(node("/ahb/apb"));
  EXPECT_TRUE(apb != nullptr);
  // Removing the bus device takes its children with it, as the two checks below show. The
  // reference from the lookup is separate and is dropped afterwards, so apb stays valid during the
  // removal.
  if (apb) {
    (void)of_platform_device_remove(&apb->dev, nullptr);
    of_dev_put(apb);
  }
  EXPECT_TRUE(pdev_name("/ahb/apb/no-compatible@18700000") == nullptr);
  EXPECT_TRUE(pdev_name("/ahb/apb/uart@18020000") == nullptr);
  // The parent's of_node is a fixture node, so the device has to go before the end of the case
  // puts the boot tree back.
  platform_device_unregister(parent);
}

SELFTEST(of, flattened_tree_checks_and_scans) {
  const void *blob = of_selftest_blob;
  EXPECT_EQ(fdt_check_header(blob), 0);
  // Header checks: a bad magic, a truncated blob, a wrong block size.
  u32 size = fdt_totalsize(blob);
  // The extra 8192 bytes are for the second half of the case, which builds a new tree with a
  // 5000-byte property in the same buffer.
  u8 *copy = (u8 *)kmalloc(size + 8192, GFP_KERNEL);
  if (!copy) {
    SELFTEST_SKIP("no memory for a copy of the tree");
  }
  {
    // Starts with no blob in use, so the null check after the failed verifications shows that a
    // refused blob is not taken into use.
    blob_in_use b(nullptr);
    memcpy(copy, blob, size);
    copy[0] ^= 0xff;
    EXPECT_FALSE(of_fdt_verify_blob(copy));
    // The copy is made afresh before each change, so just one header field is wrong at a time and
    // a refusal can be traced to it.
    memcpy(copy, blob, size);
    fdt_set_totalsize(copy, 64);
    EXPECT_FALSE(of_fdt_verify_blob(copy));
    memcpy(copy, blob, size);
    // A structure block twice the size of the whole blob cannot lie inside it.
    fdt_set_size_dt_struct(copy, size * 2);
    EXPECT_FALSE(of_fdt_verify_blob(copy));
    EXPECT_FALSE(of_fdt_verify_blob(nullptr));
    EXPECT_TRUE(of_fdt_blob == nullptr);
    EXPECT_EQ(of_fdt_stdout_earlycon(nullptr), -ENOENT);
    device_node *none = nullptr;
    // The copy still has the impossible structure size here, so expanding it must leave the root
    // pointer null.
    of_fdt_unflatten_blob(copy, &none, fixture_alloc);
    EXPECT_TRUE(none == nullptr);
  }
  {
    blob_in_use b(blob);
    EXPECT_TRUE(of_fdt_verify_blob((void *)blob));
    EXPECT_STREQ(of_fdt_machine_name(), "Veska self-test tree");
    EXPECT_EQ(of_fdt_is_compatible_boot(0, "VESKA,SELFTEST"), 1);
    static const char *const list[] = {"nope", "veska,selftest", nullptr};
    EXPECT_EQ(of_fdt_match_boot(0, list), 1);
    // The machine records: the one whose list matches the root best.
    static const char *const other[] = {"veska,other", nullptr};
    static const char *const ours[] = {"veska,selftest", nullptr};
    // Static because the function below captures nothing, which lets it convert to a plain
    // function pointer. The reset on the next line makes the case repeatable.
    static int record_index;
    record_index = 0;
    // Gives one machine record per call and null after the last. The list goes out through the
    // argument and the record through the result; here both are the same pointer, so comparing the
    // result with ours shows which list was chosen.
    auto next = [](const char *const **compat) -> const void * {
      static const char *const *const lists[] = {other, ours};
      if (record_index >= 2) return nullptr;
      *compat = lists[record_index];
      return lists[record_index++];
    };
    EXPECT_TRUE(of_fdt_match_machine(nullptr, next) == ours);
    EXPECT_EQ(of_fdt_blob_size(), size);
    int uart = fdt_path_offset(blob, "/ahb/apb/uart@18020000");
    EXPECT_EQ(of_fdt_translate_address(blob, uart), 0x18020000ull);
    EXPECT_EQ(of_fdt_translate_address(blob, fdt_path_offset(blob, "/ahb/mapped-bus/dev@20")), 0x10000020ull);
    EXPECT_EQ(of_fdt_translate_address(blob, fdt_path_offset(blob, "/ahb/unmapped-bus/dev@30")), OF_BAD_ADDR);
    // This node gives no address that could be translated, and that is OF_BAD_ADDR too, not
    // address 0.
    EXPECT_EQ(of_fdt_translate_address(blob, fdt_path_offset(blob, "/ahb/apb")), OF_BAD_ADDR);
    // Without a boot-loader command line /chosen gives the built-in one.
    char *cmdline = (char *)kzalloc(COMMAND_LINE_SIZE, GFP_KERNEL);
    if (cmdline) {
      // The walk ends with the callback's non-zero result, so 1 means that /chosen was found and
      // handled.
      EXPECT_EQ(of_fdt_for_each_node(of_fdt_scan_chosen, cmdline), 1);
      EXPECT_STREQ(cmdline, "rootfstype=squashfs,jffs2 noinitrd");
      kfree(cmdline);
    }
  }

  // A blob of our own: 5000 bytes of "bootargs", a RAM disk, memory.
  EXPECT_EQ(fdt_create_empty_tree(copy, (int)size + 8192), 0);
  // libfdt identifies nodes by their offset in the blob, and negative values are errors, hence the
  // check before the offset is used.
  int chosen = fdt_add_subnode(copy, 0, "chosen");
  char *args = (char *)kmalloc(5000, GFP_KERNEL);
  if (args && chosen >= 0) {
    memset(args, 'a', 4999);
    args[4999] = '\0';
    EXPECT_EQ(fdt_setprop(copy, chosen, "bootargs", args, 5000), 0);
    EXPECT_EQ(fdt_setprop_u32(copy, chosen, "veska,initrd-start", 0x400000), 0);
    EXPECT_EQ(fdt_setprop_u32(copy, chosen, "veska,initrd-end", 0x410000), 0);
    // Adding a node moves data that follows in the blob and can make earlier offsets stale, so the
    // properties of /chosen are all set before this line and chosen is not used after it.
    int mem = fdt_add_subnode(copy, 0, "memory@0");
    EXPECT_EQ(fdt_setprop_string(copy, mem, "device_type", "memory"), 0);
    // Pairs of one address and one size cell: 0x10000 bytes at 0, then an empty range at 0x20000.
    // The values go in as the CPU stores them, which matches the blob's big-endian cells on a
    // big-endian CPU.
    const u32 reg[] = {0x0, 0x10000, 0x20000, 0x0};
    EXPECT_EQ(fdt_setprop(copy, mem, "reg", reg, sizeof reg), 0);
    char *cmdline = (char *)kzalloc(COMMAND_LINE_SIZE, GFP_KERNEL);
    // The scans write their results straight into the kernel's boot-time variables. They are saved
    // here and restored below whether or not the scans ran.
    boot_mem_map saved_map = boot_memory_map;
    unsigned long saved_start = initrd_start_addr, saved_end = initrd_end_addr;
    bool saved_below = initrd_below_start_allowed;
    if (cmdline) {
      blob_in_use b(copy);
      // Starts with an empty map so that the range found lands in entry 0 and the count is the
      // scan's alone.
      boot_memory_map.nr_map = 0;
      (void)of_fdt_for_each_node(of_fdt_scan_chosen, cmdline);
      // The 4999 characters do not fit, so the line is cut to 4095 and a terminator, which makes
      // 4096 bytes.
      EXPECT_EQ(strlen(cmdline), 4095ul);
      // The tree gives physical addresses and the variables hold kernel virtual ones: 0x400000
      // appears in KSEG0 as 0x80400000.
      EXPECT_EQ(initrd_start_addr, 0x80400000ul);
      EXPECT_EQ(initrd_end_addr, 0x80410000ul);
      (void)of_fdt_for_each_node(of_fdt_scan_root_cells, nullptr);
      EXPECT_EQ(of_fdt_root_addr_cells, 1u);
      (void)of_fdt_for_each_node(of_fdt_scan_memory, nullptr);
      // The range of size 0 is left out.
      EXPECT_EQ(boot_memory_map.nr_map, 1);
      EXPECT_TRUE(boot_memory_map.map[0].addr == 0 && boot_memory_map.map[0].size == 0x10000);
      kfree(cmdline);
    }
    boot_memory_map = saved_map;
    initrd_start_addr = saved_start;
    initrd_end_addr = saved_end;
    initrd_below_start_allowed = saved_below;
  }
  kfree(args);
  kfree(copy);
}

SELFTEST(of, reserved_memory_scan) {
  // The scan is not part of start-up: run it over the fixture and give
  // the boot memory regions back as they were.
  memblock_region_array *arrays[] = {&memblock.memory, &memblock.reserved};
  memblock_region_array saved[2];
  memblock_region_rec *copies[2] = {};
  for (int i = 0; i < 2; i++) {
    // Copies the record, including its pointer to the regions but not the regions themselves, so
    // those are copied separately on the next lines, to the array's full capacity.
    saved[i] = *arrays[i];
    copies[i] = (memblock_region_rec *)kmalloc(sizeof(memblock_region_rec) * arrays[i]->capacity, GFP_KERNEL);
    if (copies[i]) memcpy(copies[i], arrays[i]->regions, sizeof(memblock_region_rec) * arrays[i]->capacity);
  }
  if (!copies[0] || !copies[1]) {
    kfree(copies[0]);
    kfree(copies[1]);
    SELFTEST_SKIP("no memory for a copy of the memory regions");
  }
  // True when a single region covers the whole range. Neighbouring regions may have been merged,
  // so looking for an entry with exactly this base and size could miss one that is there.
  auto holds = [](const memblock_region_array &a, phys_addr_t base, phys_addr_t size) {
    for (u32 i = 0; i < a.count; i++)
      if (a.regions[i].base <= base && base + size <= a.regions[i].base + a.regions[i].size) return true;
    return false;
  };
  {
    blob_in_use b(of_selftest_blob);
    (void)of_fdt_for_each_node(of_fdt_scan_root_cells, nullptr);
    of_fdt_scan_reserved_memory();
    EXPECT_TRUE(holds(memblock.reserved, 0xf00000, 0x1000));
    EXPECT_TRUE(holds(memblock.reserved, 0xe00000, 0x2000));
    EXPECT_FALSE(holds(memblock.reserved, 0xc00000, 0x1000));
    EXPECT_FALSE(holds(memblock.reserved, 0xb00000, 0x1));
    EXPECT_FALSE(holds(memblock.memory, 0xd00000, 0x1000));
  }
  for (int i = 0; i < 2; i++) {
    // The pointer is read before the record is overwritten. If it is still the saved one, the scan
    // edited that array in place and its contents must be copied back; if the scan moved to
    // another array, restoring the record is enough to point to the earlier one again.
    memblock_region_rec *regions = arrays[i]->regions;
    *arrays[i] = saved[i];
    if (regions == saved[i].regions) memcpy(regions, copies[i], sizeof(memblock_region_rec) * saved[i].capacity);
    kfree(copies[i]);
  }
}

SELFTEST(of, boot_tree) {
  // The tree the boot loader passed, when the boot test passes its own.
  if (!of_root || !of_find_compatible_node(nullptr, nullptr, "veska,boot-test")) {
    SELFTEST_SKIP("the boot passed no test tree");
  }
  EXPECT_TRUE(of_fdt_blob != nullptr);
  EXPECT_EQ(mips_machtype, (int)MACH_DTB);
  // The miscellaneous controller came from the tree: the UART's second
  // level interrupt 3 is number 11.
  device_node *uart = of_find_compatible_node(nullptr, nullptr, "ns16550a");
  EXPECT_TRUE(uart != nullptr);
  // The mapping is made from the node itself, before any platform device for it is looked up or
  // created below.
  if (uart) EXPECT_EQ(irq_of_parse_and_map(uart, 0), 11u);
  EXPECT_TRUE(of_stdout_node == uart);
  EXPECT_EQ(of_alias_get_id(uart, "serial"), 0);
  // No console on the command line: the tree's becomes the preferred one,
  // with its options; no other node's does.
  char driver[] = "ttyS";
  EXPECT_FALSE(of_console_check(of_root, driver, 0));
  if (uart && !console_set_on_cmdline) EXPECT_TRUE(of_console_check(uart, driver, 0));
  // The sysfs view: a directory per node, a file per property, with
  // duplicate names renamed and security properties kept private.
  kernfs_node *base = of_root->kobj.sd;
  EXPECT_TRUE(base != nullptr);
  EXPECT_TRUE(of_sysfs_kset != nullptr);
  if (base && of_sysfs_kset) {
    EXPECT_STREQ(kobject_name(&of_root->kobj), "base");
    kernfs_node *kn = kernfs_find_and_get_ns(base, "model", nullptr);
    EXPECT_TRUE(kn != nullptr);
    if (kn) kernfs_put(kn);
    device_node *dup = of_find_node_by_path("/dup/x");
    EXPECT_TRUE(dup && !strcmp(kobject_name(&dup->kobj), "x#1"));
    dt_property *sec = of_find_property(of_find_node_by_path("/dup"), "security-key", nullptr);
    // Mode 0400 lets just the owner read the value, and the size of 0 keeps its length out of the
    // file's attributes.
    EXPECT_TRUE(sec && sec->attr.attr.mode == 0400 && sec->attr.size == 0);
    // An added property gets its file; a second of that name is refused.
    static constinit char value[] = "added";
    // Static because the node keeps the property itself in its list, and hands out this very value
    // pointer, after the case has ended. The second one is copied before the first is linked, so
    // it starts with a null next.
    static dt_property added = {.name = "veska,added", .length = sizeof value, .value = value, .next = nullptr,
                                .attr = {}};
    static dt_property again = added;
    device_node *dupnode = of_find_node_by_path("/dup");
    // The property stays in the boot tree, so a second run finds it there and leaves this part
    // out.
    if (!of_find_property(dupnode, "veska,added", nullptr)) {
      EXPECT_EQ(of_node_add_property(dupnode, &added), 0);
      EXPECT_EQ(of_node_add_property(dupnode, &again), -EEXIST);
      kn = kernfs_find_and_get_ns(dupnode->kobj.sd, "veska,added", nullptr);
      EXPECT_TRUE(kn != nullptr);
      if (kn) kernfs_put(kn);
      EXPECT_TRUE(of_get_property(dupnode, "veska,added", nullptr) == value);
    }
    // /proc/device-tree leads to the same directory.
    ASSERT_TRUE(sysfs_mount_once() == 0 && procfs_mount_once() == 0);
    path p;
    int err = kern_path("/proc/device-tree/model", LOOKUP_FOLLOW, &p);
    EXPECT_EQ(err, 0);
    if (!err) {
      kn = kernfs_find_and_get_ns(base, "model", nullptr);
      // A sysfs dentry keeps its kernfs node in d_fsdata, so equal pointers show that both paths
      // lead to one file and not to two with the same contents.
      EXPECT_TRUE(kn && p.dentry->d_fsdata == (void *)kn);
      if (kn) kernfs_put(kn);
      path_put(&p);
    }
  }
  // A device made from the tree: its interrupt through the tree's
  // controller, its link to the node's directory. The SoC set-up may have
  // made it already.
  bool made_here = uart && !of_node_check_flag(uart, OF_POPULATED);
  platform_device *pdev = !uart ? nullptr : made_here ? of_platform_device_create(uart, nullptr, nullptr)
                                                      : of_find_device_by_node(uart);
  EXPECT_TRUE(pdev != nullptr);
  if (pdev) {
    EXPECT_STREQ(dev_name(&pdev->dev), "18020000.uart");
    EXPECT_EQ(platform_get_irq(pdev, 0), 11);
    resource *irq = platform_get_resource(pdev, IORESOURCE_IRQ, 0);
    EXPECT_TRUE(irq && irq->start == 11);
    kernfs_node *link = kernfs_find_and_get_ns(pdev->dev.kobj.sd, "of_node", nullptr);
    EXPECT_TRUE(link != nullptr);
    if (link) kernfs_put(link);
    // What was made here is removed again, which also clears the node's mark. A device that
    // existed before belongs to the set-up code and stays; just the reference from the lookup is
    // dropped.
    if (made_here) {
      (void)of_platform_device_remove(&pdev->dev, nullptr);
      EXPECT_FALSE(of_node_check_flag(uart, OF_POPULATED));
    } else {
      of_dev_put(pdev);
    }
  }
  // The raw blob is shown while its CRC holds.
  kernfs_node *fdt = firmware_kobj ? kernfs_find_and_get_ns(firmware_kobj->sd, "fdt", nullptr) : nullptr;
  EXPECT_TRUE(fdt != nullptr);
  if (fdt) kernfs_put(fdt);
}

// The SoC blocks the test tree describes are bound by their drivers
// through the device-tree matches.
SELFTEST(of, boot_tree_blocks_bind_their_drivers) {
  if (!of_root || !of_find_compatible_node(nullptr, nullptr, "veska,boot-test")) {
    SELFTEST_SKIP("the boot passed no test tree");
  }
  static const struct {
    const char *compatible, *driver;
  } blocks[] = {
      {"qca,ar9340-gpio", "ath79-gpio"},
      {"qca,ar7100-gpio", "ath79-gpio"},
      {"qca,ar7130-wdt", "ath79-wdt"},
      {"qca,ar9330-uart", "ar933x-uart"},
  };
  int found = 0;
  for (const auto &b : blocks) {
    device_node *np = of_find_compatible_node(nullptr, nullptr, b.compatible);
    // A tree need not describe all the blocks listed, so absent ones are passed over and the count
    // at the end makes sure that the loop checked something.
    if (!np) continue;
    found++;
    platform_device *pdev = of_find_device_by_node(np);
    EXPECT_TRUE(pdev != nullptr);
    if (!pdev) continue;
    EXPECT_TRUE(pdev->dev.driver && !strcmp(pdev->dev.driver->name, b.driver));
    // Balances the reference taken by of_find_device_by_node.
    put_device(&pdev->dev);
  }
  // The tree has a GPIO block and a watchdog at least.
  EXPECT_TRUE(found >= 2);
  // The GPIO chip has the tree's line count.
  EXPECT_TRUE(gpio_to_desc(22) != nullptr && gpio_to_desc(23) == nullptr);
}

namespace {

// How often each operation ran, and what power_on is to return, so that a test can make it fail.
int init_calls, exit_calls, power_on_calls, power_on_result;

int st_init(generic_phy *) { return ++init_calls, 0; }
int st_exit(generic_phy *) { return ++exit_calls, 0; }
int st_power_on(generic_phy *) { return ++power_on_calls, power_on_result; }

// There is no power_off operation, and phy_power_off must still succeed and lower the count.
constinit const generic_phy_ops st_phy_ops = {
    .init = st_init, .exit = st_exit, .power_on = st_power_on, .power_off = nullptr, .owner = nullptr};

// Makes and registers a device, or returns null with nothing left behind. The node is set before
// the add, because the add is when drivers are matched. The caller must unregister the result.
platform_device *add_pdev(const char *name, device_node *np) {
  platform_device *pdev = platform_device_alloc(name, -1);
  if (!pdev) return nullptr;
  pdev->dev.of_node = np;
  if (platform_device_add(pdev)) {
    platform_device_put(pdev);
    return nullptr;
  }
  return pdev;
}

}  // namespace

SELFTEST(of_net, phy_modes_mac_addresses_and_nand) {
  fixture_tree t;
  device_node *rgmii = node("/net/rgmii"), *mii = node("/net/mii");
  device_node *unknown = node("/net/unknown");
  EXPECT_TRUE(rgmii && mii && unknown);
  if (!rgmii || !mii || !unknown) return;
  EXPECT_EQ(of_get_phy_mode(rgmii), 7);
  EXPECT_EQ(of_get_phy_mode(mii), 1);
  // A mode that is present but not known gives -ENODEV; a node without the property gives -EINVAL.
  // The ECC mode checks below follow the same rule.
  EXPECT_EQ(of_get_phy_mode(unknown), -ENODEV);
  EXPECT_EQ(of_get_phy_mode(node("/net/nand")), -EINVAL);

  const u8 *mac = (const u8 *)of_get_mac_address(rgmii);
  EXPECT_TRUE(mac && mac[0] == 0x00 && mac[5] == 0x55);
  // A multicast and an all-zero address are passed over.
  mac = (const u8 *)of_get_mac_address(mii);
  EXPECT_TRUE(mac && mac[0] == 0x02 && mac[5] == 0xee);
  // Five bytes are no address.
  EXPECT_TRUE(of_get_mac_address(unknown) == nullptr);

  device_node *nand = node("/net/nand"), *nand32 = node("/net/nand32");
  EXPECT_EQ(of_get_nand_ecc_mode(nand), 3);
  EXPECT_EQ(of_get_nand_ecc_mode(nand32), -ENODEV);
  EXPECT_EQ(of_get_nand_ecc_mode(rgmii), -EINVAL);
  EXPECT_EQ(of_get_nand_ecc_step_size(nand), 512);
  EXPECT_EQ(of_get_nand_ecc_strength(nand), 4);
  EXPECT_EQ(of_get_nand_ecc_strength(rgmii), -EINVAL);
  EXPECT_EQ(of_get_nand_bus_width(nand), 16);
  // A width of 32 is refused with -EIO, while a node that gives no width counts as 8 bits wide.
  EXPECT_EQ(of_get_nand_bus_width(nand32), -EIO);
  EXPECT_EQ(of_get_nand_bus_width(rgmii), 8);
  EXPECT_TRUE(of_get_nand_on_flash_bbt(nand));
  EXPECT_FALSE(of_get_nand_on_flash_bbt(nand32));

  // PHY addresses on an MDIO bus.
  platform_device *bus = platform_device_alloc("of-selftest-mdio", -1);
  if (!bus) return;
  (void)dev_set_name(&bus->dev, "%s", "of-selftest-mdio");
  EXPECT_EQ(of_mdio_parse_addr(&bus->dev, node("/net/mdio/phy@4")), 4);
  // MDIO addresses have five bits, 0 to 31, so 32 is the first one out of range.
  EXPECT_EQ(of_mdio_parse_addr(&bus->dev, node("/net/mdio/phy@32")), -EINVAL);
  EXPECT_EQ(of_mdio_parse_addr(&bus->dev, node("/net/mdio/phy-anywhere")), -EINVAL);
  // The device was allocated and named but not added, so a put releases it.
  platform_device_put(bus);
}

SELFTEST(of, device_properties_from_nodes) {
  fixture_tree t;
  // Three devices for three situations: a node with the properties, a node with few of them, and
  // no node at all.
  platform_device *pdev = add_pdev("of-selftest-props", node("/fwprops"));
  platform_device *plain = add_pdev("of-selftest-plain", node("/fwprops-plain"));
  platform_device *bare = add_pdev("of-selftest-bare", nullptr);
  EXPECT_TRUE(pdev && plain && bare);
  if (pdev && plain && bare) {
    device *dev = &pdev->dev;
    EXPECT_TRUE(device_property_present(dev, "empty"));
    EXPECT_TRUE(fwnode_property_present(of_node_to_fwnode(node("/fwprops")), "seven"));
    EXPECT_FALSE(device_property_present(dev, "missing"));

    // Counts (no buffer) and reads of every width; a failed read leaves the
    // buffer alone.
    enum width { U8, U16, U32, U64 };
    // Without a buffer the call returns how many values of that width the property holds: "cells"
    // is 8 bytes, so 4, 2 or 1 for 16, 32 or 64 bits. The 7 bytes of "seven" do not divide by 2 or
    // 8, which gives -EINVAL. With a buffer, success is 0 and asking for too many is -EOVERFLOW.
    struct {
      const char *name;
      width w;
      size_t count;
      bool buffer;
      int rc;
    } const cases[] = {
        {"seven", U8, 0, false, 7},          {"seven", U16, 0, false, -EINVAL},
        {"cells", U32, 0, false, 2},         {"cells", U64, 0, false, 1},
        {"cells", U16, 0, false, 4},         {"missing", U32, 0, false, -EINVAL},
        {"empty", U32, 0, false, -ENODATA},  {"seven", U8, 7, true, 0},
        {"cells", U32, 3, true, -EOVERFLOW}, {"seven", U64, 1, false, -EINVAL},
        {"missing", U8, 1, true, -EINVAL},   {"empty", U16, 1, true, -ENODATA},
        {"cells", U64, 2, true, -EOVERFLOW},
    };
    for (const auto &c : cases) {
      u64 buf[4];
      memset(buf, 0x5a, sizeof buf);
      void *out = c.buffer ? buf : nullptr;
      int rc = 0;
      switch (c.w) {
        case U8: rc = device_property_read_u8_array(dev, c.name, (u8 *)out, c.count); break;
        case U16: rc = device_property_read_u16_array(dev, c.name, (u16 *)out, c.count); break;
        case U32: rc = device_property_read_u32_array(dev, c.name, (u32 *)out, c.count); break;
        case U64: rc = device_property_read_u64_array(dev, c.name, (u64 *)out, c.count); break;
      }
      EXPECT_EQ(rc, c.rc);
      if (rc < 0) EXPECT_EQ(buf[0], 0x5a5a5a5a5a5a5a5aull);
    }
    u64 seq = log_seq_now();
    EXPECT_EQ(device_property_read_u16_array(dev, "seven", nullptr, 0), -EINVAL);
    EXPECT_EQ(logged_since(seq, "size of seven in node /fwprops is not a multiple of 2"), 1);
    // Values come out in native order from the big-endian cells.
    u8 b[7];
    EXPECT_EQ(device_property_read_u8_array(dev, "seven", b, 7), 0);
    EXPECT_TRUE(b[0] == 1 && b[6] == 7);
    u16 h[2];
    EXPECT_EQ(device_property_read_u16_array(dev, "cells", h, 2), 0);
    EXPECT_TRUE(h[0] == 0x1122 && h[1] == 0x3344);
    u32 w[2];
    EXPECT_EQ(device_property_read_u32_array(dev, "cells", w, 2), 0);
    EXPECT_TRUE(w[0] == 0x11223344 && w[1] == 0x55667788);
    u64 q;
    EXPECT_EQ(device_property_read_u64_array(dev, "cells", &q, 1), 0);
    EXPECT_EQ(q, 0x1122334455667788ull);

    // Strings: the number read or held, the first string, matching.
    const char *s = nullptr, *two[2] = {};
    // Without a buffer the result is the number of strings held, 3; with room for two it is the
    // number stored.
    EXPECT_EQ(device_property_read_string_array(dev, "strs", nullptr, 0), 3);
    EXPECT_EQ(device_property_read_string_array(dev, "strs", two, 2), 2);
    EXPECT_TRUE(two[0] && !strcmp(two[0], "alpha") && two[1] && !strcmp(two[1], "beta"));
    EXPECT_EQ(device_property_read_string_array(dev, "missing", two, 2), -EINVAL);
    EXPECT_EQ(device_property_read_string(dev, "strs", &s), 0);
    EXPECT_STREQ(s, "alpha");
    EXPECT_EQ(device_property_read_string(dev, "empty", &s), -ENODATA);
    EXPECT_EQ(device_property_read_string(dev, "missing", &s), -EINVAL);
    EXPECT_EQ(device_property_match_string(dev, "strs", "gamma"), 2);
    // Matching a string in a property respects case, unlike the node lookups by compatible string
    // and type.
    EXPECT_EQ(device_property_match_string(dev, "strs", "Gamma"), -ENODATA);
    EXPECT_EQ(device_property_match_string(dev, "missing", "gamma"), -EINVAL);

    // Children: the disabled one is passed over; a handle that is no node
    // starts from the first.
    fwnode_handle *child = device_get_next_child_node(dev, nullptr);
    EXPECT_TRUE(child == of_node_to_fwnode(node("/fwprops/first")));
    child = device_get_next_child_node(dev, child);
    EXPECT_TRUE(child == of_node_to_fwnode(node("/fwprops/last")));
    EXPECT_TRUE(device_get_next_child_node(dev, child) == nullptr);
    fwnode_handle other = {};
    EXPECT_TRUE(device_get_next_child_node(dev, &other) == of_node_to_fwnode(node("/fwprops/first")));
    EXPECT_EQ(device_get_child_node_count(dev), 2u);
    EXPECT_EQ(device_get_child_node_count(&plain->dev), 0u);
    EXPECT_EQ(device_get_child_node_count(&bare->dev), 0u);

    EXPECT_EQ(device_get_dma_attr(dev), DEV_DMA_COHERENT);
    EXPECT_EQ(device_get_dma_attr(&plain->dev), DEV_DMA_NON_COHERENT);
    EXPECT_EQ(device_get_dma_attr(&bare->dev), DEV_DMA_NOT_SUPPORTED);
    EXPECT_TRUE(device_dma_supported(dev) && !device_dma_supported(&bare->dev));

    // The all-zero "mac-address" is refused for "local-mac-address"; five
    // bytes of "address" are no address.
    char mac[6];
    EXPECT_EQ(device_get_mac_address(dev, mac, 6), (void *)mac);
    EXPECT_TRUE((u8)mac[0] == 0x02 && (u8)mac[5] == 0x55);
    EXPECT_EQ(device_get_mac_address(&plain->dev, mac, 6), (void *)nullptr);
    EXPECT_EQ(device_get_phy_mode(dev), 7);
    EXPECT_EQ(device_get_phy_mode(&plain->dev), 3);
    // With neither: the second lookup's error.
    EXPECT_EQ(device_get_phy_mode(&bare->dev), -ENODATA);

    // Neither node nor property set.
    EXPECT_EQ(device_property_read_string(&bare->dev, "phy-mode", &s), -ENODATA);
    // With no node and no property set, numeric reads give -ENXIO while the string read above
    // gives -ENODATA.
    EXPECT_EQ(device_property_read_u32_array(&bare->dev, "cells", w, 1), -ENXIO);
    EXPECT_FALSE(device_property_present(&bare->dev, "cells"));
  }
  // Runs also when one of the three could not be made, so the ones that were are not left
  // registered with nodes of the fixture.
  if (pdev) platform_device_unregister(pdev);
  if (plain) platform_device_unregister(plain);
  if (bare) platform_device_unregister(bare);
}

SELFTEST(generic_phy, providers_consumers_and_counts) {
  fixture_tree t;
  device_node *phys = node("/phys"), *usb = node("/phys/usb-phy");
  EXPECT_TRUE(phys && usb);
  if (!phys || !usb) return;
  platform_device *provider = add_pdev("usb-phy", phys);
  platform_device *consumer = add_pdev("phy-consumer", node("/phys/consumer"));
  platform_device *plain = add_pdev("phy-plain", nullptr);
  EXPECT_TRUE(provider && consumer && plain);
  if (provider && consumer && plain) {
    generic_phy *phy = phy_create(&provider->dev, usb, &st_phy_ops);
    EXPECT_FALSE(IS_ERR(phy));
    if (!IS_ERR(phy)) {
      char expect[32];
      // The name is made of the node's name and the PHY's id, such as "phy-usb-phy.0" for id 0.
      snprintf(expect, sizeof expect, "phy-usb-phy.%d", phy->id);
      EXPECT_STREQ(dev_name(&phy->dev), expect);
      // No provider yet: the consumer waits.
      EXPECT_EQ(PTR_ERR(phy_get(&consumer->dev, "usb")), -EPROBE_DEFER);
      phy_provider_record *rec = __of_phy_provider_register(&provider->dev, nullptr, of_phy_simple_xlate);
      EXPECT_FALSE(IS_ERR(rec));
      generic_phy *got = phy_get(&consumer->dev, "usb");
      EXPECT_TRUE(got == phy);
      // If the lookup went wrong the failure is already recorded. The rest then runs on the PHY
      // made above, with a reference of its own so that the later phy_put stays balanced.
      if (got != phy) {
        if (!IS_ERR(got)) phy_put(got);
        got = phy;
        (void)get_device(&phy->dev);
      }
      EXPECT_EQ(PTR_ERR(phy_get(&consumer->dev, "off")), -ENODEV);
      EXPECT_EQ(PTR_ERR(phy_get(&consumer->dev, nullptr)), -EINVAL);

      // The operations run on the first enable and the last disable.
      init_calls = exit_calls = power_on_calls = 0;
      EXPECT_EQ(phy_init(got), 0);
      EXPECT_EQ(phy_init(got), 0);
      EXPECT_EQ(init_calls, 1);
      EXPECT_EQ(phy_exit(got), 0);
      EXPECT_EQ(exit_calls, 0);
      EXPECT_EQ(phy_exit(got), 0);
      EXPECT_EQ(exit_calls, 1);
      // A failing operation must not be counted as an enable: the count stays 0, and the next call
      // runs the operation again. That makes two calls in all, one failed and one good; the second
      // successful phy_power_on just raises the count.
      power_on_result = -5;
      EXPECT_EQ(phy_power_on(got), -5);
      EXPECT_EQ(got->power_count, 0);
      power_on_result = 0;
      EXPECT_EQ(phy_power_on(got), 0);
      EXPECT_EQ(phy_power_on(got), 0);
      EXPECT_EQ(power_on_calls, 2);
      EXPECT_EQ(phy_power_off(got), 0);
      EXPECT_EQ(phy_power_off(got), 0);
      EXPECT_EQ(got->power_count, 0);
      // A null PHY is accepted and does nothing. This fits phy_optional_get, which gives null when
      // there is none, so a driver need not check before each call.
      EXPECT_EQ(phy_init(nullptr), 0);
      EXPECT_EQ(phy_pm_runtime_get(got), -ENOTSUPP);
      phy_put(got);

      // Without a node: board lookup entries.
      EXPECT_EQ(PTR_ERR(phy_get(&plain->dev, "usb")), -ENODEV);
      EXPECT_TRUE(phy_optional_get(&plain->dev, "usb") == nullptr);
      // A lookup entry ties a PHY to a consumer by device name and connection name. The plain
      // device has no node, so this is how it finds the PHY, and removing the same pair makes the
      // lookup fail again.
      EXPECT_EQ(phy_create_lookup(phy, "usb", "phy-plain"), 0);
      EXPECT_EQ(phy_create_lookup(phy, nullptr, "phy-plain"), -EINVAL);
      got = phy_get(&plain->dev, "usb");
      EXPECT_TRUE(got == phy);
      if (!IS_ERR(got)) phy_put(got);
      phy_remove_lookup(phy, "usb", "phy-plain");
      EXPECT_EQ(PTR_ERR(phy_get(&plain->dev, "usb")), -ENODEV);

      // The provider goes first, so that no consumer can be given the PHY through the tree while
      // it is being destroyed.
      of_phy_provider_unregister(rec);
      phy_destroy(phy);
    }
  }
  // In the reverse order of creation; the provider goes last, as the parent the PHY was created
  // under.
  if (plain) platform_device_unregister(plain);
  if (consumer) platform_device_unregister(consumer);
  if (provider) platform_device_unregister(provider);
}
