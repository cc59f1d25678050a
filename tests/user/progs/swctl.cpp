// The board's switch configuration client, over the generic-netlink family
// "switch" found through "nlctrl". It reads one command per line from its
// standard input (the console) and prints stable "swctl: ..." lines that
// tests compare; "swctl: ready" asks for the next line.
//
//   family                          the controller's record of "switch"
//   dump                            every switch, attribute by attribute
//   list global|port|vlan ID        the attributes with ids and types
//   get global ID NAME | get port ID N NAME | get vlan ID N NAME
//   set global ID NAME [VALUE] | set port ID N NAME [VALUE] | set vlan ID N NAME [VALUE]
//       VALUE: a number, a string, a port list "0t 1 2" or a link
//       "speed=100,duplex,aneg"
//   raw CMD [id=N] [op=N] [port=N] [vlan=N] [int=N] [ports=N] [nest=N]
//                                   a hand-made request; prints its error
//   ifup DEV A.B.C.D/N              address and up flag through routing netlink
//   vlan DEV VID                    the VLAN device DEV.VID on DEV (ioctl)
//   hwaddr DEV XX:XX:XX:XX:XX:XX    the device's own address (ioctl)
//   bridge BR DEV...                a bridge of the devices (ioctls), brought up
//   cat PATH | write PATH TEXT      files (LED trigger settings)
//   unpriv                          give up the administrator rights (uid 1000)
//   sleep MS | quit
#include <vu/blockdev.h>
#include <vu/errno.h>
#include <vu/file.h>
#include <vu/fsops.h>
#include <vu/inet_conf.h>
#include <vu/socket.h>
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/syscall.h>
#include <vu/time.h>

namespace {

// Reads console commands and turns each into a netlink exchange, an ioctl, a file access or a
// routing change, then prints the outcome. For the switch, a request is built attribute by
// attribute and sent on the shared socket fd; collect then receives the answers into the shared
// reply buffer and hands each message to a callback, which decodes it with each_attr. The family
// lookup has to fill family_id first, since switch requests carry it as their message type. A get
// or set also fetches the attribute list beforehand, to turn the name typed into the attribute's
// id and type.
constexpr unsigned short GENL_ID_CTRL = 16;
constexpr unsigned char CTRL_CMD_GETFAMILY = 3;
constexpr unsigned short CTRL_ATTR_FAMILY_ID = 1, CTRL_ATTR_FAMILY_NAME = 2, CTRL_ATTR_VERSION = 3,
                         CTRL_ATTR_HDRSIZE = 4, CTRL_ATTR_MAXATTR = 5, CTRL_ATTR_OPS = 6;
// These values go out on the wire, and their order matters: each scope has list, get and set in a
// row (3, 4, 5 for global, 6, 7, 8 for port, 9, 10, 11 for vlan). get_set computes its command
// from that spacing.
enum : unsigned char {
  CMD_GET_SWITCH = 1, CMD_NEW_ATTR, CMD_LIST_GLOBAL, CMD_GET_GLOBAL, CMD_SET_GLOBAL, CMD_LIST_PORT, CMD_GET_PORT,
  CMD_SET_PORT, CMD_LIST_VLAN, CMD_GET_VLAN, CMD_SET_VLAN,
};
// Also wire values, counted up from 2, so a name inserted in the middle would renumber every
// attribute after it.
enum : unsigned short {
  A_ID = 2, A_DEV_NAME, A_ALIAS, A_NAME, A_VLANS, A_PORTS, A_PORTMAP, A_CPU_PORT, A_OP_ID, A_OP_TYPE, A_OP_NAME,
  A_OP_PORT, A_OP_VLAN, A_OP_VALUE_INT, A_OP_VALUE_STR, A_OP_VALUE_PORTS, A_OP_VALUE_LINK, A_OP_DESCRIPTION,
  A_PORT,
};
enum { T_INT = 1, T_STRING, T_PORTS, T_LINK, T_NOVAL };

// Aligned because collect reads message headers in place through a cast. Each receive overwrites
// the buffer, so whatever a callback wants to keep must be copied out.
alignas(4) unsigned char reply[16384];
unsigned seq = 1000;
// Zero until family() has had an answer; main takes zero as the sign that the lookup is still to
// be done.
unsigned short family_id;
int fd = -1;

// A message under construction. len starts after the 16-byte netlink header and the constructor
// appends the 4-byte generic-netlink header, so attributes begin at offset 20. Most methods return
// the request itself, so calls can be chained.
struct request {
  alignas(4) unsigned char b[2048];
  unsigned len = 16;
  unsigned nests[8];
  int depth = 0;
  request(unsigned short type, unsigned short flags, unsigned char cmd, unsigned char version = 1) {
    memset(b, 0, sizeof b);
    auto *h = (nlmsghdr *)b;
    h->type = type;
    h->flags = flags;
    h->seq = ++seq;
    unsigned char g[4] = {cmd, version, 0, 0};
    bytes(g, 4);
  }
  // Appends n bytes padded to a multiple of four: 7 bytes advance len by 8. The padding is zero
  // because the constructor cleared the buffer. A piece that would not fit in the 2048 bytes is
  // left out and len stays as it was.
  request &bytes(const void *p, unsigned n) {
    if (len + ((n + 3) & ~3u) > sizeof b) return *this;
    memcpy(b + len, p, n);
    len += (n + 3) & ~3u;
    return *this;
  }
  // The length field counts the 4-byte header and the payload but not the padding: the string
  // "switch" with its terminator gives 4 + 7 = 11, while the message grows by 12.
  request &attr(unsigned short type, const void *v, unsigned short n) {
    unsigned short hdr[2] = {(unsigned short)(4 + n), type};
    bytes(hdr, 4);
    return n ? bytes(v, n) : *this;
  }
  request &u32(unsigned short type, unsigned v) { return attr(type, &v, 4); }
  request &str(unsigned short type, const char *s) { return attr(type, s, (unsigned short)(strlen(s) + 1)); }
  request &flag(unsigned short type) { return attr(type, nullptr, 0); }
  // Starts a nested attribute: remembers where its header lies and writes it with the length of an
  // empty attribute. Attributes added from here until the matching close() become its contents.
  request &open(unsigned short type) {
    nests[depth++] = len;
    return attr(type, nullptr, 0);
  }
  // Ends the innermost open nest by writing its real length over the provisional one. A port entry
  // with just an id takes 4 + 8 = 12 bytes. Opens and closes must pair up, and nests holds eight
  // levels.
  request &close() {
    unsigned at = nests[--depth];
    unsigned short l = (unsigned short)(len - at);
    memcpy(b + at, &l, 2);
    return *this;
  }
  // The total length is known only once the last attribute is in, so it is filled in here. Port id
  // 0 in the address means the kernel.
  long send() {
    ((nlmsghdr *)b)->len = len;
    sockaddr_nl kernel = {AF_NETLINK, 0, 0, 0};
    return sys_sendto(fd, b, len, 0, &kernel, sizeof kernel);
  }
};

// One received attribute without its header; len is the payload's length. data points into the
// reply buffer, so a view is of use only until the next receive.
struct attr_view {
  unsigned short type, len;
  const unsigned char *data;
  // Copies at most four bytes into a zeroed value, which avoids reading past a short payload and
  // needs no alignment.
  unsigned u32() const {
    unsigned v = 0;
    memcpy(&v, data, len >= 4 ? 4 : len);
    return v;
  }
  const char *str() const { return (const char *)data; }
};

// Calls fn for each attribute in [p, p + n).
template <typename F> void each_attr(const unsigned char *p, unsigned n, F fn) {
  for (unsigned off = 0; off + 4 <= n;) {
    unsigned short h[2];
    memcpy(h, p + off, 4);
    // A length under 4 could not cover the header, and a length of 0 would keep the loop on the
    // same spot for ever; one that runs past the end would read foreign bytes. Either ends the
    // walk.
    if (h[0] < 4 || off + h[0] > n) break;
    // The mask drops the top two bits of the type, which netlink uses as flags (nested, network
    // byte order), so callers compare bare numbers.
    fn(attr_view{(unsigned short)(h[1] & 0x3fff), (unsigned short)(h[0] - 4), p + off + 4});
    off += (h[0] + 3) & ~3u;
  }
}

// The code follows the 16-byte header directly: a negative errno, or 0 when the message is a plain
// acknowledgement.
int msg_error(const unsigned char *m) {
  int err;
  memcpy(&err, m + 16, 4);
  return err;
}

// Receives until the acknowledgement, a done message or an error; calls
// fn for every other message. Returns the error (0 for success), with
// the number of messages and whether a done came.
struct result {
  int err = 0;
  int msgs = 0;
  bool done = false;
};
// Works only for requests sent with NLM_F_ACK or NLM_F_DUMP, as all here are: without an
// acknowledgement or a done message to end it, the loop would wait in recv for more. msgs counts
// just the messages given to fn.
template <typename F> result collect(F fn) {
  result r;
  for (;;) {
    long n = sys_recv(fd, reply, sizeof reply, 0);
    if (n < 0) {
      r.err = (int)n;
      return r;
    }
    // One receive may carry several messages, and a dump may take several receives, hence the two
    // loops.
    for (long off = 0; off + 16 <= n;) {
      auto *h = (const nlmsghdr *)(reply + off);
      if (h->len < 16 || off + h->len > (unsigned long)n) return r;
      if (h->type == NLMSG_ERROR) {
        r.err = msg_error(reply + off);
        return r;
      }
      if (h->type == NLMSG_DONE) {
        r.done = true;
        return r;
      }
      r.msgs++;
      fn(reply + off, h->len);
      off += (h->len + 3) & ~3u;
    }
  }
}

// Decimal, or hexadecimal after 0x with digits in lower case. Stops at the first character that is
// no digit of the base, which the port lists rely on: "10t" gives 10, as 't' maps to 99. Text
// without a leading digit gives 0.
unsigned parse_num(const char *s) {
  unsigned v = 0, base = 10;
  if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) base = 16, s += 2;
  for (; *s; s++) {
    unsigned d = *s >= '0' && *s <= '9' ? unsigned(*s - '0') : *s >= 'a' && *s <= 'f' ? unsigned(*s - 'a' + 10) : 99;
    if (d >= base) break;
    v = v * base + d;
  }
  return v;
}

// Asks the controller for the family by name, prints each attribute of its record as it comes and
// stores the id on the way. If no id arrives, family_id stays as it was and just the error is
// printed.
void family() {
  request r(GENL_ID_CTRL, NLM_F_REQUEST | NLM_F_ACK, CTRL_CMD_GETFAMILY, 2);
  r.str(CTRL_ATTR_FAMILY_NAME, "switch");
  r.send();
  result res = collect([](const unsigned char *m, unsigned len) {
    each_attr(m + 20, len - 20, [](attr_view a) {
      if (a.type == CTRL_ATTR_FAMILY_ID) {
        unsigned short id;
        memcpy(&id, a.data, 2);
        family_id = id;
        printf("swctl: family id %u\n", id);
      } else if (a.type == CTRL_ATTR_FAMILY_NAME) {
        printf("swctl: family name %s\n", a.str());
      } else if (a.type == CTRL_ATTR_VERSION) {
        printf("swctl: family version %u\n", a.u32());
      } else if (a.type == CTRL_ATTR_HDRSIZE) {
        printf("swctl: family hdrsize %u\n", a.u32());
      } else if (a.type == CTRL_ATTR_MAXATTR) {
        printf("swctl: family maxattr %u\n", a.u32());
      } else if (a.type == CTRL_ATTR_OPS) {
        // Three levels deep: the list of operations, each operation, and its fields, where 1 is
        // the command and 2 its flags.
        each_attr(a.data, a.len, [](attr_view op) {
          unsigned id = 0, flags = 0;
          each_attr(op.data, op.len, [&](attr_view f) {
            if (f.type == 1) id = f.u32();
            if (f.type == 2) flags = f.u32();
          });
          printf("swctl: family op %u flags 0x%02x\n", id, flags);
        });
      }
    });
  });
  if (res.err) printf("swctl: family error %d\n", res.err);
}

// A dump is closed by a done message rather than an acknowledgement, so a complete one prints
// done=1 and err=0. Each switch is one message and one printed line.
void dump() {
  request r(family_id, NLM_F_REQUEST | NLM_F_DUMP, CMD_GET_SWITCH);
  r.send();
  result res = collect([](const unsigned char *m, unsigned len) {
    printf("swctl: switch");
    each_attr(m + 20, len - 20, [](attr_view a) {
      switch (a.type) {
        case A_ID: printf(" id=%u", a.u32()); break;
        case A_DEV_NAME: printf(" dev=%s", a.str()); break;
        case A_ALIAS: printf(" alias=%s", a.str()); break;
        case A_NAME: printf(" name=\"%s\"", a.str()); break;
        case A_VLANS: printf(" vlans=%u", a.u32()); break;
        case A_PORTS: printf(" ports=%u", a.u32()); break;
        case A_CPU_PORT: printf(" cpu=%u", a.u32()); break;
        case A_PORTMAP: {
          printf(" portmap=[");
          each_attr(a.data, a.len, [](attr_view p) {
            const char *seg = nullptr;
            unsigned virt = 0;
            each_attr(p.data, p.len, [&](attr_view f) {
              if (f.type == 1) seg = f.str();
              if (f.type == 2) virt = f.u32();
            });
            // A port that came without a segment name prints as "-", which keeps the position of
            // the ports after it in the list.
            if (seg)
              printf(" %s:%u", seg, virt);
            else
              printf(" -");
          });
          printf(" ]");
          break;
        }
        default: printf(" %u", a.type); break;
      }
    });
    printf("\n");
  });
  printf("swctl: dump end err=%d switches=%d done=%d\n", res.err, res.msgs, res.done);
}

// Maps a scope word to its list command, or 0 for an unknown word; callers must test for 0 before
// doing arithmetic on the result.
unsigned char list_cmd(const char *what) {
  if (!strcmp(what, "global")) return CMD_LIST_GLOBAL;
  if (!strcmp(what, "port")) return CMD_LIST_PORT;
  if (!strcmp(what, "vlan")) return CMD_LIST_VLAN;
  return 0;
}

// The attribute list of a switch; optionally printed.
struct attr_info {
  unsigned id, type;
  char name[40];
};
// Result of the latest list() call; the next call starts it afresh.
attr_info attrs[64];
int n_attrs;

// Each message describes one attribute. Its fields may come in any order, so they are gathered
// first and then stored and printed. Names are cut to 39 characters to leave room for the
// terminator.
result list(unsigned char cmd, unsigned id, bool print) {
  request r(family_id, NLM_F_REQUEST | NLM_F_ACK, cmd);
  r.u32(A_ID, id);
  r.send();
  n_attrs = 0;
  return collect([print](const unsigned char *m, unsigned len) {
    attr_info ai = {};
    const char *desc = nullptr;
    each_attr(m + 20, len - 20, [&](attr_view a) {
      if (a.type == A_OP_ID) ai.id = a.u32();
      if (a.type == A_OP_TYPE) ai.type = a.u32();
      if (a.type == A_OP_NAME) {
        size_t n = strlen(a.str());
        if (n >= sizeof ai.name) n = sizeof ai.name - 1;
        memcpy(ai.name, a.str(), n);
        ai.name[n] = 0;
      }
      if (a.type == A_OP_DESCRIPTION) desc = a.str();
    });
    // Past 64 attributes nothing more is stored, though the messages are still counted and, if
    // asked for, printed.
    if (n_attrs < 64) attrs[n_attrs++] = ai;
    if (print) printf("swctl: attr %u type %u %s: %s\n", ai.id, ai.type, ai.name, desc ? desc : "-");
  });
}

// Fetches the list anew on each call, then takes the first entry of that name. The pointer leads
// into attrs and its entry changes with the next list(). A list request that failed leaves no
// entries, and so gives nullptr too.
const attr_info *find_attr(unsigned char list_command, unsigned id, const char *name) {
  list(list_command, id, false);
  for (int i = 0; i < n_attrs; i++)
    if (!strcmp(attrs[i].name, name)) return &attrs[i];
  return nullptr;
}

// The value's attribute type, not the type from the list, decides how it is printed. An
// acknowledgement alone never gets here, so a set answered only by one prints no value.
void print_value(const char *name, const unsigned char *m, unsigned len) {
  each_attr(m + 20, len - 20, [name](attr_view a) {
    if (a.type == A_OP_VALUE_INT) printf("swctl: %s = %u\n", name, a.u32());
    if (a.type == A_OP_VALUE_STR) {
      // Long texts go line by line.
      printf("swctl: %s =\n", name);
      const char *s = a.str();
      while (*s) {
        const char *nl = strchr(s, '\n');
        unsigned n = nl ? unsigned(nl - s) : (unsigned)strlen(s);
        char line[256];
        // A longer line comes out in pieces, since s moves on by what was copied: 300 characters
        // print as 255 and then 45.
        if (n >= sizeof line) n = sizeof line - 1;
        memcpy(line, s, n);
        line[n] = 0;
        printf("swctl: | %s\n", line);
        s += n;
        if (*s == '\n') s++;
      }
    }
    if (a.type == A_OP_VALUE_PORTS) {
      printf("swctl: %s =", name);
      each_attr(a.data, a.len, [](attr_view p) {
        unsigned id = 0;
        bool tagged = false;
        each_attr(p.data, p.len, [&](attr_view f) {
          if (f.type == 1) id = f.u32();
          if (f.type == 2) tagged = true;
        });
        printf(" %u%s", id, tagged ? "t" : "");
      });
      printf("\n");
    }
    if (a.type == A_OP_VALUE_LINK) {
      // Apart from the speed these fields carry no data: being present means true. Speed and
      // duplex are printed only while the link is up.
      bool link = false, duplex = false, aneg = false, txf = false, rxf = false, e100 = false, e1000 = false;
      unsigned speed = 0;
      each_attr(a.data, a.len, [&](attr_view f) {
        switch (f.type) {
          case 1: link = true; break;
          case 2: duplex = true; break;
          case 3: aneg = true; break;
          case 4: txf = true; break;
          case 5: rxf = true; break;
          case 6: speed = f.u32(); break;
          case 7: e100 = true; break;
          case 8: e1000 = true; break;
        }
      });
      printf("swctl: %s = %s", name, link ? "up" : "down");
      if (link) printf(" speed %u %s", speed, duplex ? "full" : "half");
      if (aneg) printf(" aneg");
      if (txf) printf(" txflow");
      if (rxf) printf(" rxflow");
      if (e100) printf(" eee100");
      if (e1000) printf(" eee1000");
      printf("\n");
    }
  });
}

// Up to 12 words, as pointers into the line that split() cut up; they last no longer than that
// line does.
struct words {
  char *w[12];
  int n = 0;
};
// Cuts the line in place by writing terminators over the separators. A quoted stretch becomes one
// word without its quotes, so "a b" stays whole; there is no escape for a quote inside it. Words
// after the twelfth are dropped.
words split(char *line) {
  words ws;
  char *p = line;
  while (*p && ws.n < 12) {
    while (*p == ' ' || *p == '\t') p++;
    if (!*p) break;
    if (*p == '"') {
      ws.w[ws.n++] = ++p;
      while (*p && *p != '"') p++;
    } else {
      ws.w[ws.n++] = p;
      while (*p && *p != ' ' && *p != '\t') p++;
    }
    if (*p) *p++ = 0;
  }
  return ws;
}

// get/set: [global ID NAME | port ID N NAME | vlan ID N NAME] [VALUE...]
void get_set(bool set, words &ws) {
  if (ws.n < 4) {
    printf("swctl: usage\n");
    return;
  }
  const char *scope = ws.w[1];
  unsigned id = parse_num(ws.w[2]);
  bool global = !strcmp(scope, "global");
  // Position of the name: "get global 0 NAME" has it at 3, while "get port 0 5 NAME" has the port
  // number there and the name at 4.
  int ni = global ? 3 : 4;
  if (ws.n <= ni) {
    printf("swctl: usage\n");
    return;
  }
  unsigned index = global ? 0 : parse_num(ws.w[3]);
  const char *name = ws.w[ni];
  unsigned char lc = list_cmd(scope);
  if (!lc) {
    printf("swctl: usage\n");
    return;
  }
  const attr_info *ai = find_attr(lc, id, name);
  if (!ai) {
    printf("swctl: %s: no such attribute\n", name);
    return;
  }
  // A copy, because find_attr's result lies in the table that list() refills.
  attr_info a = *ai;
  // Relies on the order of the command enum: for port, 6 + 1 = 7 gets and 6 + 2 = 8 sets.
  unsigned char cmd = (unsigned char)(lc + (set ? 2 : 1));
  request r(family_id, NLM_F_REQUEST | NLM_F_ACK, cmd);
  r.u32(A_ID, id).u32(A_OP_ID, a.id);
  if (!strcmp(scope, "port")) r.u32(A_OP_PORT, index);
  if (!strcmp(scope, "vlan")) r.u32(A_OP_VLAN, index);
  // The value: everything after the name.
  char value[256] = "";
  for (int i = ni + 1; i < ws.n; i++) {
    if (i > ni + 1) strcat(value, " ");
    if (strlen(value) + strlen(ws.w[i]) < sizeof value - 2) strcat(value, ws.w[i]);
  }
  // The type from the list picks the encoding. An attribute of type T_NOVAL matches no branch and
  // is sent without a value.
  if (set) {
    if (a.type == T_INT) {
      r.u32(A_OP_VALUE_INT, parse_num(value));
    } else if (a.type == T_STRING) {
      r.str(A_OP_VALUE_STR, value);
    } else if (a.type == T_PORTS) {
      r.open(A_OP_VALUE_PORTS);
      words ps = split(value);
      // "0t 1 2" becomes three nested entries: port 0 with the tagged flag, then ports 1 and 2
      // without it. parse_num stops at the 't', so the mark does not disturb the number.
      for (int i = 0; i < ps.n; i++) {
        r.open(A_PORT).u32(1, parse_num(ps.w[i]));
        if (strchr(ps.w[i], 't')) r.flag(2);
        r.close();
      }
      r.close();
    } else if (a.type == T_LINK) {
      r.open(A_OP_VALUE_LINK);
      // Each comma is overwritten to end the current item: "speed=100,duplex,aneg" adds field 6
      // with 100, then flags 2 and 3, the same numbers print_value reads back. Unknown items are
      // skipped.
      for (char *p = value; *p;) {
        char *c = strchr(p, ',');
        if (c) *c = 0;
        if (!strncmp(p, "speed=", 6)) r.u32(6, parse_num(p + 6));
        if (!strcmp(p, "duplex")) r.flag(2);
        if (!strcmp(p, "aneg")) r.flag(3);
        if (!c) break;
        p = c + 1;
      }
      r.close();
    }
  }
  r.send();
  result res = collect([name](const unsigned char *m, unsigned len) { print_value(name, m, len); });
  printf("swctl: %s %s err=%d\n", set ? "set" : "get", name, res.err);
}

// raw CMD key=value...: a request of the test's own making.
void raw(words &ws) {
  // The command number goes out unchecked against the enum, so a test can also see how an unknown
  // command is answered.
  request r(family_id, NLM_F_REQUEST | NLM_F_ACK, (unsigned char)parse_num(ws.w[1]));
  // Attributes are added in the order typed, and a repeated key adds its attribute again. Words
  // without '=' and unknown keys add nothing.
  for (int i = 2; i < ws.n; i++) {
    char *eq = strchr(ws.w[i], '=');
    if (!eq) continue;
    *eq = 0;
    const char *k = ws.w[i];
    unsigned v = parse_num(eq + 1);
    if (!strcmp(k, "id")) r.u32(A_ID, v);
    if (!strcmp(k, "op")) r.u32(A_OP_ID, v);
    if (!strcmp(k, "port")) r.u32(A_OP_PORT, v);
    if (!strcmp(k, "vlan")) r.u32(A_OP_VLAN, v);
    if (!strcmp(k, "int")) r.u32(A_OP_VALUE_INT, v);
    if (!strcmp(k, "short")) r.attr(A_OP_VALUE_INT, &v, 2);  // a value too short for its type
    if (!strcmp(k, "ports")) {
      // v entries naming ports 0, 1, ...
      r.open(A_OP_VALUE_PORTS);
      for (unsigned p = 0; p < v; p++) r.open(A_PORT).u32(1, p).close();
      r.close();
    }
    if (!strcmp(k, "noid")) {
      // A port entry without its id.
      r.open(A_OP_VALUE_PORTS).open(A_PORT).flag(2).close().close();
    }
    if (!strcmp(k, "badnest")) {
      // A port-list nest whose entry claims more bytes than it has.
      r.open(A_OP_VALUE_PORTS);
      // The nest itself ends up 8 bytes long, its own header and this one, while the entry inside
      // claims 200.
      unsigned short h[2] = {200, A_PORT};
      r.bytes(h, 4);
      r.close();
    }
  }
  r.send();
  // Answers are only counted; their contents are not printed.
  result res = collect([](const unsigned char *, unsigned) {});
  printf("swctl: raw %s err=%d msgs=%d\n", ws.w[1], res.err, res.msgs);
}

void ifup(const char *dev, const char *prefix) {
  unsigned addr;
  int plen;
  if (!parse_prefix(prefix, &addr, &plen)) {
    printf("swctl: bad address\n");
    return;
  }
  int rfd = rtnl_open();
  int index = if_index(rfd, dev);
  // When the device has no index, the lookup's own result is reported in place of the address
  // call's.
  int err = index > 0 ? rtnl_addr_add(rfd, index, addr, plen, 0) : index;
  int up = if_set_up(rfd, dev, true);
  sys_close(rfd);
  printf("swctl: ifup %s addr=%d up=%d\n", dev, err, up);
}

// The name is cut to 23 characters; the zeroed request supplies the terminator.
void vlan(const char *dev, const char *vid) {
  vu_vlan_request a = {};  // command 0: add
  memcpy(a.device1, dev, strlen(dev) < 23 ? strlen(dev) : 23);
  a.u.value = parse_num(vid);
  int s = (int)sys_socket(AF_INET, SOCK_DGRAM, 0);
  long err = sys_ioctl(s, SIOCSIFVLAN, &a);
  sys_close(s);
  printf("swctl: vlan %s.%s err=%ld\n", dev, vid, err);
}

// The text must be exactly 17 characters, six pairs of digits and five separators; otherwise no
// ioctl is made and -EINVAL is printed. The struct matches the 32-byte interface request: the
// name, then a socket address made of family and data.
void hwaddr(const char *dev, const char *text) {
  struct {
    char name[16];
    unsigned short family;  // 1: Ethernet
    unsigned char addr[14];
  } ifr = {};
  memcpy(ifr.name, dev, strlen(dev) < 15 ? strlen(dev) : 15);
  ifr.family = 1;
  auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 32) - 'a' + 10; };
  bool ok = strlen(text) == 17;
  // Pair i starts at character 3 * i, stepping over the separators: "1a" gives 1 * 16 + 10 = 26.
  // The | 32 in digit folds capitals to lower case.
  for (int i = 0; ok && i < 6; i++) ifr.addr[i] = (unsigned char)(digit(text[3 * i]) * 16 + digit(text[3 * i + 1]));
  int s = (int)sys_socket(AF_INET, SOCK_DGRAM, 0);
  long err = ok ? sys_ioctl(s, SIOCSIFHWADDR, &ifr) : -EINVAL;
  sys_close(s);
  printf("swctl: hwaddr %s err=%ld\n", dev, err);
}

// Creates the bridge, adds each device and brings the bridge up last. A step that fails does not
// stop the later ones; every result goes into the printed line.
void bridge(words &ws) {
  constexpr unsigned SIOCBRADDBR = 0x89a0, SIOCBRADDIF = 0x89a2;
  int s = (int)sys_socket(AF_INET, SOCK_DGRAM, 0);
  char name[32] = {};
  memcpy(name, ws.w[1], strlen(ws.w[1]) < 15 ? strlen(ws.w[1]) : 15);
  long made = sys_ioctl(s, SIOCBRADDBR, name);
  int rfd = rtnl_open();
  // One line, written at once, so that the kernel's messages cannot split it.
  char out[256];
  int n = snprintf(out, sizeof out, "swctl: bridge %s %ld", ws.w[1], made);
  for (int i = 2; i < ws.n; i++) {
    struct {
      char name[16];
      int ifindex;
      unsigned char pad[12];
    } ifr = {};
    // The request names the bridge, while the device to add is given by its index.
    memcpy(ifr.name, name, 16);
    ifr.ifindex = if_index(rfd, ws.w[i]);
    long r = sys_ioctl(s, SIOCBRADDIF, &ifr);
    // n can reach the buffer's size when text was cut off; from then on nothing is appended, as
    // the remaining size would wrap round to a huge number.
    if (n < (int)sizeof out) n += snprintf(out + n, sizeof out - n, " %s=%ld", ws.w[i], r);
  }
  int up = if_set_up(rfd, ws.w[1], true);
  printf("%s up=%d\n", out, up);
  sys_close(rfd);
  sys_close(s);
}

// Reads one byte at a time, so nothing after the newline is taken from the next command. An empty
// line gives 0, which main skips, while -1 means that input ended or failed before any character
// came.
int read_line(char *buf, unsigned size) {
  unsigned n = 0;
  for (;;) {
    char c;
    long r = sys_read(0, &c, 1);
    if (r <= 0) return n ? (int)n : -1;
    if (c == '\r') continue;
    if (c == '\n') break;
    // Characters that do not fit are dropped, but reading goes on to the newline so that the rest
    // is not taken for another command.
    if (n + 1 < size) buf[n++] = c;
  }
  buf[n] = 0;
  return (int)n;
}

}  // namespace

// Mounts what the file commands need, opens the one generic-netlink socket used for the whole run,
// then serves a line at a time until "quit" or the end of input, and powers the board off.
int main(int, char **, char **) {
  // The LED files are in /sys; the network settings in /proc/sys.
  sys_mkdir("/sys", 0755);
  sys_mount("sysfs", "/sys", "sysfs", 0, nullptr);
  sys_mkdir("/proc", 0555);
  sys_mount("proc", "/proc", "proc", 0, nullptr);
  fd = (int)sys_socket(AF_NETLINK, SOCK_RAW, NETLINK_GENERIC);
  sockaddr_nl a = {AF_NETLINK, 0, 0, 0};
  sys_bind(fd, &a, sizeof a);
  char line[512];
  for (;;) {
    printf("swctl: ready\n");
    if (read_line(line, sizeof line) < 0) break;
    words ws = split(line);
    if (!ws.n) continue;
    const char *c = ws.w[0];
    // Looks the family up before the first command not listed here, which prints the family record
    // ahead of that command's own output. The listed ones either do the lookup themselves or make
    // no use of the family. After a failed lookup the next such command tries again.
    if (!family_id && strcmp(c, "family") && strcmp(c, "quit") && strcmp(c, "ifup") && strcmp(c, "bridge") &&
        strcmp(c, "vlan") && strcmp(c, "hwaddr")) {
      family();
    }
    if (!strcmp(c, "family")) {
      family();
    } else if (!strcmp(c, "dump")) {
      dump();
    } else if (!strcmp(c, "list") && ws.n >= 3) {
      unsigned char lc = list_cmd(ws.w[1]);
      // An unknown scope is still sent, as command 99, which is none of the enum's, so the printed
      // error comes from the exchange itself.
      result r = list(lc ? lc : 99, parse_num(ws.w[2]), true);
      printf("swctl: list end err=%d attrs=%d done=%d\n", r.err, r.msgs, r.done);
    } else if (!strcmp(c, "get")) {
      get_set(false, ws);
    } else if (!strcmp(c, "set")) {
      get_set(true, ws);
    } else if (!strcmp(c, "raw") && ws.n >= 2) {
      raw(ws);
    } else if (!strcmp(c, "ifup") && ws.n >= 3) {
      ifup(ws.w[1], ws.w[2]);
    } else if (!strcmp(c, "bridge") && ws.n >= 3) {
      bridge(ws);
    } else if (!strcmp(c, "vlan") && ws.n >= 3) {
      vlan(ws.w[1], ws.w[2]);
    } else if (!strcmp(c, "hwaddr") && ws.n >= 3) {
      hwaddr(ws.w[1], ws.w[2]);
    } else if (!strcmp(c, "cat") && ws.n >= 2) {
      const char *t = read_text(ws.w[1]);
      printf("swctl: cat %s: %s", ws.w[1], t ? t : "(unreadable)\n");
    } else if (!strcmp(c, "write") && ws.n >= 3) {
      printf("swctl: write %s: %ld\n", ws.w[1], write_text(ws.w[1], ws.w[2]));
    } else if (!strcmp(c, "unpriv")) {
      printf("swctl: unpriv %ld\n", sys_setuid_call(1000));
    } else if (!strcmp(c, "sleep") && ws.n >= 2) {
      sleep_ms(parse_num(ws.w[1]));
    } else if (!strcmp(c, "quit")) {
      break;
    } else {
      printf("swctl: unknown command %s\n", c);
    }
  }
  printf("swctl: bye\n");
  sys_power_off();
  return 0;
}
