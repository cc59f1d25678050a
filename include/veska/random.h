// The random-number driver's kernel interface.
#pragma once
#include <veska/list.h>
#include <veska/types.h>

struct module;
struct file_operations;

// The arrival-time history of one event source (input devices, a disk).
struct timer_entropy_state {
  unsigned long last_time;
  long last_delta, last_delta2;
  bool dont_count_entropy;
};

// Called once the nonblocking pool is initialised; owned by the caller.
struct random_ready_hook {
  list_head list;
  void (*func)(random_ready_hook *rdy);
  module *owner;
};

void add_device_randomness(const void *buf, unsigned int size);
void add_input_randomness(unsigned int type, unsigned int code, unsigned int value);
void add_interrupt_randomness(int irq, int irq_flags);
// May sleep while the input pool is full.
void add_hwgenerator_randomness(const char *buffer, size_t count, size_t entropy);

void get_random_bytes(void *buf, int nbytes);
void get_random_bytes_arch(void *buf, int nbytes);
[[nodiscard]] unsigned int get_random_int();
void generate_random_uuid(unsigned char uuid_out[16]);

// 0, -EALREADY when the pool is already initialised.
[[nodiscard]] int add_random_ready_callback(random_ready_hook *rdy);
void del_random_ready_callback(random_ready_hook *rdy);

// Start-up: the pools' seeding (early initcall) and the key of
// get_random_int (the init thread).
int random_pools_init();
void random_int_seed_init();

// The input pool's entropy in bits, and whether the nonblocking pool is
// initialised (for the devices' users and tests).
[[nodiscard]] int random_entropy_avail();
[[nodiscard]] bool random_nonblocking_ready();

// For the tests: the pools' mixing of nbytes from in (out null) or the
// extraction of nbytes into out, applied to a caller's pool of the input
// (128 words) or the output geometry (32 words), followed by as many words
// of its copy, from and back into the caller's position and rotation.
void random_mix_scratch(u32 *pool_and_copy, bool input_geometry, u16 *add_ptr, u16 *input_rotate, const void *in,
                        int nbytes, void *out = nullptr);

extern const file_operations random_fops;
extern const file_operations urandom_fops;
extern int random_read_wakeup_bits, random_write_wakeup_bits, random_min_urandom_seed;

extern "C" long sys_getrandom(u32 buf, size_t count, unsigned int flags);
