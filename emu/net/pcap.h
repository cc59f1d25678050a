// Capture files in the classic pcap format (microsecond stamps, Ethernet
// link type), written with stamps taken from emulated time so that a run
// records the same bytes every time.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace emu {

struct PcapRecord {
  uint64_t usec;  // time stamp in microseconds
  std::vector<uint8_t> data;
};

class PcapWriter {
 public:
  // Throws std::runtime_error when the file cannot be created.
  explicit PcapWriter(const std::string &path);
  ~PcapWriter();
  PcapWriter(const PcapWriter &) = delete;
  PcapWriter &operator=(const PcapWriter &) = delete;
  void write(uint64_t usec, const uint8_t *data, size_t len);
  void flush();

 private:
  FILE *f_;
};

// Reads every record; throws std::runtime_error on a missing or malformed
// file. Both byte orders and the nanosecond variant are accepted.
std::vector<PcapRecord> pcap_read(const std::string &path);

}  // namespace emu
