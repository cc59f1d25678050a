// Asynchronous function calls: start-up and driver code runs a function in
// the background and later waits for it, or for everything scheduled before
// a given point. Each call gets a cookie, increasing in scheduling order.
#pragma once
#include <veska/list.h>
#include <veska/types.h>

typedef u64 async_cookie_t;
typedef void (*async_func_t)(void *data, async_cookie_t cookie);

struct async_domain {
  list_head entries;  // pending calls, in cookie order
  unsigned registered : 1;
};

// A registered domain's calls are also waited for by async_synchronize_full.
#define ASYNC_DOMAIN(name) async_domain name = {LIST_HEAD_INIT((name).entries), 1}
#define ASYNC_DOMAIN_EXCLUSIVE(name) async_domain name = {LIST_HEAD_INIT((name).entries), 0}

async_cookie_t async_schedule(async_func_t fn, void *data);
async_cookie_t async_schedule_domain(async_func_t fn, void *data, async_domain *domain);
void async_unregister_domain(async_domain *domain);
void async_synchronize_full();
void async_synchronize_full_domain(async_domain *domain);
// Waits until every call with a smaller cookie has finished.
void async_synchronize_cookie(async_cookie_t cookie);
// domain NULL: the calls of every registered domain.
void async_synchronize_cookie_domain(async_cookie_t cookie, async_domain *domain);
bool async_current_is_entry();
