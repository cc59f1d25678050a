// Per-CPU areas. With one processor each area exists once, and a per-CPU
// pointer is the kernel address of that one copy; the areas are still
// carved from 32 KiB chunks described by area maps.
#pragma once
#include <veska/gfp.h>
#include <veska/types.h>

void *__alloc_percpu(size_t size, size_t align);
void *__alloc_percpu_gfp(size_t size, size_t align, gfp_t flags);
void free_percpu(void *ptr);
void percpu_areas_setup();
void percpu_maps_move_late();
int pcpu_async_enable();
// The background work: frees surplus empty chunks, grows the maps queued
// by atomic callers and keeps a few populated pages free.
void pcpu_balance_work();
// Whether the balance work was asked for and has not run since.
bool pcpu_balance_pending();

#define per_cpu_ptr(ptr, cpu) (ptr)
#define this_cpu_ptr(ptr) (ptr)
