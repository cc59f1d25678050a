// Calls of TCP input into parts of TCP that are not in the tree yet.
#pragma once
#include <veska/types.h>
