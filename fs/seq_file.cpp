// Sequential files. The buffer holds the text of whole records only: a
// record that does not fit is dropped and produced again into a buffer
// twice the size, so the reader never sees half a record from one pass and
// half from another.
#include <veska/dcache.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/fs.h>
#include <veska/hexdump.h>
#include <veska/kernel.h>
#include <veska/list.h>
#include <veska/rcupdate.h>
#include <veska/cpumask.h>
#include <veska/seq_file.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <veska/string_helpers.h>
#include <veska/uaccess.h>
#include <veska/util.h>
#include <veska/vmalloc.h>
#include <mips/page.h>

void *seq_buffer_alloc(size_t size) {
  if (size <= PAGE_SIZE) return kmalloc(size, GFP_KERNEL);
  void *buf = kmalloc(size, GFP_KERNEL | gfp_noretry | __GFP_NOWARN);
  return buf ? buf : vmalloc(size);
}

int seq_open(file *f, const seq_operations *op) {
  WARN_ON(f->private_data);
  seq_file *p = (seq_file *)kzalloc(sizeof *p, GFP_KERNEL);
  if (!p) return -ENOMEM;
  f->private_data = p;
  __mutex_init(&p->lock, "&p->lock", nullptr);
  p->op = op;
  f->f_version = 0;
  // A sequential file has no meaningful positioned writes; positioned
  // reads replay from the start as any other read at a new position.
  f->f_mode &= ~FMODE_PWRITE;
  return 0;
}

namespace {

// Moves the iterator so that the next byte delivered is byte `offset` of
// the text, replaying every record before it.
int seq_reposition(seq_file *m, loff_t offset) {
  m->version = 0;
  m->count = 0;
  m->unread_off = 0;
  if (!offset) {
    m->index = 0;
    return 0;
  }
  if (!m->buf) {
    m->size = PAGE_SIZE;
    m->buf = (char *)seq_buffer_alloc(m->size);
    if (!m->buf) return -ENOMEM;
  }
  loff_t pos = 0, index = 0;
  int error = 0;
  void *p = m->op->start(m, &index);
  while (p) {
    error = (int)PTR_ERR(p);
    if (IS_ERR(p)) break;
    error = m->op->show(m, p);
    if (error < 0) break;
    if (error) {
      error = 0;
      m->count = 0;
    }
    if (seq_overflowed(m)) {
      m->op->stop(m, p);
      kvfree(m->buf);
      m->count = 0;
      m->size <<= 1;
      m->buf = (char *)seq_buffer_alloc(m->size);
      return m->buf ? -EAGAIN : -ENOMEM;
    }
    if (pos + (loff_t)m->count > offset) {
      m->unread_off = (size_t)(offset - pos);
      m->count -= m->unread_off;
      m->index = index;
      break;
    }
    pos += (loff_t)m->count;
    m->count = 0;
    if (pos == offset) {
      index++;
      m->index = index;
      break;
    }
    p = m->op->next(m, p, &index);
  }
  m->op->stop(m, p);
  m->index = index;
  return error;
}

}  // namespace

ssize_t seq_read(file *f, char *ubuf_ptr, size_t size, loff_t *ppos) {
  u32 ubuf = (u32)(uintptr_t)ubuf_ptr;
  seq_file *m = (seq_file *)f->private_data;
  size_t copied = 0;
  int err = 0;
  void *p;
  loff_t pos;
  mutex_guard g(&m->lock);
  m->version = f->f_version;

  if (*ppos != m->synced_pos) {
    while ((err = seq_reposition(m, *ppos)) == -EAGAIN) {
    }
    if (err) {
      m->synced_pos = 0;
      m->version = 0;
      m->index = 0;
      m->count = 0;
      goto done;
    }
    m->synced_pos = *ppos;
  }
  if (!m->buf) {
    m->size = PAGE_SIZE;
    m->buf = (char *)seq_buffer_alloc(m->size);
    if (!m->buf) {
      err = -ENOMEM;
      goto done;
    }
  }
  // What the previous read left.
  if (m->count) {
    size_t n = min(m->count, size);
    if (copy_to_user(ubuf, m->buf + m->unread_off, n)) {
      err = -EFAULT;
      goto done;
    }
    m->count -= n;
    m->unread_off += n;
    size -= n;
    ubuf += (u32)n;
    copied += n;
    if (!m->count) {
      m->unread_off = 0;
      m->index++;
    }
    if (!size) goto done;
  }
  // At least one record.
  pos = m->index;
  p = m->op->start(m, &pos);
  for (;;) {
    err = (int)PTR_ERR(p);
    if (!p || IS_ERR(p)) break;
    err = m->op->show(m, p);
    if (err < 0) break;
    if (err) m->count = 0;
    if (!m->count) {
      p = m->op->next(m, p, &pos);
      m->index = pos;
      continue;
    }
    if (m->count < m->size) goto fill;
    m->op->stop(m, p);
    kvfree(m->buf);
    m->count = 0;
    m->size <<= 1;
    m->buf = (char *)seq_buffer_alloc(m->size);
    if (!m->buf) {
      err = -ENOMEM;
      goto done;
    }
    m->version = 0;
    pos = m->index;
    p = m->op->start(m, &pos);
  }
  m->op->stop(m, p);
  m->count = 0;
  goto done;
fill:
  while (m->count < size) {
    size_t offs = m->count;
    loff_t next = pos;
    p = m->op->next(m, p, &next);
    if (!p || IS_ERR(p)) {
      err = (int)PTR_ERR(p);
      break;
    }
    err = m->op->show(m, p);
    if (seq_overflowed(m) || err) {
      m->count = offs;
      if (err <= 0) break;
    }
    pos = next;
  }
  m->op->stop(m, p);
  {
    size_t n = min(m->count, size);
    if (copy_to_user(ubuf, m->buf, n)) {
      err = -EFAULT;
      goto done;
    }
    copied += n;
    m->count -= n;
    if (m->count) m->unread_off = n;
    else pos++;
    m->index = pos;
  }
done:
  if (!copied) {
    copied = (size_t)err;
  } else {
    *ppos += (loff_t)copied;
    m->synced_pos += (loff_t)copied;
  }
  f->f_version = m->version;
  return (ssize_t)copied;
}

loff_t seq_lseek(file *f, loff_t offset, int whence) {
  seq_file *m = (seq_file *)f->private_data;
  mutex_guard g(&m->lock);
  m->version = f->f_version;
  loff_t ret = -EINVAL;
  switch (whence) {
  case 1:  // from the current position
    offset += f->f_pos;
    [[fallthrough]];
  case 0:
    if (offset < 0) break;
    ret = offset;
    if (offset != m->synced_pos) {
      int err;
      while ((err = seq_reposition(m, offset)) == -EAGAIN) {
      }
      if (err) {
        ret = err;
        f->f_pos = 0;
        m->synced_pos = 0;
        m->version = 0;
        m->index = 0;
        m->count = 0;
        break;
      }
      m->synced_pos = offset;
    }
    f->f_pos = offset;
    break;
  }
  f->f_version = m->version;
  return ret;
}

int seq_release(inode *, file *f) {
  seq_file *m = (seq_file *)f->private_data;
  kvfree(m->buf);
  kfree(m);
  return 0;
}

void *__seq_open_private(file *f, const seq_operations *op, int psize) {
  void *priv = kzalloc((size_t)psize, GFP_KERNEL);
  if (!priv) return nullptr;
  if (seq_open(f, op)) {
    kfree(priv);
    return nullptr;
  }
  ((seq_file *)f->private_data)->private_ = priv;
  return priv;
}

int seq_open_private(file *f, const seq_operations *op, int psize) {
  return __seq_open_private(f, op, psize) ? 0 : -ENOMEM;
}

int seq_release_private(inode *i, file *f) {
  seq_file *m = (seq_file *)f->private_data;
  kfree(m->private_);
  m->private_ = nullptr;
  return seq_release(i, f);
}

namespace {

void *single_iter_start(seq_file *, loff_t *pos) { return *pos ? nullptr : seq_header_token; }
void *single_iter_next(seq_file *, void *, loff_t *pos) {
  ++*pos;
  return nullptr;
}
void single_iter_stop(seq_file *, void *) {}

}  // namespace

int single_open(file *f, int (*show)(seq_file *, void *), void *data) {
  seq_operations *op = (seq_operations *)kmalloc(sizeof *op, GFP_KERNEL);
  if (!op) return -ENOMEM;
  op->start = single_iter_start;
  op->next = single_iter_next;
  op->stop = single_iter_stop;
  op->show = show;
  int res = seq_open(f, op);
  if (res) {
    kfree(op);
    return res;
  }
  ((seq_file *)f->private_data)->private_ = data;
  return 0;
}

int single_open_size(file *f, int (*show)(seq_file *, void *), void *data, size_t size) {
  char *buf = (char *)seq_buffer_alloc(size);
  if (!buf) return -ENOMEM;
  int ret = single_open(f, show, data);
  if (ret) {
    kvfree(buf);
    return ret;
  }
  seq_file *m = (seq_file *)f->private_data;
  m->buf = buf;
  m->size = size;
  return 0;
}

int single_release(inode *i, file *f) {
  const seq_operations *op = ((seq_file *)f->private_data)->op;
  int res = seq_release(i, f);
  kfree(op);
  return res;
}

void seq_putc(seq_file *m, char c) {
  if (m->count < m->size) m->buf[m->count++] = c;
}

void seq_puts(seq_file *m, const char *s) {
  size_t len = strlen(s);
  if (m->count + len >= m->size) {
    seq_mark_overflow(m);
    return;
  }
  memcpy(m->buf + m->count, s, len);
  m->count += len;
}

int seq_write(seq_file *m, const void *data, size_t len) {
  if (m->count + len < m->size) {
    memcpy(m->buf + m->count, data, len);
    m->count += len;
    return 0;
  }
  seq_mark_overflow(m);
  return -1;
}

void seq_vprintf(seq_file *m, const char *fmt, va_list args) {
  if (m->count < m->size) {
    int len = vsnprintf(m->buf + m->count, m->size - m->count, fmt, args);
    if (m->count + (size_t)len < m->size) {
      m->count += (size_t)len;
      return;
    }
  }
  seq_mark_overflow(m);
}

void seq_printf(seq_file *m, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  seq_vprintf(m, fmt, args);
  va_end(args);
}

void seq_escape(seq_file *m, const char *s, const char *esc) {
  char *buf;
  size_t size = seq_reserve_tail(m, &buf);
  int ret = string_escape_mem(s, strlen(s), buf, size, ESCAPE_OCTAL, esc);
  seq_commit_tail(m, (size_t)ret < size ? ret : -1);
}

void seq_set_pad_width(seq_file *m, size_t width) { m->pad_target = m->count + width; }

void seq_pad(seq_file *m, char c) {
  int size = (int)(m->pad_target - m->count);
  if (size > 0) seq_printf(m, "%*s", size, "");
  if (c) seq_putc(m, c);
}

void seq_put_decimal_ull(seq_file *m, char delimiter, unsigned long long num) {
  if (m->count + 2 >= m->size) {
    seq_mark_overflow(m);
    return;
  }
  if (delimiter) m->buf[m->count++] = delimiter;
  if (num < 10) {
    m->buf[m->count++] = (char)(num + '0');
    return;
  }
  int len = u64_to_decimal(m->buf + m->count, m->size - m->count, num);
  if (!len) {
    seq_mark_overflow(m);
    return;
  }
  m->count += (size_t)len;
}

void seq_put_decimal_ll(seq_file *m, char delimiter, long long num) {
  if (num < 0) {
    if (m->count + 3 >= m->size) {
      seq_mark_overflow(m);
      return;
    }
    if (delimiter) m->buf[m->count++] = delimiter;
    seq_put_decimal_ull(m, '-', 0ull - (unsigned long long)num);
    return;
  }
  seq_put_decimal_ull(m, delimiter, (unsigned long long)num);
}

size_t seq_reserve_tail(seq_file *m, char **bufp) {
  BUG_ON(m->count > m->size);
  *bufp = m->count < m->size ? m->buf + m->count : nullptr;
  return m->size - m->count;
}

void seq_commit_tail(seq_file *m, int num) {
  if (num < 0) {
    seq_mark_overflow(m);
    return;
  }
  BUG_ON(m->count + (size_t)num > m->size);
  m->count += (size_t)num;
}

char *mangle_path(char *s, const char *p, const char *esc) {
  while (s <= p) {
    char c = *p++;
    if (!c) return s;
    if (!strchr(esc, c)) {
      *s++ = c;
    } else if (s + 4 > p) {
      break;
    } else {
      *s++ = '\\';
      *s++ = (char)('0' + ((c & 0300) >> 6));
      *s++ = (char)('0' + ((c & 070) >> 3));
      *s++ = (char)('0' + (c & 07));
    }
  }
  return nullptr;
}

namespace {

// Builds a name into the free tail with `build`, then escapes it down to
// the tail's start.
template <typename Build> int seq_name_into_tail(seq_file *m, const char *esc, Build build) {
  char *buf;
  size_t size = seq_reserve_tail(m, &buf);
  int res = -1;
  if (size) {
    char *p = build(buf, (int)size);
    if (!IS_ERR(p)) {
      char *end = mangle_path(buf, p, esc);
      if (end) res = (int)(end - buf);
    }
  }
  seq_commit_tail(m, res);
  return res;
}

}  // namespace

int seq_path(seq_file *m, const path *p, const char *esc) {
  return seq_name_into_tail(m, esc, [&](char *buf, int size) { return d_path(p, buf, size); });
}

int seq_file_path(seq_file *m, file *f, const char *esc) { return seq_path(m, &f->f_path, esc); }

int seq_dentry(seq_file *m, dentry *d, const char *esc) {
  return seq_name_into_tail(m, esc,
                            [&](char *buf, int size) { return dentry_path_with_deleted(d, buf, size); });
}

int seq_path_from_root(seq_file *m, const path *p, const path *root, const char *esc) {
  char *buf;
  size_t size = seq_reserve_tail(m, &buf);
  int res = -ENAMETOOLONG;
  if (size) {
    char *s = path_name_from_root(p, root, buf, (int)size);
    if (!s) return 1;  // not reachable from this root: skip the record
    res = (int)PTR_ERR(s);
    if (!IS_ERR(s)) {
      char *end = mangle_path(buf, s, esc);
      if (end) {
        seq_commit_tail(m, (int)(end - buf));
        return 0;
      }
      res = -ENAMETOOLONG;
    }
  }
  seq_commit_tail(m, -1);
  return res == -ENAMETOOLONG ? 0 : res;
}

void seq_hex_dump(seq_file *m, const char *prefix_str, int prefix_type, int rowsize,
                  int groupsize, const void *buf, size_t len, bool ascii) {
  const u8 *ptr = (const u8 *)buf;
  if (rowsize != 32) rowsize = 16;
  for (size_t i = 0; i < len && !seq_overflowed(m); i += (size_t)rowsize) {
    size_t linelen = min(len - i, (size_t)rowsize);
    switch (prefix_type) {
    case DUMP_PREFIX_ADDRESS: seq_printf(m, "%s%p: ", prefix_str, ptr + i); break;
    case DUMP_PREFIX_OFFSET: seq_printf(m, "%s%.8x: ", prefix_str, (unsigned)i); break;
    default: seq_printf(m, "%s", prefix_str); break;
    }
    char *tail;
    size_t size = seq_reserve_tail(m, &tail);
    int ret = tail ? hex_dump_to_buffer(ptr + i, linelen, rowsize, groupsize, tail, size, ascii) : 0;
    seq_commit_tail(m, tail && (size_t)ret < size ? ret : -1);
    seq_putc(m, '\n');
  }
}

list_head *seq_list_start(list_head *head, loff_t pos) {
  list_head *lh;
  list_for_each(lh, head) if (pos-- == 0) return lh;
  return nullptr;
}

list_head *seq_list_start_head(list_head *head, loff_t pos) {
  if (!pos) return head;
  return seq_list_start(head, pos - 1);
}

list_head *seq_list_next(void *v, list_head *head, loff_t *ppos) {
  list_head *lh = ((list_head *)v)->next;
  ++*ppos;
  return lh == head ? nullptr : lh;
}

hlist_node *seq_hlist_start(hlist_head *head, loff_t pos) {
  for (hlist_node *node = head->first; node; node = node->next)
    if (pos-- == 0) return node;
  return nullptr;
}

hlist_node *seq_hlist_start_head(hlist_head *head, loff_t pos) {
  if (!pos) return (hlist_node *)seq_header_token;
  return seq_hlist_start(head, pos - 1);
}

hlist_node *seq_hlist_next(void *v, hlist_head *head, loff_t *ppos) {
  ++*ppos;
  if (v == seq_header_token) return head->first;
  return ((hlist_node *)v)->next;
}

hlist_node *seq_hlist_start_rcu(hlist_head *head, loff_t pos) {
  for (hlist_node *node = rcu_dereference(head->first); node; node = rcu_dereference(node->next))
    if (pos-- == 0) return node;
  return nullptr;
}

hlist_node *seq_hlist_start_head_rcu(hlist_head *head, loff_t pos) {
  if (!pos) return (hlist_node *)seq_header_token;
  return seq_hlist_start_rcu(head, pos - 1);
}

hlist_node *seq_hlist_next_rcu(void *v, hlist_head *head, loff_t *ppos) {
  ++*ppos;
  if (v == seq_header_token) return rcu_dereference(head->first);
  return rcu_dereference(((hlist_node *)v)->next);
}

// One processor here: the per-processor heads are an array of one.
hlist_node *seq_hlist_start_percpu(hlist_head *heads, int *cpu, loff_t pos) {
  for (*cpu = 0; *cpu < NR_CPUS; ++*cpu)
    for (hlist_node *node = heads[*cpu].first; node; node = node->next)
      if (pos-- == 0) return node;
  return nullptr;
}

hlist_node *seq_hlist_next_percpu(void *v, hlist_head *heads, int *cpu, loff_t *pos) {
  hlist_node *node = (hlist_node *)v;
  ++*pos;
  if (node->next) return node->next;
  for (++*cpu; *cpu < NR_CPUS; ++*cpu)
    if (heads[*cpu].first) return heads[*cpu].first;
  return nullptr;
}
