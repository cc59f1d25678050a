/*
 * Serves a 512-byte image through a fetch, status and data sequence, and fills it from a setting
 * string. A window read moves the word into data_ and itself returns 0. The guest must then read
 * kData before another window read replaces the word.
 */
#include "soc/otp.h"

#include <cstdio>
#include <cstdlib>

namespace emu {

bool Otp::read(uint32_t offset, unsigned size, uint32_t &value) {
  if (size != 4 || (offset & 3)) return false;
  if (offset < kBytes) {
    const uint32_t w = offset & ~3u;
    // Bytes 11 22 33 44 become 0x44332211; the cast keeps the top byte out of the sign bit of an
    // int.
    data_ = bytes_[w] | bytes_[w + 1] << 8 | bytes_[w + 2] << 16 | static_cast<uint32_t>(bytes_[w + 3]) << 24;
    value = 0;
    return true;
  }
  if (offset == kStatus) {
    value = status_;
    return true;
  }
  if (offset == kData) {
    value = data_;
    return true;
  }
  return false;
}

std::string Otp::load(const std::string &setting) {
  std::string file = setting;
  const size_t comma = setting.find(',');
  if (comma != std::string::npos) {
    file = setting.substr(0, comma);
    const std::string rest = setting.substr(comma + 1);
    if (rest.rfind("status=", 0) != 0) return "-otp: unknown setting '" + rest + "'";
    char *end = nullptr;
    const unsigned long v = strtoul(rest.c_str() + 7, &end, 0);
    // Rejects an empty number as well as trailing text.
    if (!end || *end || end == rest.c_str() + 7) return "-otp: bad status '" + rest + "'";
    status_ = static_cast<uint32_t>(v);
  }
  if (file.rfind("mac=", 0) == 0) {
    // One code-0 record at the top: its header (code in the top three bits
    // of byte 511, length 8 in bytes 510-509), the address from byte 505
    // down; the zeros below end the records.
    unsigned m[6];
    // Catches text after the sixth byte: sscanf then returns 7 and the address is refused.
    char tail;
    if (sscanf(file.c_str() + 4, "%2x:%2x:%2x:%2x:%2x:%2x%c", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5],
               &tail) != 6)
      return "-otp: bad address '" + file.substr(4) + "'";
    bytes_.fill(0);
    bytes_[510] = 0x00;
    bytes_[509] = 0x80;
    for (int i = 0; i < 6; i++) bytes_[505 - i] = static_cast<uint8_t>(m[i]);
    return "";
  }
  FILE *f = fopen(file.c_str(), "rb");
  if (!f) return "cannot open OTP contents " + file;
  const size_t n = fread(bytes_.data(), 1, bytes_.size(), f);
  // One extra read tells a longer file from one of exactly 512 bytes.
  const bool longer = fgetc(f) != EOF;
  fclose(f);
  if (longer) return "OTP contents " + file + " are longer than 512 bytes";
  (void)n;
  return "";
}

}  // namespace emu
