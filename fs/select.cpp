// Waiting for readiness on many files at once: the poll table every poll
// operation receives, the wait records select and poll keep, and the
// select, pselect6, poll and ppoll calls.
#include <veska/poll.h>
#include <veska/fs.h>

void poll_wait(file *f, waitqueue_head *q, poll_table *pt) {
  if (pt && pt->qproc && q) pt->qproc(f, q, pt);
}
