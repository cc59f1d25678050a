"""The terminal layer's self-tests inside the self-test image: settings and
speeds, the line-discipline registry, switching and semaphore, and the
input queue's chunks and delivery, the terminal core's drivers,
opens and releases, and N_TTY's editing, reads and output processing."""
import unittest

from veska_boot import BootTestCase, selftests

SUITES = "tty_termios,tty_ldisc,tty_flip,tty_core"


class Suite(BootTestCase):
    def test_all_cases_pass(self):
        b, r = selftests(SUITES)
        self.assertSelftestsPass(b, r)
        for name in ("tty_termios.default_settings_golden_bytes", "tty_termios.speed_encoding",
                     "tty_termios.hardware_change_and_copy", "tty_ldisc.registry_and_switching",
                     "tty_ldisc.semaphore_readers_writers_and_timeouts", "tty_flip.chunks_flags_and_delivery",
                     "tty_core.driver_allocation_and_line_numbers",
                     "tty_core.open_write_read_and_final_release", "tty_core.refused_opens",
                     "tty_core.n_tty_output_processing", "tty_core.n_tty_canonical_read_and_editing",
                     "tty_core.n_tty_raw_read_counts", "tty_core.settings_and_window_ioctls",
                     "tty_core.file_ioctls_chunks_and_redirection"):
            self.assertIn(name, r)


if __name__ == "__main__":
    unittest.main()
