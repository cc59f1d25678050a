// The classifier of Precision Time Protocol event messages, for drivers
// that time-stamp them: a classic filter built once at socket-layer
// start-up and run on frames that start at their Ethernet header.
#pragma once
#include <veska/types.h>

struct skbuff;

// Class values: the PTP version in the low four bits, the transport above.
constexpr unsigned int PTP_CLASS_NONE = 0x00;
constexpr unsigned int PTP_CLASS_V1 = 0x01;
constexpr unsigned int PTP_CLASS_V2 = 0x02;
constexpr unsigned int PTP_CLASS_VMASK = 0x0f;
constexpr unsigned int PTP_CLASS_IPV4 = 0x10;
constexpr unsigned int PTP_CLASS_IPV6 = 0x20;
constexpr unsigned int PTP_CLASS_L2 = 0x40;
constexpr unsigned int PTP_CLASS_PMASK = 0x70;
constexpr unsigned int PTP_CLASS_VLAN = 0x80;
constexpr unsigned int PTP_EV_PORT = 319;
constexpr unsigned int PTP_GEN_BIT = 0x08;

// Builds the classifier; a failure stops the system.
int ptp_classifier_init();
// The class of a frame whose data starts at its Ethernet header.
[[nodiscard]] unsigned int ptp_classify_raw(const skbuff *skb);
