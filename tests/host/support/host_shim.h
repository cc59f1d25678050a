// What the host stand-ins offer tests beyond the kernel interfaces.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <string>

// Everything printk printed since the last clear, level markers removed.
const std::string &host_log();
void host_log_clear();

int printk(const char *fmt, ...);
int vprintk(const char *fmt, va_list ap);
void *kmalloc(size_t size, unsigned flags);
void *kzalloc(size_t size, unsigned flags);
void *krealloc(const void *p, size_t n, unsigned flags);
void kfree(const void *p);
size_t ksize(const void *p);

// Runs every RCU callback queued so far (and those they queue); returns how
// many ran. For tests that know no reader still holds the objects.
unsigned long host_rcu_barrier();

// Runs every work item queued so far (and those they queue); returns how
// many ran.
unsigned long host_run_work();

// Whether kptr_reader_entitled() answers yes (default no).
extern bool host_kptr_reader_entitled;
