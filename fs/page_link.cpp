// Symbolic-link bodies kept in page 0 of the link's own page cache, for
// file systems whose links have no other home: following a link maps that
// page, the put operation gives it back.
#include <veska/err.h>
#include <veska/fs.h>
#include <veska/gfp.h>
#include <veska/mm.h>
#include <veska/namei.h>
#include <veska/pagemap.h>
#include <veska/string.h>
#include <veska/uaccess.h>

namespace {

// The body, NUL-terminated within the page; *pp holds the page reference.
char *page_getlink(dentry *d, page **pp) {
  address_space *m = d->d_inode->i_mapping;
  page *p = read_cache_page_gfp(m, 0, mapping_gfp_mask(m));
  if (IS_ERR(p)) return (char *)p;
  *pp = p;
  char *body = (char *)page_address(p);
  loff_t size = i_size_read(d->d_inode);
  body[size < PAGE_SIZE - 1 ? size : PAGE_SIZE - 1] = 0;
  return body;
}

}  // namespace

const char *page_follow_link_light(dentry *d, void **cookie) {
  page *p = nullptr;
  char *body = page_getlink(d, &p);
  if (!IS_ERR(body)) *cookie = p;
  return body;
}

void page_put_link(inode *, void *cookie) { put_page((page *)cookie); }

int page_readlink(dentry *d, char *ubuf, int buflen) {
  page *p = nullptr;
  char *body = page_getlink(d, &p);
  int res = readlink_copy(ubuf, buflen, body);
  if (p) put_page(p);
  return res;
}

int __page_symlink(inode *ino, const char *body, int len, bool nofs) {
  address_space *m = ino->i_mapping;
  unsigned flags = AOP_FLAG_UNINTERRUPTIBLE | (nofs ? AOP_FLAG_NOFS : 0);
  for (;;) {
    page *p = nullptr;
    void *fsdata = nullptr;
    int err = pagecache_write_begin(nullptr, m, 0, (unsigned)(len - 1), flags, &p, &fsdata);
    if (err) return err;
    pagefault_disable();
    memcpy(page_address(p), body, (size_t)(len - 1));
    pagefault_enable();
    err = pagecache_write_end(nullptr, m, 0, (unsigned)(len - 1), (unsigned)(len - 1), p, fsdata);
    if (err < 0) return err;
    if (err >= len - 1) break;
  }
  __mark_inode_dirty(ino, (int)ISTATE_DIRTY);
  return 0;
}

int page_symlink(inode *ino, const char *body, int len) {
  return __page_symlink(ino, body, len, !(mapping_gfp_mask(ino->i_mapping) & gfp_fs));
}
