// The multi-queue code's private interfaces between its files.
#pragma once
#include <veska/blk-mq.h>

// This processor's software queue of a multi-queue queue.
static inline mq_sw_queue *mq_current_ctx(request_queue *q) { return &q->queue_ctx[0]; }
