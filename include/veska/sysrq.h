// Magic SysRq: emergency operations chosen by one key character.
#pragma once
#include <veska/types.h>

// Enable bits of the "sysrq" setting; an operation with mask 0 runs only
// when everything is enabled.
constexpr int SYSRQ_ENABLE_LOG = 0x0002, SYSRQ_ENABLE_DUMP = 0x0008, SYSRQ_ENABLE_SYNC = 0x0010,
              SYSRQ_ENABLE_REMOUNT = 0x0020, SYSRQ_ENABLE_SIGNAL = 0x0040, SYSRQ_ENABLE_BOOT = 0x0080,
              SYSRQ_ENABLE_RTNICE = 0x0100;

struct sysrq_op {
  void (*handler)(int key);
  const char *help_msg;
  const char *action_msg;
  int enable_mask;
};

// Checks the enable mask; does nothing while SysRq is disabled.
void handle_sysrq(int key);
// Runs the key's operation (or prints the help line), checking the enable
// mask only when asked to.
void sysrq_dispatch(int key, bool check_mask);
// 0, or -1 when the slot is taken (register) or holds another operation
// (unregister). A key without a slot is accepted and ignored.
[[nodiscard]] int register_sysrq_key(int key, const sysrq_op *op);
int unregister_sysrq_key(int key, const sysrq_op *op);
int sysrq_set_enabled_mask(int mask);
int sysrq_always_enabled_setup(char *value);

// The "sysrq-trigger" write: dispatches the first byte without the mask
// check. For the /proc file.
[[nodiscard]] ssize_t sysrq_trigger_write(const char *ubuf, size_t count);

extern int sysrq_enabled;
extern bool sysrq_always_enabled;
