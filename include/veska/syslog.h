// The syslog interface to the kernel log: the actions of the syslog system
// call, also used by /proc/kmsg.
#pragma once
#include <veska/types.h>

enum syslog_action_type : int {
  SYSLOG_ACTION_CLOSE = 0,
  SYSLOG_ACTION_OPEN = 1,
  SYSLOG_ACTION_READ = 2,        // waits; consumes what it returns
  SYSLOG_ACTION_READ_ALL = 3,    // the newest text that fits, nothing consumed
  SYSLOG_ACTION_READ_CLEAR = 4,  // as READ_ALL, then clear
  SYSLOG_ACTION_CLEAR = 5,
  SYSLOG_ACTION_CONSOLE_OFF = 6,
  SYSLOG_ACTION_CONSOLE_ON = 7,
  SYSLOG_ACTION_CONSOLE_LEVEL = 8,
  SYSLOG_ACTION_SIZE_UNREAD = 9,
  SYSLOG_ACTION_SIZE_BUFFER = 10,
};

// Where a syslog action comes from.
enum syslog_source : int {
  SYSLOG_FROM_READER = 0,  // the system call and /dev/kmsg
  SYSLOG_FROM_PROC = 1,    // /proc/kmsg
};

// sysctl kernel.dmesg_restrict: every action needs CAP_SYSLOG when set.
extern int dmesg_restrict;

// 0 or -EPERM.
[[nodiscard]] int check_syslog_permissions(int type, int source);
// `buf` is a user address. Returns bytes copied, a size, 0 or a negated
// error number.
int syslog_action(int type, char *buf, int len, int source);
extern "C" int sys_syslog(int type, char *buf, int len);

// The file operations of /dev/kmsg (minor 11 of the memory devices).
struct file_operations;
extern const file_operations kmsg_fops;
