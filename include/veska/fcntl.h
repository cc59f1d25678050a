// File control: the fcntl commands, file owners and the lists of files
// that asked for asynchronous notification (SIGIO).
#pragma once
#include <veska/fs.h>
#include <veska/rcupdate.h>

struct pid;

#define FASYNC_MAGIC 0x4601

// The reasons a notification carries (si_code).
#define POLL_IN 0x20001
#define POLL_OUT 0x20002
#define POLL_MSG 0x20003
#define POLL_ERR 0x20004
#define POLL_PRI 0x20005
#define POLL_HUP 0x20006

struct fasync_struct {
  int magic;
  int fa_fd;
  fasync_struct *fa_next;
  file *fa_file;  // null once the entry is being removed
  deferred_callback fa_rcu;
};

int __f_setown(file *f, pid *who, int type, int force);
int f_setown(file *f, unsigned long arg, int force);
void file_owner_clear(file *f);
int file_get_owner(file *f);
int fasync_helper(int fd, file *f, int on, fasync_struct **head);
// For callers that insert under their own spin lock: the entry is made
// first; insertion hands back the entry when the file had one already.
[[nodiscard]] fasync_struct *fasync_alloc();
void fasync_free(fasync_struct *fa);
fasync_struct *fasync_insert_entry(int fd, file *f, fasync_struct **head, fasync_struct *fresh);
void kill_fasync(fasync_struct **head, int sig, int band);
int file_owner_send_sigurg(fown_struct *fown);
long fcntl_dispatch(unsigned int fd, unsigned int cmd, unsigned long arg, file *f);

extern "C" {
long sys_fcntl(unsigned int fd, unsigned int cmd, unsigned long arg);
long sys_fcntl64(unsigned int fd, unsigned int cmd, unsigned long arg);
}
