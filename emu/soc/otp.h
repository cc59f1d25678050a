// The one-time-programmable memory of the AR933x and AR934x (physical
// 0x18114000): 512 bytes read a byte address at a time. A read in the
// word window starts the fetch of word (address / 4); the status word then
// reads 4 (done) and the data word holds it, byte (address % 4) at bits
// 8 × (address % 4). `-otp FILE[,status=N]` gives the contents (the file's
// bytes at their offsets, the rest zero) and, for tests, another status;
// `-otp mac=MAC` contents that hold one MAC-address record.
#pragma once
#include <array>
#include <cstdint>
#include <string>

#include "bus.h"

namespace emu {

class Otp : public MmioDevice {
 public:
  static constexpr uint32_t kBase = 0x18114000, kSize = 0x2000, kBytes = 512;
  static constexpr uint32_t kStatus = 0x1f18, kData = 0x1f1c, kDone = 4;
  const char *name() const override { return "otp"; }
  bool read(uint32_t offset, unsigned size, uint32_t &value) override;
  bool write(uint32_t, unsigned, uint32_t) override { return false; }
  // Loads `setting` ("FILE[,status=N]" or "mac=MAC[,status=N]"); returns
  // an error message or "".
  std::string load(const std::string &setting);
  void reset() { data_ = 0; }

 private:
  std::array<uint8_t, kBytes> bytes_{};
  uint32_t status_ = kDone;
  uint32_t data_ = 0;
};

}  // namespace emu
