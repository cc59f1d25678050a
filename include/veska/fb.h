// The framebuffer event chain: display code announces events, interested
// clients listen. Events and their data pass through unchanged.
#pragma once

struct notifier_block;

int fb_register_client(notifier_block *nb);
int fb_unregister_client(notifier_block *nb);
int fb_notifier_call_chain(unsigned long val, void *v);
