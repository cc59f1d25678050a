// Choosing a compressor for a data node and dispatching a node's decoder.
#include <veska/errno.h>
#include <veska/jffs2.h>
#include <veska/printk.h>
#include <veska/slab.h>
#include <veska/spinlock.h>
#include <veska/string.h>

#include "compr.h"

// Guards the registry list; no call into a compressor runs under it, the
// record's use count keeps it registered across the call instead.
static DEFINE_SPINLOCK(jffs2_compressor_list_lock);
static LIST_HEAD(jffs2_compressor_list);

int jffs2_register_compressor(jffs2_compressor *comp) {
  if (!comp->name) {
    pr_warn("jffs2: NULL compressor name at registering JFFS2 compressor. Failed.\n");
    return -1;
  }
  comp->usecount = 0;
  spin_lock_guard g(&jffs2_compressor_list_lock);
  jffs2_compressor *this_comp;
  list_for_each_entry(this_comp, &jffs2_compressor_list, list) {
    if (this_comp->priority < comp->priority) {
      list_add(&comp->list, this_comp->list.prev);
      return 0;
    }
  }
  list_add_tail(&comp->list, &jffs2_compressor_list);
  return 0;
}

int jffs2_unregister_compressor(jffs2_compressor *comp) {
  spin_lock_guard g(&jffs2_compressor_list_lock);
  if (comp->usecount) {
    pr_warn("jffs2: Compressor module is in use. Unregister failed.\n");
    return -1;
  }
  list_del(&comp->list);
  return 0;
}

u16 jffs2_compress_data(const jffs2_compr_setting *opts, jffs2_i *f, const u8 *data, u8 **cpage_out,
                        u32 *datalen, u32 *cdatalen) {
  (void)f;
  if (!opts->override || opts->mode != JFFS2_COMPR_MODE_NONE) {
    u32 orig_slen = *datalen, orig_dlen = *cdatalen;
    u8 *output_buf = static_cast<u8 *>(kmalloc(orig_dlen ? orig_dlen : 1, GFP_KERNEL));
    if (!output_buf) {
      pr_warn("jffs2: No memory for compressor allocation. Compression failed.\n");
    } else {
      spin_lock(&jffs2_compressor_list_lock);
      jffs2_compressor *this_comp;
      list_for_each_entry(this_comp, &jffs2_compressor_list, list) {
        if (!this_comp->compress || this_comp->disabled) continue;
        u32 slen = orig_slen, dlen = orig_dlen;
        this_comp->usecount++;
        spin_unlock(&jffs2_compressor_list_lock);
        int ret = this_comp->compress(data, output_buf, &slen, &dlen);
        spin_lock(&jffs2_compressor_list_lock);
        this_comp->usecount--;
        if (ret == 0) {
          spin_unlock(&jffs2_compressor_list_lock);
          *datalen = slen;
          *cdatalen = dlen;
          *cpage_out = output_buf;
          return this_comp->compr;
        }
      }
      spin_unlock(&jffs2_compressor_list_lock);
      kfree(output_buf);
    }
  }
  // Stored as is: the node holds as many source bytes as fit.
  *cpage_out = const_cast<u8 *>(data);
  *datalen = *cdatalen;
  return JFFS2_COMPR_NONE;
}

void jffs2_free_comprbuf(u8 *comprbuf, const u8 *orig) {
  if (comprbuf != orig) kfree(comprbuf);
}

int jffs2_decompress(jffs2_i *f, u16 comprtype, const u8 *cdata, u8 *data, u32 cdatalen, u32 datalen) {
  (void)f;
  // Older writers may leave a nonzero usercompr byte beside the low types.
  if ((comprtype & 0xff) <= 6) comprtype &= 0xff;
  switch (comprtype) {
    case JFFS2_COMPR_NONE:
      memcpy(data, cdata, datalen);
      return 0;
    case JFFS2_COMPR_ZERO:
      memset(data, 0, datalen);
      return 0;
  }
  spin_lock(&jffs2_compressor_list_lock);
  jffs2_compressor *this_comp;
  list_for_each_entry(this_comp, &jffs2_compressor_list, list) {
    if (comprtype != this_comp->compr || !this_comp->decompress) continue;
    this_comp->usecount++;
    spin_unlock(&jffs2_compressor_list_lock);
    int ret = this_comp->decompress(cdata, data, cdatalen, datalen);
    spin_lock(&jffs2_compressor_list_lock);
    this_comp->usecount--;
    spin_unlock(&jffs2_compressor_list_lock);
    if (ret) pr_warn("jffs2: Decompressor \"%s\" returned %d\n", this_comp->name, ret);
    return ret;
  }
  spin_unlock(&jffs2_compressor_list_lock);
  pr_warn("jffs2: compression type 0x%02x not available\n", comprtype);
  return -EIO;
}

// Either compressor may fail to set up; the file system then simply
// stores more data uncompressed.
int jffs2_compressors_init() {
  (void)jffs2_rtime_init();
  (void)jffs2_lzma_init();
  return 0;
}

void jffs2_compressors_exit() {
  jffs2_lzma_exit();
  jffs2_rtime_exit();
}
