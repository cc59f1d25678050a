// What the device core's files share and nobody else needs.
#pragma once
#include <veska/netdevice.h>
#include <veska/wait.h>

void netdev_rollback_many(list_head *head);
void netdev_rollback_one(net_device *dev);
void dev_close_list_locked(list_head *head);
[[nodiscard]] int dev_open_locked(net_device *dev);
extern waitqueue_head netdev_unregistering_wq;
void dev_notify_flag_changes(net_device *dev, u32 old_flags, u32 gchanges);
// Changes the flags without announcing the change.
[[nodiscard]] int dev_flags_apply(net_device *dev, u32 flags);
// Puts a renamed device into the bucket of its new name.
void netdev_list_rehash_name(net_device *dev);
