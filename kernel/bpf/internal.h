// What the BPF core keeps to itself, shared by its files (and read by the
// self-tests).
#pragma once
#include <veska/list.h>
#include <veska/prandom.h>

// The generator behind helper 7; all zero until the first load of a
// program that calls it.
extern prandom_state bpf_user_rnd_state;

// The registered program types, the last registered first.
extern list_head bpf_prog_types;
