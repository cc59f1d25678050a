"""Memory reclaim and the out-of-memory killer. In the self-test image: the
LRU lists with two-step promotion, page vectors of 14, rotation and
deactivation; the page-list shrinker over a test mapping (clean pages go
and leave shadow entries, dirty, locked, mapped and write-back pages
stay); refault distances; page-cache tree nodes counting pages and
shadows apart, listed once only shadows remain and reclaimed past one
per 16 pages of memory; direct reclaim and kswapd freeing clean cache
pages, kswapd waking below the low mark and sleeping once balanced; the
out-of-memory score with its adjustment and a reported score that does
not wrap. From user space, at the RAM sizes of small routers: a program
that takes memory until none is left is killed with the killer's report,
init sees SIGKILL, and the system goes on; a big parent's small child is
sacrificed first; with vm.oom_kill_allocating_task the hog that asks is
killed beside a bigger process, and vm.oom_dump_tasks 0 drops the task
table. Memory held by the kernel for a program, which reclaim cannot free:
an unprivileged child filling local socket pairs is killed and init goes
on; init filling them alone ends in the killer's panic, in bounded time."""
import os
import re
import unittest

import veska_boot
from veska_boot import ENDED, EXIT_HALT, BootTestCase, boot, selftests

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
ARCHIVE = os.path.join(TARGET, "oom.cpio")
FILL_ARCHIVE = os.path.join(TARGET, "unix-fill.cpio")
# Far below what a filler that reclaim keeps looping on runs to.
FILL_ICOUNT_LIMIT = 10_000_000_000

CASES = (
    "lru.two_accesses_promote_and_vectors_drain",
    "lru.batches_of_fourteen_and_rotation",
    "lru.kernel_pages_by_vector_and_cluster_shift",
    "reclaim.clean_pages_go_and_busy_pages_stay",
    "reclaim.direct_reclaim_frees_clean_cache_pages",
    "reclaim.busy_lists_lead_to_nothing_reclaimable",
    "reclaim.held_back_reclaimer_goes_on_when_kswapd_cannot_help",
    "reclaim.repeated_request_reaches_the_killer_once_reclaim_is_empty",
    "reclaim.zone_pass_shrinks_slab_for_the_classzone_only",
    "workingset.shadow_stamp_and_refault_distance",
    "workingset.exiting_mapping_leaves_no_shadow_and_node_limit",
    "workingset.shadow_only_node_is_pruned",
    "workingset.node_count_splits_pages_from_shadows",
    "workingset.tree_grown_over_a_root_shadow_weighs_it",
    "workingset.shadow_nodes_past_the_limit_are_reclaimed",
    "kswapd.wakes_below_low_and_sleeps_at_high",
    "oom.badness_score_and_adjustment",
    "oom.reported_score_does_not_wrap",
    "oom.victims_are_counted_until_they_exit",
    "oom.notifiers_first_and_manual_requests_never_panic",
)

# The hogs are forked from /init and keep its name.
HEADER = re.compile(r"^init invoked oom-killer: gfp_mask=0x[0-9a-f]+, order=0, oom_score_adj=0$", re.M)
KILL = re.compile(r"^Out of memory: Kill process (\d+) \(init\) score (\d+) or sacrifice child$", re.M)
KILLED = re.compile(r"^Killed process (\d+) \(init\) total-vm:(\d+)kB, anon-rss:(\d+)kB, file-rss:(\d+)kB$",
                    re.M)
ALLOCATING = re.compile(r"^Out of memory \(oom_kill_allocating_task\): Kill process (\d+) \(init\) score 0 or "
                        r"sacrifice child$", re.M)
TABLE = "[ pid ]   uid  tgid total_vm      rss nr_ptes nr_pmds swapents oom_score_adj name"


class Reclaim(BootTestCase):
    def test_selftests_pass(self):
        b, r = selftests("lru,reclaim,workingset,kswapd,oom")
        self.assertSelftestsPass(b, r)
        for name in CASES:
            self.assertTrue(r.get(name), name + " did not run or failed:\n" + b.out)
        # A vector that is not one page is refused with a warning.
        self.assertRegex(b.out, r"WARNING: CPU: 0 PID: \d+ at mm/swap:385 ")

    def check_oom_boot(self, memory):
        b = boot(extra=["-initrd", ARCHIVE, "-m", memory], timeout=300)
        where = "at " + memory + ":\n" + b.out
        self.assertNotIn("Kernel panic", b.out, where)
        self.assertNotIn("not ok", b.out, where)
        self.assertIn("reboot: Power down", b.lines(), where)
        self.assertEqual(b.rc, EXIT_HALT, b.err)
        # Four reports, each with its header, the task table and the choice:
        # two hogs killed, then a big parent chosen twice, its small child
        # taken instead the first time. A fifth, without the table, kills the
        # hog that asked.
        self.assertEqual(len(HEADER.findall(b.out)), 5, where)
        self.assertEqual(b.out.count(TABLE), 4, where)
        kills, killed = KILL.findall(b.out), KILLED.findall(b.out)
        self.assertEqual(len(kills), 4, where)
        self.assertEqual(len(killed), 5, where)
        self.assertEqual(ALLOCATING.findall(b.out), [killed[4][0]], where)
        for i in (0, 1, 3):
            self.assertEqual(kills[i][0], killed[i][0], where)
        parent, child = kills[2][0], killed[2][0]
        self.assertNotEqual(parent, child, where)
        self.assertEqual(kills[3][0], parent, where)
        self.assertRegex(b.out, r"\[ *%s\] +0 +%s +\d+ +\d+ +\d+ +0 +0 +0 init" % (child, child), where)
        for pid, score in kills:
            # The chosen process holds most of memory: a score well above
            # half of 1000 per thousand.
            self.assertGreater(int(score), 500, where)
            self.assertLessEqual(int(score), 1000, where)
            self.assertRegex(b.out, r"\[ *%s\] +0 +%s +\d+ +\d+ +\d+ +0 +0 +0 init" % (pid, pid), where)
        for pid, total_vm, anon, file_rss in killed:
            self.assertGreater(int(anon), 0, where)
            self.assertGreaterEqual(int(total_vm), int(anon), where)
        # The sacrificed child is small next to its parent.
        self.assertLess(int(killed[2][2]) * 10, int(killed[3][2]), where)
        # Init (the programs' parent, whose name they keep) is never a
        # candidate; it powers the board off only once it saw each of them
        # die of SIGKILL and a modest program run in between.
        self.assertNotIn("1", [k[0] for k in kills], where)

    def test_socket_filler_reaches_the_killer(self):
        for memory in ("32M", "64M"):
            with self.subTest(memory=memory):
                b = boot(extra=["-initrd", FILL_ARCHIVE, "-m", memory], icount_limit=FILL_ICOUNT_LIMIT, timeout=300)
                where = "at " + memory + ":\n" + b.out
                self.assertEqual(b.rc, EXIT_HALT, where)
                self.assertRegex(b.out, r"unix_fill: \d+ pairs, \d+ bytes queued", where)
                self.assertRegex(b.out, KILL, where)
                self.assertRegex(b.out, r"unix_fill: child \d+ ended with status 0x9\n", where)
                self.assertNotIn("not ok", b.out, where)
                self.assertIn("reboot: Power down", b.lines(), where)
            with self.subTest(memory=memory, alone=True):
                b = boot(extra=["-initrd", FILL_ARCHIVE, "-m", memory], append="alone",
                         icount_limit=FILL_ICOUNT_LIMIT, timeout=300)
                where = "alone at " + memory + ":\n" + b.out
                self.assertIn("unix_fill: init fills alone", b.out, where)
                self.assertRegex(b.out, HEADER, where)
                self.assertIn("Kernel panic - not syncing: Out of memory and no killable processes...", b.out, where)
                self.assertIn(b.rc, ENDED, where)

    def test_hog_is_killed_at_16m(self):
        self.check_oom_boot("16M")

    def test_hog_is_killed_at_32m(self):
        self.check_oom_boot("32M")


if __name__ == "__main__":
    unittest.main()
