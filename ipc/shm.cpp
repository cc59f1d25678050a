// System V shared memory: the namespace's limits and the registry that the
// segments will live in.
#include <veska/ipc.h>

void shm_space_init(ipc_space *ns) {
  ns->shm_ctlmax = 0xFEFFFFFFul;
  ns->shm_ctlall = 0xFEFFFFFFul;
  ns->shm_ctlmni = 4096;
  ns->shm_rmid_forced = 0;
  ns->shm_tot = 0;
  ipc_registry_init(&ns->ids[IPC_SHM_IDS]);
}
