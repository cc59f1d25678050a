// Local-socket helpers: family-1 addresses and the rights and credentials
// control messages.
#include <vu/socket.h>
#include <vu/string.h>

namespace {
// Builds and parses the control buffer of a local-socket message: records of a header followed by
// its payload, each starting on a 4-byte boundary. The put functions return the space used, or 0
// when it does not fit; the get functions find their record through cmsg_find.
constexpr unsigned align4(unsigned n) { return (n + 3) & ~3u; }
constexpr unsigned HDR = sizeof(vu_cmsghdr);
}  // namespace

int unix_addr(sockaddr_un *a, const char *name, int n) {
  memset(a, 0, sizeof *a);
  a->family = AF_UNIX;
  if (n > UNIX_PATH_MAX) n = UNIX_PATH_MAX;
  memcpy(a->path, name, (size_t)n);
  // The 2 counts the family field. The path "/a" with its terminator is 3 bytes, giving a length
  // of 5.
  return 2 + n;
}

int unix_path_addr(sockaddr_un *a, const char *path) { return unix_addr(a, path, (int)strlen(path) + 1); }

unsigned cmsg_put_rights(void *buf, unsigned space, const int *fds, int n) {
  unsigned len = HDR + 4 * (unsigned)n;
  if (align4(len) > space) return 0;
  vu_cmsghdr h = {len, SOL_SOCKET, SCM_RIGHTS};
  memcpy(buf, &h, HDR);
  memcpy((char *)buf + HDR, fds, 4 * (size_t)n);
  return align4(len);
}

unsigned cmsg_put_creds(void *buf, unsigned space, const vu_ucred *c) {
  unsigned len = HDR + sizeof *c;
  if (len > space) return 0;
  vu_cmsghdr h = {len, SOL_SOCKET, SCM_CREDENTIALS};
  memcpy(buf, &h, HDR);
  memcpy((char *)buf + HDR, c, sizeof *c);
  return len;
}

const vu_cmsghdr *cmsg_find(const vu_msghdr *m, int level, int type) {
  unsigned off = 0;
  while (m->control && off + HDR <= m->controllen) {
    auto *h = (const vu_cmsghdr *)((const char *)m->control + off);
    // A length below the header size could keep off from advancing, and one past controllen would
    // lead a caller beyond the buffer; either ends the search.
    if (h->len < HDR || off + h->len > m->controllen) return nullptr;
    if (h->level == level && h->type == type) return h;
    off += align4(h->len);
  }
  return nullptr;
}

int cmsg_get_rights(const vu_msghdr *m, int *fds, int max) {
  const vu_cmsghdr *h = cmsg_find(m, SOL_SOCKET, SCM_RIGHTS);
  if (!h) return 0;
  // The payload size sets the count, 4 bytes to a descriptor, capped at max.
  int n = (int)(h->len - HDR) / 4;
  if (n > max) n = max;
  memcpy(fds, h + 1, 4 * (size_t)n);
  return n;
}

bool cmsg_get_creds(const vu_msghdr *m, vu_ucred *c) {
  const vu_cmsghdr *h = cmsg_find(m, SOL_SOCKET, SCM_CREDENTIALS);
  if (!h || h->len < HDR + sizeof *c) return false;
  memcpy(c, h + 1, sizeof *c);
  return true;
}
