// A RAM-backed NAND-like MTD device for the self-tests: pages written
// whole and once per erase, an out-of-band area per page (bytes 0-1 the
// bad-block mark, then the free bytes the automatic placement hands out),
// a bad-block table, and injectable page-write and erase failures.
#pragma once
#include <veska/errno.h>
#include <veska/mmzone.h>
#include <veska/mtd.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/vmalloc.h>

struct ram_nand {
  static constexpr u32 OOB_FREE_OFS = 2;

  mtd_device mtd;
  u8 *mem;
  u8 *oob;         // oobsize bytes per page
  u8 *programmed;  // per page: written since its block's erase
  u8 *bad;         // per block
  u32 pages;
  int writes, erases, oob_writes, markbads;
  int reprograms;   // writes to a page already written: a fault of the caller
  int unaligned;    // writes not of whole pages: likewise
  int read_result;  // what reads report (an ECC result), their data intact
  int fail_page;    // the next writes of this page fail ...
  int fail_writes;  // ... this many times
  u8 *fail_erases;  // per block: how many of its next erases fail

  static ram_nand *of(mtd_device *m) { return container_of(m, ram_nand, mtd); }
  u32 page_of(u64 at) const { return (u32)(at / mtd.writesize); }

  static int read_fn(mtd_device *m, loff_t from, size_t len, size_t *retlen, u8 *buf) {
    memcpy(buf, of(m)->mem + from, len);
    *retlen = len;
    return of(m)->read_result;
  }
  static int write_fn(mtd_device *m, loff_t to, size_t len, size_t *retlen, const u8 *buf) {
    ram_nand *r = of(m);
    *retlen = 0;
    if ((u64)to % m->writesize || len % m->writesize) {
      r->unaligned++;
      return -EINVAL;
    }
    for (size_t done = 0; done < len; done += m->writesize) {
      u32 page = r->page_of((u64)to + done);
      if ((int)page == r->fail_page && r->fail_writes > 0) {
        r->fail_writes--;
        // A failed program leaves the page half written.
        memset(r->mem + (u64)page * m->writesize, 0x5a, m->writesize / 2);
        r->programmed[page] = 1;
        return -EIO;
      }
      if (r->programmed[page]) {
        r->reprograms++;
        return -EIO;
      }
      r->writes++;
      r->programmed[page] = 1;
      memcpy(r->mem + (u64)page * m->writesize, buf + done, m->writesize);
      *retlen = done + m->writesize;
    }
    return 0;
  }
  static int erase_fn(mtd_device *m, mtd_erase_request *req) {
    ram_nand *r = of(m);
    if (req->addr % m->erasesize || req->len % m->erasesize) return -EINVAL;
    for (u64 at = req->addr; at < req->addr + req->len; at += m->erasesize) {
      u64 block = at / m->erasesize;
      if (r->fail_erases[block]) {
        r->fail_erases[block]--;
        req->fail_addr = at;
        req->state = MTD_ERASE_FAILED;
        mtd_erase_callback(req);
        return 0;
      }
      r->erases++;
      memset(r->mem + at, 0xff, m->erasesize);
      u32 first = r->page_of(at), n = m->erasesize / m->writesize;
      memset(r->oob + (u64)first * m->oobsize, 0xff, (size_t)n * m->oobsize);
      memset(r->programmed + first, 0, n);
    }
    req->state = MTD_ERASE_DONE;
    mtd_erase_callback(req);
    return 0;
  }
  // Out-of-band bytes of consecutive pages from `from`'s page: with the
  // automatic placement only the free bytes, else the whole area.
  static int oob_xfer(mtd_device *m, loff_t from, mtd_oob_request *ops, bool write) {
    ram_nand *r = of(m);
    u32 page = r->page_of((u64)from);
    if (ops->datbuf && ops->len) {
      if (write) {
        size_t got;
        int ret = write_fn(m, from, ops->len, &got, ops->datbuf);
        ops->retlen = (u32)got;
        if (ret) return ret;
      } else {
        memcpy(ops->datbuf, r->mem + from, ops->len);
        ops->retlen = ops->len;
      }
    }
    if (!ops->oobbuf) return 0;
    bool autoplace = ops->mode == MTD_OPS_AUTO_OOB;
    u32 per = autoplace ? m->oobavail : m->oobsize, base = autoplace ? OOB_FREE_OFS : 0;
    u32 pos = ops->ooboffs;
    for (u32 i = 0; i < ops->ooblen; i++, pos++) {
      u32 p = page + pos / per;
      if (p >= r->pages) return -EINVAL;
      u8 *at = r->oob + (u64)p * m->oobsize + base + pos % per;
      if (write)
        *at &= ops->oobbuf[i];
      else
        ops->oobbuf[i] = *at;
      ops->oobretlen = i + 1;
    }
    if (write) r->oob_writes++;
    return 0;
  }
  static int read_oob_fn(mtd_device *m, loff_t from, mtd_oob_request *ops) {
    return oob_xfer(m, from, ops, false);
  }
  static int write_oob_fn(mtd_device *m, loff_t to, mtd_oob_request *ops) {
    return oob_xfer(m, to, ops, true);
  }
  static int isbad_fn(mtd_device *m, loff_t ofs) { return of(m)->bad[(u64)ofs / m->erasesize]; }
  static int markbad_fn(mtd_device *m, loff_t ofs) {
    ram_nand *r = of(m);
    u64 block = (u64)ofs / m->erasesize;
    r->bad[block] = 1;
    r->markbads++;
    r->oob[(u64)r->page_of(block * m->erasesize) * m->oobsize] = 0;
    return 0;
  }

  // A device of `size` bytes in `erasesize` blocks of `writesize` pages,
  // erased, with `oobsize` out-of-band bytes per page of which `oobavail`
  // are free.
  bool init(const char *name, u32 size, u32 erasesize, u32 writesize = 2048, u32 oobsize = 64,
            u32 oobavail = 24) {
    memset(this, 0, sizeof *this);
    fail_page = -1;
    pages = size / writesize;
    if ((unsigned long)global_page_state(NR_FREE_PAGES) < (unsigned long)(size >> 12) + 512) return false;
    mem = static_cast<u8 *>(vmalloc(size));
    oob = static_cast<u8 *>(vmalloc((unsigned long)pages * oobsize + 1));
    programmed = static_cast<u8 *>(kzalloc(pages, GFP_KERNEL));
    bad = static_cast<u8 *>(kzalloc(size / erasesize, GFP_KERNEL));
    fail_erases = static_cast<u8 *>(kzalloc(size / erasesize, GFP_KERNEL));
    if (!mem || !oob || !programmed || !bad || !fail_erases) {
      fini();
      return false;
    }
    memset(mem, 0xff, size);
    memset(oob, 0xff, (size_t)pages * oobsize);
    mtd.name = name;
    mtd.type = MTD_NANDFLASH;
    mtd.flags = MTD_FLAG_WRITEABLE;
    mtd.size = size;
    mtd.erasesize = erasesize;
    mtd.writesize = writesize;
    mtd.writebufsize = writesize;
    mtd.oobsize = oobsize;
    mtd.oobavail = oobavail;
    mtd.read = read_fn;
    mtd.write = write_fn;
    mtd.erase = erase_fn;
    mtd.read_oob = read_oob_fn;
    mtd.write_oob = write_oob_fn;
    mtd.block_isbad = isbad_fn;
    mtd.block_markbad = markbad_fn;
    return true;
  }
  void fini() {
    vfree(mem);
    vfree(oob);
    kfree(programmed);
    kfree(bad);
    kfree(fail_erases);
    mem = oob = programmed = bad = fail_erases = nullptr;
  }
  // The free out-of-band bytes of a page.
  const u8 *oob_free(u32 page) const { return oob + (u64)page * mtd.oobsize + OOB_FREE_OFS; }
};
