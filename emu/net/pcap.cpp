/*
 * Writes Ethernet frames as pcap records and reads such captures back into memory. The writer
 * emits the file header once, in its constructor, and each later write appends a 16-byte record
 * header and the frame bytes. The reader first works out byte order and stamp unit from the magic
 * number, and its decoding of the remaining fields depends on those two flags.
 */
#include "net/pcap.h"

#include <cstring>
#include <stdexcept>

namespace emu {

namespace {

constexpr uint32_t kMagicUsec = 0xa1b2c3d4, kMagicNsec = 0xa1b23c4d;
constexpr uint32_t kLinkEthernet = 1, kSnapLen = 65535;

void put32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }  // host order, as the magic says
void put16(uint8_t *p, uint16_t v) { memcpy(p, &v, 2); }

uint32_t get32(const uint8_t *p, bool swap) {
  uint32_t v;
  memcpy(&v, p, 4);
  return swap ? __builtin_bswap32(v) : v;
}

}  // namespace

PcapWriter::PcapWriter(const std::string &path) : f_(fopen(path.c_str(), "wb")) {
  if (!f_) throw std::runtime_error("cannot create capture file " + path);
  uint8_t h[24] = {};
  put32(h, kMagicUsec);
  put16(h + 4, 2);
  put16(h + 6, 4);
  put32(h + 16, kSnapLen);
  put32(h + 20, kLinkEthernet);
  fwrite(h, 1, sizeof h, f_);
}

PcapWriter::~PcapWriter() {
  if (f_) fclose(f_);
}

// A stamp of 1500000 is stored as 1 second and 500000 microseconds. The length goes in twice, as
// captured and original size, since the frame is written whole; keep it within kSnapLen, or
// pcap_read refuses the record.
void PcapWriter::write(uint64_t usec, const uint8_t *data, size_t len) {
  uint8_t h[16];
  put32(h, static_cast<uint32_t>(usec / 1000000));
  put32(h + 4, static_cast<uint32_t>(usec % 1000000));
  put32(h + 8, static_cast<uint32_t>(len));
  put32(h + 12, static_cast<uint32_t>(len));
  fwrite(h, 1, sizeof h, f_);
  fwrite(data, 1, len, f_);
}

void PcapWriter::flush() { fflush(f_); }

std::vector<PcapRecord> pcap_read(const std::string &path) {
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) throw std::runtime_error("cannot open capture file " + path);
  std::vector<PcapRecord> out;
  uint8_t h[24];
  if (fread(h, 1, sizeof h, f) != sizeof h) {
    fclose(f);
    throw std::runtime_error(path + ": not a pcap file");
  }
  uint32_t magic;
  memcpy(&magic, h, 4);
  bool swap = false, nsec = false;
  if (magic == kMagicUsec || magic == kMagicNsec) {
    nsec = magic == kMagicNsec;
  } else if (__builtin_bswap32(magic) == kMagicUsec || __builtin_bswap32(magic) == kMagicNsec) {
    // A reversed magic means the file has the other byte order, so its later header fields need
    // swapping too.
    swap = true;
    nsec = __builtin_bswap32(magic) == kMagicNsec;
  } else {
    fclose(f);
    throw std::runtime_error(path + ": not a pcap file");
  }
  if (get32(h + 20, swap) != kLinkEthernet) {
    fclose(f);
    throw std::runtime_error(path + ": not an Ethernet capture");
  }
  for (;;) {
    uint8_t r[16];
    size_t n = fread(r, 1, sizeof r, f);
    // No bytes at a record boundary is the normal end; a partial header is an error.
    if (n == 0) break;
    uint32_t incl = get32(r + 8, swap);
    if (n != sizeof r || incl > kSnapLen) {
      fclose(f);
      throw std::runtime_error(path + ": truncated or malformed record");
    }
    PcapRecord rec;
    uint64_t frac = get32(r + 4, swap);
    rec.usec = uint64_t(get32(r, swap)) * 1000000 + (nsec ? frac / 1000 : frac);
    rec.data.resize(incl);
    if (fread(rec.data.data(), 1, incl, f) != incl) {
      fclose(f);
      throw std::runtime_error(path + ": truncated record");
    }
    out.push_back(std::move(rec));
  }
  fclose(f);
  return out;
}

}  // namespace emu
