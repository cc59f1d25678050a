// The GDB remote stub against a small socket client: packets, checksums,
// registers, memory, breakpoints and the stop/continue cycle.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <set>
#include <thread>

#include "asm_helper.h"
#include "elf_fixture.h"
#include "gdbstub.h"
#include "machine.h"
#include "options.h"
#include "soc/serial_backend.h"

namespace emu::test {
namespace {

// Stands in for the board. The stub calls it from the thread that serve() starts, so tests look at
// its fields after a reply or once the future is done, not in between.
class FakeTarget : public GdbTarget {
 public:
  uint32_t read_reg(unsigned n) override { return regs[n]; }
  void write_reg(unsigned n, uint32_t v) override { regs[n] = v; }
  // An address missing from mem counts as unmapped and fails the whole read, though buf may be
  // partly filled by then.
  bool read_mem(uint32_t a, uint8_t *buf, size_t len) override {
    for (size_t i = 0; i < len; i++) {
      auto it = mem.find(a + static_cast<uint32_t>(i));
      if (it == mem.end()) return false;
      buf[i] = it->second;
    }
    return true;
  }
  bool write_mem(uint32_t a, const uint8_t *buf, size_t len) override {
    // The whole range is checked before anything is stored, so a refused write changes nothing.
    for (size_t i = 0; i < len; i++)
      if (!mem.count(a + static_cast<uint32_t>(i))) return false;
    for (size_t i = 0; i < len; i++) mem[a + static_cast<uint32_t>(i)] = buf[i];
    return true;
  }
  void add_breakpoint(uint32_t a) override { bps.insert(a); }
  void remove_breakpoint(uint32_t a) override { bps.erase(a); }

  uint32_t regs[kNumRegs] = {};
  std::map<uint32_t, uint8_t> mem;
  std::set<uint32_t> bps;
};

class Client {
 public:
  explicit Client(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // Sends small packets at once instead of holding them back to be merged.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The system completes the connection on a listening socket before it is accepted, so a test
    // can connect first and call wait_for_client() afterwards on the same thread.
    EXPECT_EQ(connect(fd_, reinterpret_cast<struct sockaddr *>(&a), sizeof a), 0);
  }
  ~Client() { close(fd_); }
  void raw(const std::string &s) { ASSERT_EQ(send(fd_, s.data(), s.size(), 0), (ssize_t)s.size()); }
  // The checksum is the sum of the body's bytes modulo 256 in two hex digits: "c" is 0x63 and goes
  // out as "$c#63".
  void send_packet(const std::string &body) {
    unsigned sum = 0;
    for (unsigned char c : body) sum += c;
    char tail[4];
    snprintf(tail, sizeof tail, "#%02x", sum & 0xff);
    raw("$" + body + tail);
  }
  // The next packet's body, checking its checksum and acknowledging it.
  std::string reply() {
    std::string body;
    char c;
    // Skips whatever precedes the packet, such as the '+' or '-' that answers the last one sent.
    do c = next();
    while (c != '$');
    while ((c = next()) != '#') body += c;
    // A braced list is evaluated from left to right, so the two digits are read in order.
    char h[3] = {next(), next(), 0};
    unsigned sum = 0;
    for (unsigned char ch : body) sum += ch;
    EXPECT_EQ(strtoul(h, nullptr, 16), sum & 0xff);
    raw("+");
    return body;
  }
  std::string ask(const std::string &body) {
    send_packet(body);
    return reply();
  }

 private:
  char next() {
    char c = 0;
    EXPECT_EQ(recv(fd_, &c, 1, 0), 1);
    return c;
  }
  int fd_;
};

class GdbStubTest : public ::testing::Test {
 protected:
  GdbStubTest() {
    t.regs[4] = 0x12345678;
    t.regs[GdbTarget::kRegPc] = 0x80060400;
    t.regs[GdbTarget::kRegSr] = 0x00400004;
    // Sixteen bytes, a0 to af, are all the memory there is; anything outside 0x80060400 to
    // 0x8006040f is unmapped.
    for (uint32_t i = 0; i < 16; i++) t.mem[0x80060400 + i] = static_cast<uint8_t>(0xa0 + i);
  }
  // Serving blocks until the debugger lets go, so it needs its own thread while the test plays the
  // debugger. With a deferred launch it would not start before get(), and ask() would wait
  // forever. With reply set, the stop is reported unasked, as the answer to an earlier continue or
  // step.
  std::future<GdbStub::Action> serve(int sig, bool reply) {
    return std::async(std::launch::async, [this, sig, reply] { return stub.serve(t, sig, reply); });
  }
  // Port 0 lets the system pick a free one, which the clients get from stub.port().
  GdbStub stub{"127.0.0.1", 0};
  FakeTarget t;
};

TEST_F(GdbStubTest, RegistersMemoryAndBreakpoints) {
  Client c(stub.port());
  stub.wait_for_client();
  auto done = serve(5, false);
  EXPECT_EQ(c.ask("qSupported:multiprocess+;swbreak+"), "PacketSize=1000");
  EXPECT_EQ(c.ask("?"), "S05");
  std::string g = c.ask("g");
  // 72 registers of 8 hex digits, so register n starts at character n * 8.
  ASSERT_EQ(g.size(), 72u * 8);
  EXPECT_EQ(g.substr(4 * 8, 8), "12345678");
  EXPECT_EQ(g.substr(32 * 8, 8), "00400004");
  EXPECT_EQ(g.substr(37 * 8, 8), "80060400");
  EXPECT_EQ(g.substr(40 * 8, 8), "00000000");  // FP registers read as 0
  // Register numbers are in hex: 25 is 37, the PC, and 1d is 29, the stack pointer.
  EXPECT_EQ(c.ask("p25"), "80060400");
  EXPECT_EQ(c.ask("P1d=80001000"), "OK");
  EXPECT_EQ(t.regs[29], 0x80001000u);
  EXPECT_EQ(c.ask("m80060402,4"), "a2a3a4a5");
  EXPECT_EQ(c.ask("M80060404,2:beef"), "OK");
  EXPECT_EQ(c.ask("m80060404,2"), "beef");
  // The bytes there are not in mem, so the target's failed read comes back as an error.
  EXPECT_EQ(c.ask("m7ffffffe,4"), "E14");
  EXPECT_EQ(c.ask("Z0,80060408,4"), "OK");
  EXPECT_EQ(c.ask("Z0,8006040c,4"), "OK");
  EXPECT_EQ(c.ask("z0,80060408,4"), "OK");
  EXPECT_EQ(t.bps, (std::set<uint32_t>{0x8006040c}));
  EXPECT_EQ(c.ask("Z2,80060408,4"), "");  // watchpoints: not supported
  EXPECT_EQ(c.ask("vMustReplyEmpty"), "");
  // A corrupt packet is refused and the next one still served.
  c.raw("$g#00");
  EXPECT_EQ(c.ask("qAttached"), "1");
  // Sent without waiting for a reply: a continue is answered at the next stop, here by the S02
  // below.
  c.send_packet("c");
  EXPECT_EQ(done.get(), GdbStub::Action::cont);

  // Running: Ctrl-C comes in, the board stops and replies to the continue.
  c.raw("\x03");
  // Gives the byte time to arrive, since the poll is made just once.
  usleep(20000);
  EXPECT_TRUE(stub.poll_interrupt());
  done = serve(2, true);
  EXPECT_EQ(c.reply(), "S02");
  // A step may name the address to resume from. The fake target runs nothing, so the PC still
  // shows that address afterwards.
  c.send_packet("s80060408");
  EXPECT_EQ(done.get(), GdbStub::Action::step);
  EXPECT_EQ(t.regs[GdbTarget::kRegPc], 0x80060408u);

  // Detaching removes what the debugger set.
  done = serve(5, true);
  EXPECT_EQ(c.reply(), "S05");
  // The breakpoint at 0x8006040c is still set from above, so the empty set below is the work of
  // the detach.
  EXPECT_EQ(c.ask("D"), "OK");
  EXPECT_EQ(done.get(), GdbStub::Action::detach);
  EXPECT_TRUE(t.bps.empty());
  EXPECT_FALSE(stub.connected());
}

TEST_F(GdbStubTest, KillAndVanishingDebugger) {
  {
    Client c(stub.port());
    stub.wait_for_client();
    auto done = serve(5, false);
    EXPECT_EQ(c.ask("Z0,80060400,4"), "OK");
    // A kill gets no reply, so ask() would hang here.
    c.send_packet("k");
    EXPECT_EQ(done.get(), GdbStub::Action::kill);
  }
  EXPECT_FALSE(stub.connected());
  // A debugger that goes away while the board is stopped counts as a detach.
  EXPECT_FALSE(stub.poll_accept());  // nobody waiting
  // On the heap, so that the connection can be closed in the middle of serving by destroying the
  // client.
  auto c = std::make_unique<Client>(stub.port());
  usleep(20000);
  EXPECT_TRUE(stub.poll_accept());
  auto done = serve(5, false);
  EXPECT_EQ(c->ask("Z0,80060404,4"), "OK");
  EXPECT_EQ(t.bps.count(0x80060404), 1u);
  c.reset();
  EXPECT_EQ(done.get(), GdbStub::Action::detach);
  EXPECT_TRUE(t.bps.empty());
}

// The stub on a running board: stop before the first instruction, break in a
// loop, step through a branch and its delay slot, kill.
TEST(MachineGdb, BreakStepAndKill) {
  const uint32_t load = 0x80060000;
  // The code takes 0x80060000 to 0x8006000f: li, addiu at 04, the branch at 08 and its delay slot
  // at 0c. noreorder keeps the assembler from filling the slot itself. The loop has no exit, so
  // the run ends by the debugger's kill.
  std::vector<uint32_t> code = assemble(R"(
  .set noreorder
  li $t0, 0
1: addiu $t0, $t0, 1
  beq $zero, $zero, 1b
  addiu $t1, $t0, 5
)",
                                        load);
  TempFile image(make_elf({{load, load, words_to_bytes(code), 0x100}}, load));
  MachineOptions o;
  o.kernel = image.path();
  o.gdb_port = 0;
  o.gdb_wait = true;
  BufferSerial serial;
  Machine m(o, &serial);
  // run() does not return before the kill, so it gets a thread of its own.
  auto result = std::async(std::launch::async, [&m] { return m.run(); });
  Client c(m.gdb_port());
  EXPECT_EQ(c.ask("?"), "S05");
  EXPECT_EQ(c.ask("p25"), "80060000");
  EXPECT_EQ(c.ask("m80060004,4"), "25080001");  // addiu t0, t0, 1
  EXPECT_EQ(c.ask("Z0,80060008,4"), "OK");
  EXPECT_EQ(c.ask("c"), "S05");
  EXPECT_EQ(c.ask("p25"), "80060008");
  EXPECT_EQ(c.ask("p8"), "00000001");
  // Resuming on a breakpoint has to execute the instruction under it first; stopping again at once
  // would leave t0 at 1.
  EXPECT_EQ(c.ask("c"), "S05");  // once round the loop
  EXPECT_EQ(c.ask("p8"), "00000002");
  EXPECT_EQ(c.ask("s"), "S05");  // the branch: stops in its delay slot
  EXPECT_EQ(c.ask("p25"), "8006000c");
  // Runs the delay slot, t1 = 2 + 5, and only then does the PC move to the branch target.
  EXPECT_EQ(c.ask("s"), "S05");
  EXPECT_EQ(c.ask("p25"), "80060004");
  EXPECT_EQ(c.ask("p9"), "00000007");
  // Memory written through the stub is executed as written.
  EXPECT_EQ(c.ask("z0,80060008,4"), "OK");
  // This instruction has already run twice, so a stale decoded copy would show up: the old one
  // gives 3, the new one 2 + 10 = 0xc.
  EXPECT_EQ(c.ask("M80060004,4:2508000a"), "OK");  // addiu t0, t0, 10
  EXPECT_EQ(c.ask("Z0,80060008,4"), "OK");
  EXPECT_EQ(c.ask("c"), "S05");
  EXPECT_EQ(c.ask("p8"), "0000000c");
  c.send_packet("k");
  EXPECT_EQ(result.get(), kExitHalt);
}

}  // namespace
}  // namespace emu::test
