// Multi-page bio reads and writes of file pages whose blocks lie
// contiguously on the disk (fs/mpage.cpp).
#pragma once
#include <veska/buffer_head.h>

struct writeback_request;

int mpage_readpages(address_space *m, list_head *pages, unsigned nr_pages, get_block_t *get_block);
int mpage_readpage(page *p, get_block_t *get_block);
int mpage_writepages(address_space *m, writeback_request *wbc, get_block_t *get_block);
// 0, or -EAGAIN when the page needs the buffer-head path.
int mpage_writepage(page *p, get_block_t *get_block, writeback_request *wbc);
