"""The block layer in the self-test image: bios, queues, schedulers,
flush sequencing, disks, block devices, buffer heads and mtdblock over
RAM-backed MTD devices; and the scheduler choice at boot."""
import unittest

from veska_boot import BootTestCase, selftests


class Block(BootTestCase):
    def test_selftests(self):
        b, r = selftests("block,bdev,mtdblock,genhd_stats,partitions,blk_ioctl,blk_softirq,disk_events,blk_tag,scsi_ioctl,blk_mq_tag,blk_mq,blk_mq_sysfs")
        self.assertSelftestsPass(b, r)
        for name in ("block.request_limit_congestion_and_batching", "block.flush_and_fua_steps",
                     "bdev.lookup_cache_slots", "mtdblock.one_erase_and_one_write_per_block"):
            self.assertIn(name, r)
        # Registration order and the default.
        noop = b.out.index("io scheduler noop registered\n")
        deadline = b.out.index("io scheduler deadline registered (default)\n")
        self.assertLess(noop, deadline)
        self.assertIn("blktest: new queues use deadline", b.out)

    def test_elevator_option(self):
        b, r = selftests("block.default_scheduler_of_new_queues", append="elevator=noop")
        self.assertSelftestsPass(b, r)
        self.assertIn("io scheduler noop registered (default)\n", b.out)
        self.assertIn("io scheduler deadline registered\n", b.out)
        self.assertIn("blktest: new queues use noop", b.out)

    def test_unknown_elevator_falls_back(self):
        b, r = selftests("block.default_scheduler_of_new_queues", append="elevator=nonesuch")
        self.assertSelftestsPass(b, r)
        self.assertIn("I/O scheduler nonesuch not found", b.out)
        self.assertIn("blktest: new queues use deadline", b.out)


if __name__ == "__main__":
    unittest.main()
