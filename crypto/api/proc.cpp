// /proc/crypto: every algorithm and larval of the registry, newest first.
// A read holds crypto_alg_sem for reading from start to stop, so the list
// cannot change under one read call.
#include <veska/crypto.h>
#include <veska/fs.h>
#include <veska/init.h>
#include <veska/module.h>
#include <veska/proc_fs.h>
#include <veska/seq_file.h>

namespace {

// Serves the text listing through the seq_file layer. Opening the entry attaches the operation
// table, and a read then runs start, show and next in turn until the list or the buffer ends, and
// finally stop. The semaphore is taken in start and given back in stop, so the two must stay
// paired. Show only reads the entries and picks its last lines by kind.
void *c_start(seq_file *, loff_t *pos) {
  down_read(&crypto_alg_sem);
  // The position is a plain index from the head. The lock is dropped between reads, so an
  // algorithm added at the head meanwhile shifts the rest by one and a later read can repeat an
  // entry.
  return seq_list_start(&crypto_alg_list, *pos);
}

void *c_next(seq_file *, void *p, loff_t *pos) { return seq_list_next(p, &crypto_alg_list, pos); }

void c_stop(seq_file *, void *) { up_read(&crypto_alg_sem); }

int c_show(seq_file *m, void *p) {
  // The iterator is the embedded list node, so step back to the algorithm around it.
  crypto_alg *alg = list_entry((list_head *)p, crypto_alg, list);
  seq_printf(m, "name         : %s\n", alg->name);
  seq_printf(m, "driver       : %s\n", alg->driver_name);
  seq_printf(m, "module       : %s\n", alg->owner ? alg->owner->name : "kernel");
  seq_printf(m, "priority     : %d\n", alg->priority);
  // A snapshot for display; no other access is ordered by it, so a relaxed load is enough.
  seq_printf(m, "refcnt       : %d\n", __atomic_load_n(&alg->refcount, __ATOMIC_RELAXED));
  seq_printf(m, "selftest     : %s\n", (alg->flags & CRYPTO_ALG_TESTED) ? "passed" : "unknown");
  seq_printf(m, "internal     : %s\n", (alg->flags & CRYPTO_ALG_INTERNAL) ? "yes" : "no");
  // Tested before the kind's show and the union, so a larval prints only its raw flags whatever
  // its type bits say.
  if (alg->flags & CRYPTO_ALG_LARVAL) {
    seq_printf(m, "type         : larval\n");
    seq_printf(m, "flags        : 0x%x\n", alg->flags);
  } else if (alg->type_ops && alg->type_ops->show) {
    alg->type_ops->show(m, alg);
  } else {
    switch (alg->flags & (CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_LARVAL)) {
      case CRYPTO_ALG_TYPE_CIPHER:
        seq_printf(m, "type         : cipher\n");
        seq_printf(m, "blocksize    : %u\n", alg->block_size);
        seq_printf(m, "min keysize  : %u\n", alg->u.cipher.cia_min_keysize);
        seq_printf(m, "max keysize  : %u\n", alg->u.cipher.cia_max_keysize);
        break;
      case CRYPTO_ALG_TYPE_COMPRESS:
        seq_printf(m, "type         : compression\n");
        break;
      default:
        seq_printf(m, "type         : unknown\n");
        break;
    }
  }
  // The blank line separates one record from the next.
  seq_putc(m, '\n');
  return 0;
}

constinit const seq_operations crypto_seq_ops = {
    .start = c_start, .stop = c_stop, .next = c_next, .show = c_show};

int crypto_info_open(inode *, file *f) { return seq_open(f, &crypto_seq_ops); }

constinit const file_operations proc_crypto_ops = {
    .llseek = seq_lseek, .read = seq_read, .open = crypto_info_open, .release = seq_release};

}  // namespace

// Registered after the built-in algorithms, at the same level.
int __init crypto_proc_init() {
  proc_create("crypto", 0, nullptr, &proc_crypto_ops);
  return 0;
}
