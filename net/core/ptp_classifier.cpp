// The PTP event-message classifier: one classic program, built at start-up
// and run on frames from their Ethernet header. Offsets below count from
// that header; an IPv4 header's length comes from its first byte (ldxb
// 4*([n]&0xf)), IPv6 is taken with its fixed 40 bytes only.
#include <veska/filter.h>
#include <veska/panic.h>
#include <veska/ptp_classify.h>
#include <veska/skbuff.h>

namespace {

bpf_prog *ptp_insns;

constexpr sock_filter stmt(u16 code, u32 k) { return sock_filter{code, 0, 0, k}; }
constexpr sock_filter jump(u16 code, u32 k, u8 jt, u8 jf) { return sock_filter{code, jt, jf, k}; }

constexpr u16 LDH = BPF_LD | BPF_H | BPF_ABS, LDB = BPF_LD | BPF_B | BPF_ABS, LDH_IND = BPF_LD | BPF_H | BPF_IND,
              LDXB_MSH = BPF_LDX | BPF_B | BPF_MSH, JEQ = BPF_JMP | BPF_JEQ | BPF_K, JSET = BPF_JMP | BPF_JSET | BPF_K,
              AND = BPF_ALU | BPF_AND | BPF_K, OR = BPF_ALU | BPF_OR | BPF_K, RET_A = BPF_RET | BPF_A,
              RET_K = BPF_RET | BPF_K;

// Each transport block ends in its own "not PTP"; jump offsets count the
// instructions skipped after the jump.
constexpr sock_filter ptp_filter[] = {
    /*  0 */ stmt(LDH, 12),                      // EtherType
    /*  1 */ jump(JEQ, ETH_P_IP, 3, 0),          // -> 5
    /*  2 */ jump(JEQ, ETH_P_IPV6, 14, 0),       // -> 17
    /*  3 */ jump(JEQ, ETH_P_8021Q, 22, 0),      // -> 26
    /*  4 */ jump(JEQ, ETH_P_1588, 53, 60),      // -> 58, else 65
    // UDP over IPv4
    /*  5 */ stmt(LDB, 23),                      // protocol
    /*  6 */ jump(JEQ, 17, 0, 9),                // else 16
    /*  7 */ stmt(LDH, 20),                      // fragment field
    /*  8 */ jump(JSET, 0x1fff, 7, 0),           // fragment -> 16
    /*  9 */ stmt(LDXB_MSH, 14),                 // X = IP header length
    /* 10 */ stmt(LDH_IND, 16),                  // UDP destination port
    /* 11 */ jump(JEQ, PTP_EV_PORT, 0, 4),       // else 16
    /* 12 */ stmt(LDH_IND, 22),                  // PTP header, first word
    /* 13 */ stmt(AND, PTP_CLASS_VMASK),
    /* 14 */ stmt(OR, PTP_CLASS_IPV4),
    /* 15 */ stmt(RET_A, 0),
    /* 16 */ stmt(RET_K, PTP_CLASS_NONE),
    // UDP over IPv6
    /* 17 */ stmt(LDB, 20),                      // next header
    /* 18 */ jump(JEQ, 17, 0, 6),                // else 25
    /* 19 */ stmt(LDH, 56),                      // UDP destination port
    /* 20 */ jump(JEQ, PTP_EV_PORT, 0, 4),       // else 25
    /* 21 */ stmt(LDH, 62),                      // PTP header, first word
    /* 22 */ stmt(AND, PTP_CLASS_VMASK),
    /* 23 */ stmt(OR, PTP_CLASS_IPV6),
    /* 24 */ stmt(RET_A, 0),
    /* 25 */ stmt(RET_K, PTP_CLASS_NONE),
    // One 802.1Q tag: the same, four bytes further on
    /* 26 */ stmt(LDH, 16),                      // inner EtherType
    /* 27 */ jump(JEQ, ETH_P_1588, 2, 0),        // -> 30
    /* 28 */ jump(JEQ, ETH_P_IP, 8, 0),          // -> 37
    /* 29 */ jump(JEQ, ETH_P_IPV6, 19, 35),      // -> 49, else 65
    /* 30 */ stmt(LDB, 18),                      // PTP message type
    /* 31 */ jump(JSET, PTP_GEN_BIT, 4, 0),      // general message -> 36
    /* 32 */ stmt(LDH, 18),
    /* 33 */ stmt(AND, PTP_CLASS_VMASK),
    /* 34 */ stmt(OR, PTP_CLASS_VLAN | PTP_CLASS_L2),
    /* 35 */ stmt(RET_A, 0),
    /* 36 */ stmt(RET_K, PTP_CLASS_NONE),
    /* 37 */ stmt(LDB, 27),                      // protocol
    /* 38 */ jump(JEQ, 17, 0, 9),                // else 48
    /* 39 */ stmt(LDH, 24),                      // fragment field
    /* 40 */ jump(JSET, 0x1fff, 7, 0),           // fragment -> 48
    /* 41 */ stmt(LDXB_MSH, 18),
    /* 42 */ stmt(LDH_IND, 20),                  // UDP destination port
    /* 43 */ jump(JEQ, PTP_EV_PORT, 0, 4),       // else 48
    /* 44 */ stmt(LDH_IND, 26),
    /* 45 */ stmt(AND, PTP_CLASS_VMASK),
    /* 46 */ stmt(OR, PTP_CLASS_VLAN | PTP_CLASS_IPV4),
    /* 47 */ stmt(RET_A, 0),
    /* 48 */ stmt(RET_K, PTP_CLASS_NONE),
    /* 49 */ stmt(LDB, 24),                      // next header
    /* 50 */ jump(JEQ, 17, 0, 6),                // else 57
    /* 51 */ stmt(LDH, 60),                      // UDP destination port
    /* 52 */ jump(JEQ, PTP_EV_PORT, 0, 4),       // else 57
    /* 53 */ stmt(LDH, 66),
    /* 54 */ stmt(AND, PTP_CLASS_VMASK),
    /* 55 */ stmt(OR, PTP_CLASS_VLAN | PTP_CLASS_IPV6),
    /* 56 */ stmt(RET_A, 0),
    /* 57 */ stmt(RET_K, PTP_CLASS_NONE),
    // PTP directly over Ethernet
    /* 58 */ stmt(LDB, 14),                      // PTP message type
    /* 59 */ jump(JSET, PTP_GEN_BIT, 4, 0),      // general message -> 64
    /* 60 */ stmt(LDH, 14),
    /* 61 */ stmt(AND, PTP_CLASS_VMASK),
    /* 62 */ stmt(OR, PTP_CLASS_L2),
    /* 63 */ stmt(RET_A, 0),
    /* 64 */ stmt(RET_K, PTP_CLASS_NONE),
    // Anything else
    /* 65 */ stmt(RET_K, PTP_CLASS_NONE),
};
constexpr unsigned PTP_FILTER_LEN = sizeof(ptp_filter) / sizeof(ptp_filter[0]);
static_assert(PTP_FILTER_LEN == 66);

}  // namespace

unsigned int ptp_classify_raw(const skbuff *skb) { return bpf_prog_run(ptp_insns, skb); }

int ptp_classifier_init() {
  sock_fprog_kern fprog = {PTP_FILTER_LEN, ptp_filter};
  int err = bpf_prog_create(&ptp_insns, &fprog);
  if (err) panic("ptp_classifier_init: cannot build the classifier (%d)", err);
  return 0;
}
