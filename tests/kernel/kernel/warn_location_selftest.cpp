// Misuse of the library's containers and of the name lookup draws warnings that name a fixed
// place; each case prints "# place FILE:LINE" before the misuse so the boot
// test can match the report that follows.
#include <veska/dcache.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/fs_struct.h>
#include <veska/gfp.h>
#include <veska/idr.h>
#include <veska/namei.h>
#include <veska/irqflags.h>
#include <veska/plist.h>
#include <veska/preempt.h>
#include <veska/printk.h>
#include <veska/radix-tree.h>
#include <veska/sched.h>
#include <veska/selftest.h>
#include <veska/string.h>
#include <veska/timerqueue.h>

SELFTEST(warn_places, identifier_maps) {
  DEFINE_IDR(map);
  printk("# place lib/idr:459\n");
  EXPECT_EQ(idr_alloc(&map, &map, -1, 0, gfp_kernel), -EINVAL);
  printk("# place lib/idr:505\n");
  idr_remove(&map, 5);
  DEFINE_IDA(ids);
  printk("# place lib/idr:1051\n");
  ida_remove(&ids, 7);
  // The preload warns when called from an interrupt.
  printk("# place lib/idr:401\n");
  {
    irq_save_guard g;
    preempt_count_add(HARDIRQ_OFFSET);
    idr_preload(gfp_atomic);
    idr_preload_end();
    preempt_count_sub(HARDIRQ_OFFSET);
  }
  printk("# place end\n");
  EXPECT_TRUE(idr_is_empty(&map));
  idr_destroy(&map);
  ida_destroy(&ids);
}

SELFTEST(warn_places, radix_tree_preload_that_cannot_sleep) {
  printk("# place lib/radix-tree:294\n");
  EXPECT_EQ(radix_tree_preload(gfp_atomic), 0);
  radix_tree_preload_end();
  printk("# place end\n");
}

SELFTEST(warn_places, plist_insert_of_a_linked_node) {
  plist_head head;
  plist_head_init(&head);
  plist_node node;
  plist_node_init(&node, 3);
  // Links that point elsewhere: the node looks as if it were on a list.
  list_head elsewhere;
  INIT_LIST_HEAD(&elsewhere);
  node.node_link.next = node.node_link.prev = &elsewhere;
  printk("# place lib/plist:80\n");
  plist_insert(&node, &head);
  printk("# place end\n");
  plist_remove(&node, &head);
  node.priority_link.next = node.priority_link.prev = &elsewhere;
  printk("# place lib/plist:81\n");
  plist_insert(&node, &head);
  printk("# place end\n");
  EXPECT_TRUE(plist_first(&head) == &node);
  plist_remove(&node, &head);
  EXPECT_TRUE(list_empty(&head.node_link));
  EXPECT_TRUE(list_empty(&elsewhere));
}

SELFTEST(warn_places, timer_queue_misuse) {
  timerqueue queue;
  timerqueue_init_head(&queue);
  timerqueue_node node;
  memset(&node, 0, sizeof node);  // never cleared: not an unlinked node
  node.expires = 5;
  printk("# place lib/timerqueue:46\n");
  EXPECT_TRUE(timerqueue_add(&queue, &node));
  printk("# place end\n");
  EXPECT_FALSE(timerqueue_del(&queue, &node));
  printk("# place lib/timerqueue:77\n");
  EXPECT_FALSE(timerqueue_del(&queue, &node));
  printk("# place end\n");
}

SELFTEST(warn_places, lookup_without_the_directory_lock) {
  dentry *root = init_task.fs->root.dentry;
  printk("# place fs/namei:1143\n");
  dentry *d = lookup_one_len("warn-place", root, 10);
  printk("# place end\n");
  EXPECT_TRUE(!IS_ERR(d));
  if (!IS_ERR(d)) dput(d);
}
