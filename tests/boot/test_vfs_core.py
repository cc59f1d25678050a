"""The file layer's objects and caches on the emulated board: the boot sizes
the dentry, inode and mount hashes and mounts rootfs as "/", and the
self-tests exercise descriptor tables, the type registry, cache pruning,
super blocks, mounts and ramfs."""
import re
import unittest

from veska_boot import BootTestCase, boot, selftests, ENDED

SUITES = "vfs_fdtable,vfs_registry,vfs_cache,vfs_ramfs,vfs_mount,vfs_libfs,vfs_files,shrinker"


class VfsCore(BootTestCase):
    def test_selftests(self):
        b, r = selftests(SUITES)
        self.assertSelftestsPass(b, r)
        for name in ("vfs_fdtable.growth_lowest_free_and_cloexec", "vfs_fdtable.fork_copy_and_lookups",
                     "vfs_registry.register_lookup_and_listing",
                     "vfs_cache.prune_under_pressure_keeps_files_reachable",
                     "vfs_mount.busy_super_block_refuses_unmount", "vfs_mount.initial_root_and_fs_struct",
                     "vfs_ramfs.create_lookup_and_remove", "vfs_fdtable.calls_from_user_mode",
                     "vfs_libfs.buffers_transactions_and_attributes",
                     "vfs_ramfs.file_contents_holes_and_truncation", "vfs_ramfs.directory_reading_with_cursor",
                     "vfs_libfs.table_fill_single_pseudo_and_pins", "vfs_mount.detached_subtree_releases_its_children",
                     "vfs_files.limit_refuses_unprivileged_and_logs_on_growth",
                     "vfs_cache.moves_names_and_splices", "vfs_cache.operation_flags_follow_the_filled_slots",
                     "shrinker.proportional_batches_and_carry_over",
                     "vfs_files.last_put_from_a_kernel_thread_waits_a_tick",
                     "vfs_libfs.generic_fsync_on_ramfs_and_tmpfs"):
            self.assertIn(name, r)
        self.assertNotIn("WARNING", b.out)
        self.assertEqual(b.out.count("VFS: Lookup of 'loop' in ramfs ramfs would have caused loop\n"), 1, b.out)
        # Refusals at a steady count log once; after the count grew, again.
        self.assertEqual(len(re.findall(r"^VFS: file-max limit \d+ reached$", b.out, re.M)), 2, b.out)

    def test_boot_hash_tables(self):
        b = boot()
        self.assertIn(b.rc, ENDED, b.err)
        # 64 MiB of memory: one dentry bucket per 8 KiB, one inode bucket per
        # 16 KiB, and the mount tables at their one-page floor.
        self.assertIn("Dentry cache hash table entries: 8192 (order: 3, 32768 bytes)", b.out)
        self.assertIn("Inode-cache hash table entries: 4096 (order: 2, 16384 bytes)", b.out)
        self.assertIn("Mount-cache hash table entries: 1024 (order: 0, 4096 bytes)", b.out)
        self.assertIn("Mountpoint-cache hash table entries: 1024 (order: 0, 4096 bytes)", b.out)
        self.assertNotIn("Can't", b.out)

    def test_hash_entries_options(self):
        b = boot(append="dhash_entries=1000 ihash_entries=0x10 mhash_entries=3000")
        self.assertIn(b.rc, ENDED, b.err)
        self.assertIn("Dentry cache hash table entries: 1024 ", b.out)
        self.assertIn("Inode-cache hash table entries: 16 ", b.out)
        self.assertIn("Mount-cache hash table entries: 4096 ", b.out)
        self.assertTrue(re.search(r"Mountpoint-cache hash table entries: 1024 ", b.out), b.out)


if __name__ == "__main__":
    unittest.main()
