// Writes a command line into an image's built-in buffer, found by the
// "CMDLINE:" marker in front of it, without relinking. The buffer holds 1024
// bytes including the terminating NUL.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Loads the whole image into memory, finds the single marker, replaces the buffer behind it and
// writes everything out, to OUTPUT or over IMAGE itself. Bad usage returns 2, other failures 1.
int main(int argc, char **argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: veska-cmdline IMAGE TEXT [OUTPUT]\n");
    return 2;
  }
  const std::string text = argv[2];
  const char *out = argc == 4 ? argv[3] : argv[1];
  std::ifstream f(argv[1], std::ios::binary);
  if (!f) {
    std::fprintf(stderr, "veska-cmdline: cannot open %s\n", argv[1]);
    return 1;
  }
  std::vector<char> img((std::istreambuf_iterator<char>(f)), {});
  const char marker[] = "CMDLINE:";
  constexpr size_t kBuf = 1024;
  size_t at = std::string::npos;
  // Only a marker with a full buffer behind it counts; an image under 1032 bytes never enters the
  // loop.
  for (size_t i = 0; i + 8 + kBuf <= img.size(); i++)
    if (std::memcmp(&img[i], marker, 8) == 0) {
      // Scanning goes on after a match, because a second one makes the target ambiguous.
      if (at != std::string::npos) {
        std::fprintf(stderr, "veska-cmdline: %s has more than one marker\n", argv[1]);
        return 1;
      }
      at = i + 8;
    }
  if (at == std::string::npos) {
    std::fprintf(stderr, "veska-cmdline: no command-line buffer in %s\n", argv[1]);
    return 1;
  }
  // 1023 bytes fit, 1024 don't, as the NUL needs the last one.
  if (text.size() >= kBuf) {
    std::fprintf(stderr, "veska-cmdline: text of %zu bytes does not fit the %zu-byte buffer\n", text.size(), kBuf);
    return 1;
  }
  // Clearing first removes the tail of a longer old text and supplies the NUL.
  std::memset(&img[at], 0, kBuf);
  std::memcpy(&img[at], text.data(), text.size());
  // Truncates the target, so this comes after the checks that can refuse.
  std::ofstream o(out, std::ios::binary | std::ios::trunc);
  o.write(img.data(), (std::streamsize)img.size());
  if (!o) {
    std::fprintf(stderr, "veska-cmdline: cannot write %s\n", out);
    return 1;
  }
  return 0;
}
