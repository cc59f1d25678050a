// The System V calls under their own names: the argument checks that
// answer before any user memory is touched, and the multiplexer's
// dispatch to them.
#include <veska/errno.h>
#include <veska/ipc.h>
#include <veska/selftest.h>

SELFTEST(ipc, calls_answer_under_their_own_names) {
  struct row {
    long got, want;
  } rows[] = {
      {semop(0, 0, 0), -EINVAL},                      // no operations
      {semop(-1, 0, 1), -EINVAL},                     // a negative id
      {semtimedop(0, 0, 0, 0), -EINVAL},              // no operations
      {semtimedop(0, 0, 10000, 0), -E2BIG},           // more than semopm
      {semctl(-1, 0, 0, 0), -EINVAL},                 // a negative id
      {ipc(3 /* SEMCTL */, 0, 0, 0, 0, 0), -EINVAL},  // no argument word
      {ipc(1 /* SEMOP */, -1, 1, 0, 0, 0), -EINVAL},  // semop's own check
      {ipc(4 /* SEMTIMEDOP */, 0, 0, 0, 0, 0), -EINVAL},
      {ipc(99, 0, 0, 0, 0, 0), -ENOSYS},
  };
  for (const row &r : rows) EXPECT_EQ(r.got, r.want);
}
