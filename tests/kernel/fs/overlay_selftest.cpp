// The overlay file system from inside: layer kinds and layer walking of
// merged, upper-only and lower-only names, and the cost of a stat through
// the overlay of an unchanged lower file three directories deep, walked
// from the overlay's root.
#include <veska/dcache.h>
#include <veska/irqflags.h>
#include <veska/namei.h>
#include <veska/printk.h>
#include <veska/selftest.h>
#include <mips/mipsregs.h>
#include "../../fs/overlayfs/overlayfs.h"
#include "bench_window.h"
#include "vfs_test.h"

namespace {

// tmpfs at /ovl_NAME with lower (a/b/c/f, m/l), upper (m/u, u) and work,
// and the overlay of them at /ovl_NAME/m.
struct overlay_fixture {
  char base[32], m[40];
  bool ok = false;
  explicit overlay_fixture(const char *name) {
    kernel_buffers g;
    snprintf(base, sizeof base, "/ovl_%s", name);
    snprintf(m, sizeof m, "%s/m", base);
    if (sys_mkdir(U(base), 0755)) return;
    if (sys_mount(U("tmpfs"), U(base), U("tmpfs"), 0, 0)) return;
    static const char *const dirs[] = {"lower", "lower/a", "lower/a/b", "lower/a/b/c", "lower/d", "upper",
                                       "upper/d", "work", "m"};
    char p[96];
    for (const char *d : dirs) {
      snprintf(p, sizeof p, "%s/%s", base, d);
      if (sys_mkdir(U(p), 0755)) return;
    }
    static const char *const files[] = {"lower/a/b/c/f", "lower/d/l", "upper/d/u", "upper/u"};
    for (const char *f : files) {
      snprintf(p, sizeof p, "%s/%s", base, f);
      if (make_file(p, "x")) return;
    }
    char opts[160];
    snprintf(opts, sizeof opts, "lowerdir=%s/lower,upperdir=%s/upper,workdir=%s/work", base, base, base);
    ok = sys_mount(U("overlay"), U(m), U("overlay"), 0, U(opts)) == 0;
  }
  ~overlay_fixture() {
    kernel_buffers g;
    if (ok) (void)sys_umount2(U(m), 0);
    (void)sys_umount2(U(base), 0);
    (void)sys_rmdir(U(base));
  }
  // The overlay dentry of a name below the mount, with a reference.
  dentry *lookup(const char *rel, path *out) {
    char p[96];
    snprintf(p, sizeof p, "%s/%s", m, rel);
    return kern_path(p, 0, out) ? nullptr : out->dentry;
  }
};

}  // namespace

SELFTEST(overlay, layer_kinds_and_layers) {
  overlay_fixture fx("kinds");
  ASSERT_TRUE(fx.ok);
  struct {
    const char *name;
    unsigned kind;
    int layers;  // layers a listing walks
  } cases[] = {
      {"d", ovl::OVL_PATH_UPPER | ovl::OVL_PATH_MERGE, 2},
      {"u", ovl::OVL_PATH_UPPER | ovl::OVL_PATH_PURE, 1},
      {"a", 0, 1},
      {"a/b/c/f", 0, 1},
  };
  for (auto &c : cases) {
    path p;
    dentry *d = fx.lookup(c.name, &p);
    EXPECT_TRUE(d != nullptr);
    if (!d) continue;
    EXPECT_EQ(ovl::ovl_layer_kind_of(d), c.kind);
    if (d_is_dir(d)) {
      int layers = 0;
      path lp;
      for (int idx = 0; idx != -1; layers++) idx = ovl::ovl_next_layer(idx, d, &lp);
      EXPECT_EQ(layers, c.layers);
    }
    path real;
    ovl::ovl_real_path(d, &real);
    EXPECT_TRUE(real.dentry == ovl::ovl_real_dentry(d));
    EXPECT_TRUE(real.dentry != nullptr && real.dentry->d_sb != d->d_sb);
    path_put(&p);
  }
}

SELFTEST(overlay, overlay_stat_lower) {
  overlay_fixture fx("bench");
  ASSERT_TRUE(fx.ok);
  kernel_buffers g;
  // From the overlay's root, so that only the overlay's names are walked.
  ASSERT_TRUE(sys_chdir(U(fx.m)) == 0);
  const char *name = "a/b/c/f";
  user_stat64 st;
  ASSERT_TRUE(sys_stat64(U(name), U(&st)) == 0);
  constexpr u32 N = 64;
  bool ok = true;
  u32 ticks = 0;
  {
    irq_save_guard ig;
    selftest_bench_begin();
    u32 start = read_c0_count();
    for (u32 i = 0; i < N; i++) ok &= sys_stat64(U(name), U(&st)) == 0;
    ticks = read_c0_count() - start;
    selftest_bench_end();
  }
  EXPECT_TRUE(ok);
  EXPECT_TRUE(sys_chdir(U("/")) == 0);
  printk("overlay_stat_lower %u instructions\n", ticks * 2 / N);
}

SELFTEST(overlay, a_second_copy_up_finds_it_done) {
  overlay_fixture fx("twice");
  ASSERT_TRUE(fx.ok);
  path p;
  dentry *d = fx.lookup("a/b/c/f", &p);
  ASSERT_TRUE(d != nullptr);
  path lower;
  ovl::ovl_lower_path(d, &lower);
  inode_stat stat;
  ASSERT_TRUE(vfs_getattr(&lower, &stat) == 0);
  EXPECT_EQ(ovl::ovl_copy_up_name(d), 0);
  dentry *upper = ovl::ovl_upper_dentry(d);
  EXPECT_TRUE(upper != nullptr && upper->d_inode != nullptr);
  // The second copier takes the locks, sees the upper copy and stops.
  EXPECT_EQ(ovl::ovl_copy_up_entry(d->d_parent, d, &lower, &stat), 0);
  EXPECT_TRUE(ovl::ovl_upper_dentry(d) == upper);
  EXPECT_EQ(ovl::ovl_layer_kind_of(d), ovl::OVL_PATH_UPPER);
  // The lower file is only hidden: the name is opaque, not pure.
  EXPECT_TRUE(ovl::ovl_dentry_is_opaque(d));
  path_put(&p);
}
