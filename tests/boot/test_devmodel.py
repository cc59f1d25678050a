"""The device model on the emulated board: kernel objects and device events,
the device core with a test bus, classes and the platform bus, register
accessors, DMA memory and managed resources, and the messages that probe
failures and refused requests print."""
import os
import re
import subprocess
import unittest

from veska_boot import BootTestCase, selftests, scratch_dir


def firmware_initrd(expect):
    """A RAM disk with firmware files in /lib/firmware and /tmp/fw; EXPECT
    is the text the loader must find for veska-fw.bin."""
    d = scratch_dir("veska-fw-")
    files = {"lib/firmware/veska-fw.bin": b"from-lib\n", "lib/firmware/veska-fw.expect": expect,
             "lib/firmware/veska-empty.bin": b"", "tmp/fw/veska-fw.bin": b"from-path\n"}
    for name, data in files.items():
        os.makedirs(os.path.join(d, os.path.dirname(name)), exist_ok=True)
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)
    names = ["lib", "lib/firmware", "tmp", "tmp/fw"] + list(files)
    out = os.path.join(d, "initrd.cpio")
    with open(out, "wb") as f:
        subprocess.run(["cpio", "--quiet", "-o", "-H", "newc"], input="\n".join(names).encode() + b"\n",
                       stdout=f, cwd=d, check=True)
    return ["-initrd", out]


class DeviceModel(BootTestCase):
    def test_device_model_suites(self):
        b, r = selftests("kobject,uevent,devmodel,platform,devio,component,transport")
        self.assertSelftestsPass(b, r)
        for name in ("devmodel.probe_failure_unwinds_managed_resources",
                     "devmodel.deferred_probe_retried_after_another_bind",
                     "devmodel.uevent_of_platform_and_class_devices",
                     "platform.matching_and_driver_override",
                     "uevent.filter_and_key_limits"):
            self.assertIn(name, r)
        lines = b.lines()
        # Only the failure that is neither a rejection nor a deferral is logged.
        self.assertIn("pf: probe of pf0 failed with error -22", lines)
        self.assertNotRegex(b.out, re.compile(r"probe of pf0 failed with error -6\b"))
        self.assertNotRegex(b.out, re.compile(r"probe of dfa0 failed"))
        self.assertIn("Error: Driver 'bu' is already registered, aborting...", lines)
        self.assertIn("platform stp-clash.0.auto: failed to claim resource 1", lines)
        self.assertIn("stp-nodefer stp-nodefer: probe deferral not supported", lines)
        self.assertIn("platform stp-ev.2: uevent: unknown action-string", lines)
        self.assertIn("platform stp-msg: hello 7", lines)
        self.assertIn("(NULL device *): no device", lines)
        self.assertRegex(b.out, re.compile(r"^WARNING: CPU: 0 PID: 1 at lib/kobject_uevent:\d+ ", re.M))
        self.assertIn("add_uevent_var: too many keys", b.out)
        self.assertIn("add_uevent_var: buffer size too small", b.out)
        self.assertIn("platform devio-managed: invalid resource", lines)
        self.assertRegex(b.out, re.compile(r"^platform cmp-master2: failed to bind cmp-c \(ops \S+\): -5$", re.M))
        self.assertIn("platform cmp-master2: master bind failed: -5", lines)
        self.assertIn("platform devio-managed: can't request region for resource [mem 0x18040000-0x1804003f]", lines)
        self.assertIn("platform devio-managed: resource collision: [mem 0x1df80800-0x1df808ff] conflicts with "
                      "devio-node [mem 0x1df80000-0x1df80fff]", lines)

    def test_firmware_loading(self):
        # Without the option /lib/firmware serves; with it its directory comes first.
        for append, expect in ((None, b"from-lib\n"), ("firmware_class.path=/tmp/fw", b"from-path\n")):
            with self.subTest(append=append):
                b, r = selftests("firmware", append=append, extra=firmware_initrd(expect))
                self.assertSelftestsPass(b, r)
                self.assertEqual(sorted(r), ["firmware.helper_times_out", "firmware.helper_writes_image",
                                             "firmware.search_order_and_refusals"])
                self.assertNotIn("# SKIP", b.out)
                lines = b.lines()
                self.assertIn("platform fw-test: firmware, attempted to load /lib/firmware/veska-empty.bin, "
                              "but failed with error -22", lines)
                # The direct form says nothing of the missing file.
                self.assertNotIn("veska-missing.bin failed", b.out)
                self.assertIn("platform fw-test: Direct firmware load for veska-late.bin failed with error -2", lines)
                self.assertIn("platform fw-test: Falling back to user helper", lines)
        # Without the files the cases say why they did not run.
        b, r = selftests("firmware")
        self.assertSelftestsPass(b, r)
        self.assertEqual(b.out.count("# SKIP no firmware files in this boot"), 3, b.out)

    def test_other_boards(self):
        for machine in ("qca9558", "ar7161"):
            with self.subTest(machine=machine):
                b, r = selftests("devmodel,platform,devio", machine=machine)
                self.assertSelftestsPass(b, r)


if __name__ == "__main__":
    unittest.main()
