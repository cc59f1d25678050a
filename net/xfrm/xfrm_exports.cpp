// What key managers, transform types and modes (modules) may use of the
// IPsec framework, and the netlink and memory calls a key manager needs.
#include <veska/cryptohash.h>
#include <veska/crypto.h>
#include <veska/export.h>
#include <veska/netlink.h>
#include <veska/random.h>
#include <veska/rcupdate.h>
#include <veska/skbuff.h>
#include <veska/slab.h>
#include <veska/xfrm.h>

// Policies.
EXPORT_SYMBOL(xfrm_policy_alloc);
EXPORT_SYMBOL(xfrm_policy_destroy);
EXPORT_SYMBOL(xfrm_policy_insert);
EXPORT_SYMBOL(xfrm_policy_bysel_ctx);
EXPORT_SYMBOL(xfrm_policy_byid);
EXPORT_SYMBOL(xfrm_policy_delete);
EXPORT_SYMBOL(xfrm_policy_flush);
EXPORT_SYMBOL(xfrm_policy_walk_init);
EXPORT_SYMBOL(xfrm_policy_walk);
EXPORT_SYMBOL(xfrm_policy_walk_done);
EXPORT_SYMBOL(xfrm_spd_getinfo);
EXPORT_SYMBOL(xfrm_policy_hash_rebuild);

// States.
EXPORT_SYMBOL(xfrm_state_alloc);
EXPORT_SYMBOL(__xfrm_state_destroy);
EXPORT_SYMBOL(xfrm_state_insert);
EXPORT_SYMBOL(xfrm_state_add);
EXPORT_SYMBOL(xfrm_state_update);
EXPORT_SYMBOL(xfrm_state_delete);
EXPORT_SYMBOL(xfrm_state_flush);
EXPORT_SYMBOL(xfrm_state_lookup);
EXPORT_SYMBOL(xfrm_state_lookup_byaddr);
EXPORT_SYMBOL(xfrm_find_acq);
EXPORT_SYMBOL(xfrm_find_acq_byseq);
EXPORT_SYMBOL(xfrm_get_acqseq);
EXPORT_SYMBOL(xfrm_alloc_spi);
EXPORT_SYMBOL(verify_spi_info);
EXPORT_SYMBOL(xfrm_state_walk_init);
EXPORT_SYMBOL(xfrm_state_walk);
EXPORT_SYMBOL(xfrm_state_walk_done);
EXPORT_SYMBOL(xfrm_sad_getinfo);
EXPORT_SYMBOL(xfrm_init_state);

// Registries.
EXPORT_SYMBOL(xfrm_register_km);
EXPORT_SYMBOL(xfrm_unregister_km);
EXPORT_SYMBOL(xfrm_register_type);
EXPORT_SYMBOL(xfrm_unregister_type);
EXPORT_SYMBOL(xfrm_register_mode);
EXPORT_SYMBOL(xfrm_unregister_mode);
EXPORT_SYMBOL(xfrm_state_register_afinfo);
EXPORT_SYMBOL(xfrm_state_unregister_afinfo);

// A key manager's socket and memory.
EXPORT_SYMBOL(__netlink_kernel_create);
EXPORT_SYMBOL(netlink_kernel_release);
EXPORT_SYMBOL(netlink_unicast);
EXPORT_SYMBOL(netlink_broadcast);
EXPORT_SYMBOL(netlink_has_listeners);
EXPORT_SYMBOL(netlink_rcv_skb);
EXPORT_SYMBOL(netlink_net_capable);
EXPORT_SYMBOL(__nlmsg_put);
EXPORT_SYMBOL(__alloc_skb);
EXPORT_SYMBOL(kzalloc);
EXPORT_SYMBOL(kfree);
EXPORT_SYMBOL(synchronize_sched);

// Transformation types and modes: the engines, the IPv4 glue, and the
// buffer, hash, cipher and random calls a type needs.
EXPORT_SYMBOL(xfrm_input);
EXPORT_SYMBOL(xfrm_input_resume);
EXPORT_SYMBOL(xfrm_output_resume);
EXPORT_SYMBOL(xfrm_prepare_input);
EXPORT_SYMBOL(xfrm_inner_extract_output);
EXPORT_SYMBOL(xfrm4_rcv);
EXPORT_SYMBOL(xfrm4_prepare_output);
EXPORT_SYMBOL(xfrm4_protocol_register);
EXPORT_SYMBOL(xfrm4_protocol_deregister);
EXPORT_SYMBOL(skb_put);
EXPORT_SYMBOL(skb_trim);
EXPORT_SYMBOL(__pskb_pull_tail);
EXPORT_SYMBOL(pskb_expand_head);
EXPORT_SYMBOL(sha_init);
EXPORT_SYMBOL(sha_transform);
EXPORT_SYMBOL(crypto_alloc_base);
EXPORT_SYMBOL(crypto_destroy_tfm);
EXPORT_SYMBOL(get_random_bytes);
