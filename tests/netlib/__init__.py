"""What the network tests share: namespaces of the test's own with their
veth and TAP devices, the board in the emulator with its console as a
stream and its own clock, captures that start once tcpdump listens, and the
host peers (scapy senders, radvd, iperf3, nc, the VLAN relay).

Every wait here is on a condition with a bound generous enough for a loaded
machine; the bound only ends a run that is really stuck."""
from netlib.host import (NET, PY, PID, Namespace, ip, ns_socket, why_not, wait_until, scratch,
                          tap_namespace, run_in)  # noqa: F401
from netlib.board import Board, archive  # noqa: F401
from netlib.capture import Capture, Sniffer, read_pcap, send_closing, sources_of_board_pings  # noqa: F401
from netlib.peers import Peer, start_peer, radvd, iperf3_server, nc_listener, vlan_relay, scapy_run  # noqa: F401
from netlib.board import boot  # noqa: F401,E402
