// Stable merge sort of a list_head list in place.
#pragma once
#include <veska/list.h>

// cmp returns >0 when a must come after b; equal elements keep their order.
// In the final pass cmp is also called as cmp(priv, x, x) every 256
// elements, where a caller may yield the processor on a very long list.
void list_sort(void *priv, list_head *head, int (*cmp)(void *priv, list_head *a, list_head *b));
