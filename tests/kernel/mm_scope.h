// Makes an address space the current one of the test task for a scope, so
// that user copies and faults reach its mappings.
#pragma once
#include <veska/mmap.h>
#include <veska/mm_struct.h>
#include <veska/sched.h>
#include <mips/mmu_context.h>

struct mm_scope {
  task_struct *self;
  mm_struct *mm, *old_mm, *old_active;
  explicit mm_scope(mm_struct *m)
      : self(current), mm(m), old_mm(current->mm), old_active(current->active_mm) {
    self->mm = self->active_mm = mm;
    vmacache_flush(self);
    switch_mm(old_active, mm, self);
  }
  ~mm_scope() {
    vmacache_flush(self);
    self->mm = old_mm;
    self->active_mm = old_active;
    mips_switch_context(&mm->context, old_active ? &old_active->context : &init_mm_context);
  }
};
