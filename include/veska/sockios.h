// Socket and device ioctl numbers: the requests a socket's ioctl hands to
// its family, to the device layer or to the bridge, all in one list so
// each number has one spelling.
#pragma once

// Queue sizes and the urgent mark, in this processor's numbering.
constexpr unsigned SIOCINQ = 0x467F, SIOCATMARK = 0x40047307, SIOCOUTQ = 0x7472, SIOCOUTQNSD = 0x894B;

// The last packet's receive time.
constexpr unsigned SIOCGSTAMP = 0x8906, SIOCGSTAMPNS = 0x8907;

// Interface requests.
constexpr unsigned SIOCGIFNAME = 0x8910, SIOCGIFCONF = 0x8912, SIOCGIFFLAGS = 0x8913, SIOCSIFFLAGS = 0x8914,
                   SIOCGIFADDR = 0x8915, SIOCSIFADDR = 0x8916, SIOCGIFDSTADDR = 0x8917, SIOCSIFDSTADDR = 0x8918,
                   SIOCGIFBRDADDR = 0x8919, SIOCSIFBRDADDR = 0x891a, SIOCGIFNETMASK = 0x891b,
                   SIOCSIFNETMASK = 0x891c, SIOCGIFMETRIC = 0x891d, SIOCSIFMETRIC = 0x891e, SIOCGIFMTU = 0x8921,
                   SIOCSIFMTU = 0x8922, SIOCSIFNAME = 0x8923, SIOCSIFHWADDR = 0x8924, SIOCGIFHWADDR = 0x8927,
                   SIOCGIFSLAVE = 0x8929, SIOCSIFSLAVE = 0x8930, SIOCADDMULTI = 0x8931, SIOCDELMULTI = 0x8932,
                   SIOCGIFINDEX = 0x8933, SIOCSIFPFLAGS = 0x8934, SIOCGIFPFLAGS = 0x8935, SIOCDIFADDR = 0x8936,
                   SIOCSIFHWBROADCAST = 0x8937, SIOCGIFTXQLEN = 0x8942, SIOCSIFTXQLEN = 0x8943,
                   SIOCETHTOOL = 0x8946, SIOCWANDEV = 0x894a, SIOCGIFMAP = 0x8970, SIOCSIFMAP = 0x8971;

// Bonding, bridging, hardware time stamps and the drivers' private range.
constexpr unsigned SIOCBONDENSLAVE = 0x8990, SIOCBONDRELEASE = 0x8991, SIOCBONDSETHWADDR = 0x8992,
                   SIOCBONDSLAVEINFOQUERY = 0x8993, SIOCBONDINFOQUERY = 0x8994, SIOCBONDCHANGEACTIVE = 0x8995;
constexpr unsigned SIOCGIFBR = 0x8940, SIOCSIFBR = 0x8941, SIOCBRADDBR = 0x89a0, SIOCBRDELBR = 0x89a1,
                   SIOCBRADDIF = 0x89a2, SIOCBRDELIF = 0x89a3;
constexpr unsigned SIOCSHWTSTAMP = 0x89b0, SIOCGHWTSTAMP = 0x89b1, SIOCDEVPRIVATE = 0x89f0;
