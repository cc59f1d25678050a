"""Bad input for a switch under SwitchBoardCase: every port attribute at
port numbers past the chip's, every VLAN attribute at VLAN numbers past its
table, wild values for every number attribute, and hand-made port lists
(too long, an entry without its id, a VLAN number past the table, a nest
that claims more than it has). Afterwards the switch is as it was announced,
a reset brings it back and the board has logged no fault."""
import re

WILD = (4294967295, 2147483648, 65536, 4096, 256)


def attrs(case, scope):
    """(name, type) of the switch's attributes in scope."""
    out = case.cmd("list %s 1" % scope)
    got = []
    for o in out:
        m = re.match(r"swctl: attr (\d+) type (\d+) (\S+):", o)
        if m:
            got.append((m.group(3), int(m.group(2))))
    return got


def err(out):
    m = re.search(r"err=(-?\d+)", out[-1]) if out else None
    return int(m.group(1)) if m else None


def fuzz(case, ports, vlans):
    before = [o for o in case.cmd("dump") if o.startswith("swctl: switch id=")]
    case.assertTrue(before)
    for name, kind in attrs(case, "port"):
        for n in (ports, 63, 4294967295):
            case.assertLess(err(case.cmd("get port 1 %d %s" % (n, name))), 0, (name, n))
            if kind == 1:
                case.assertLess(err(case.cmd("set port 1 %d %s 1" % (n, name))), 0, (name, n))
    for name, kind in attrs(case, "vlan"):
        for n in (vlans, 4095 if vlans < 4095 else 4096, 4294967295):
            case.assertLess(err(case.cmd("get vlan 1 %d %s" % (n, name))), 0, (name, n))
            if kind == 1:
                case.assertLess(err(case.cmd("set vlan 1 %d %s 1" % (n, name))), 0, (name, n))
    # Wild values: refused or taken, never a fault.
    for scope, index in (("global", ""), ("port", " 0"), ("vlan", " 1")):
        for name, kind in attrs(case, scope):
            if kind != 1:
                continue
            for v in WILD:
                case.assertIsNotNone(err(case.cmd("set %s 1%s %s %d" % (scope, index, name, v))), (scope, name))
    # A nest whose entry claims more than it has ends the list there.
    case.assertIsNotNone(err(case.cmd("raw 11 id=1 op=4096 vlan=1 badnest=1")))
    for line in ("raw 11 id=1 op=4096 vlan=1 ports=40", "raw 11 id=1 op=4096 vlan=1 noid=1",
                 "raw 11 id=1 op=4096 vlan=%d ports=2" % vlans,
                 "raw 8 id=1 op=0 port=200 int=1"):
        out = case.cmd(line)
        m = re.search(r"err=(-?\d+)", out[-1]) if out else None
        case.assertTrue(m and int(m.group(1)) < 0, (line, out))
    case.set_ok("set global 1 reset")
    after = [o for o in case.cmd("dump") if o.startswith("swctl: switch id=")]
    case.assertEqual(after, before)
    con = case.console()
    for fault in ("Oops", "WARNING:", "BUG:", "Kernel panic"):
        case.assertNotIn(fault, con)
