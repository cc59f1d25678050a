// vtest_esp: ESP for the board tests, with "cbc(aes)" of 128-bit keys and
// "hmac(sha1)" truncated to 96 bits. The image carries no transformation:
// this module chains CBC over the kernel's "aes" cipher, computes HMAC-SHA1
// over the SHA-1 block function and draws IVs from the random pool. Its
// handlers take every received ESP packet to the IPsec input engine.
// Uses the kernel's own headers.
#define VMOD_KERNEL_HEADERS
#include <veska/crypto.h>
#include <veska/cryptohash.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/ip.h>
#include <veska/random.h>
#include <veska/skbuff.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/udp.h>
#include <veska/xfrm.h>
#include <vmod.h>

namespace {

// Output builds an optional UDP header, the ESP header, the IV, the encrypted payload with its
// padding, and the ICV; input checks and strips the same layout. esp_init_state prepares one
// esp_data per state, which both directions use and esp_destroy frees. The ICV covers everything
// from the ESP header to the end of the ciphertext, so output encrypts before it authenticates and
// input authenticates before it decrypts.
constexpr unsigned BLK = 16, IVLEN = 16, ICVLEN = 12, ESPH = 8, UDPH = 8;

struct esp_data {
  crypto_tfm *aes;
  u32 inner[SHA_DIGEST_WORDS];  // after the key XOR ipad block
  u32 outer[SHA_DIGEST_WORDS];  // after the key XOR opad block
};

void put_be32(u8 *p, u32 v) {
  p[0] = (u8)(v >> 24);
  p[1] = (u8)(v >> 16);
  p[2] = (u8)(v >> 8);
  p[3] = (u8)v;
}

// The SHA-1 of what follows a state already holding `done` bytes.
void sha1_finish(u32 st[SHA_DIGEST_WORDS], u64 done, const u8 *data, unsigned n, u8 out[20]) {
  u32 ws[SHA_WORKSPACE_WORDS];
  u64 total = done + n;
  while (n >= 64) {
    sha_transform(st, data, ws);
    data += 64;
    n -= 64;
  }
  u8 last[128];
  memset(last, 0, sizeof last);
  memcpy(last, data, n);
  last[n] = 0x80;
  // The 0x80 byte and the 8-byte length need 9 bytes: a rest of 55 still fits one block, 56 takes
  // two.
  unsigned blocks = n + 9 > 64 ? 2 : 1;
  // The length field counts the bytes hashed before this call too: the outer HMAC pass has 64 + 20
  // = 84 bytes, so 672 bits.
  u64 bits = total * 8;
  put_be32(last + blocks * 64 - 8, (u32)(bits >> 32));
  put_be32(last + blocks * 64 - 4, (u32)bits);
  for (unsigned b = 0; b < blocks; b++) sha_transform(st, last + 64 * b, ws);
  for (unsigned i = 0; i < 5; i++) put_be32(out + 4 * i, st[i]);
  memset(ws, 0, sizeof ws);
}

// Starts from copies of the two saved states, because sha1_finish changes the state it is given.
// This spares hashing the key pads for each packet. All 20 bytes are produced; the callers use the
// first ICVLEN.
void hmac_sha1(const esp_data *d, const u8 *data, unsigned n, u8 out[20]) {
  u32 st[SHA_DIGEST_WORDS];
  u8 ih[20];
  memcpy(st, d->inner, sizeof st);
  sha1_finish(st, 64, data, n, ih);
  memcpy(st, d->outer, sizeof st);
  sha1_finish(st, 64, ih, 20, out);
}

// Looks at all bytes before deciding, so the time taken does not tell where the first difference
// lies.
bool icv_equal(const u8 *a, const u8 *b) {
  u8 diff = 0;
  for (unsigned i = 0; i < ICVLEN; i++) diff |= a[i] ^ b[i];
  return diff == 0;
}

// Type 1 carries 8 zero bytes between the UDP header and the ESP header, which esp_output writes.
unsigned encap_len(const xfrm_state *x) {
  if (!x->encap) return 0;
  return x->encap->encap_type == 1 ? UDPH + 8 : UDPH;
}

int esp_init_state(xfrm_state *x) {
  const xfrm_algo_record *e = x->ealg, *a = x->aalg;
  // An authentication key of up to 512 bits fills at most the 64-byte pad block, so it never has
  // to be hashed down first.
  if (!e || !a || strcmp(e->alg_name, "cbc(aes)") || e->alg_key_len != 128 || strcmp(a->alg_name, "hmac(sha1)") ||
      a->alg_trunc_len != 96 || a->alg_key_len > 512 || a->alg_key_len % 8)
    return -EINVAL;
  auto *d = (esp_data *)kzalloc(sizeof(esp_data), GFP_KERNEL);
  if (!d) return -ENOMEM;
  d->aes = crypto_alloc_cipher("aes", 0, 0);
  if (IS_ERR(d->aes)) {
    kfree(d);
    return -ENOENT;
  }
  if (crypto_cipher_setkey(d->aes, e->alg_key, 16)) {
    crypto_free_tfm(d->aes);
    kfree(d);
    return -EINVAL;
  }
  u8 pad[64];
  u32 ws[SHA_WORKSPACE_WORDS];
  // Round 0 leaves the inner state and round 1 the outer one, each after exactly one 64-byte
  // block; hmac_sha1 relies on that when it passes 64 as the bytes done.
  for (int round = 0; round < 2; round++) {
    memset(pad, round ? 0x5c : 0x36, sizeof pad);
    for (unsigned i = 0; i < a->alg_key_len / 8; i++) pad[i] ^= a->alg_key[i];
    u32 *st = round ? d->outer : d->inner;
    sha_init(st);
    sha_transform(st, pad, ws);
  }
  memset(pad, 0, sizeof pad);
  memset(ws, 0, sizeof ws);
  // Set only once nothing can fail any more, so esp_destroy finds null after a failed init.
  x->data = d;
  // IPv4 tunnel mode without encapsulation gives 8 + 16 + 20 = 44 bytes.
  x->props.header_len = ESPH + IVLEN + encap_len(x);
  if (x->props.mode == XFRM_MODE_TUNNEL) x->props.header_len += x->props.family == AF_INET6 ? 40 : 20;
  // The worst case of padding plus its two closing bytes is 17: a 31-byte payload grows to 48.
  x->props.trailer_len = BLK + 1 + ICVLEN;
  return 0;
}

void esp_destroy(xfrm_state *x) {
  auto *d = (esp_data *)x->data;
  if (!d) return;
  crypto_free_tfm(d->aes);
  memset(d, 0, sizeof *d);
  kfree(d);
  x->data = nullptr;
}

// Makes the packet's bytes one writable run with `tail` bytes of room.
int writable(skbuff *skb, unsigned tail) {
  // Paged data is pulled in first, as tailroom only has a meaning for a linear buffer.
  if (skb_is_nonlinear(skb) && !__pskb_pull_tail(skb, (int)skb->data_len)) return -ENOMEM;
  int more = (int)tail - skb_tailroom(skb);
  if (skb_cloned(skb) || more > 0) return pskb_expand_head(skb, 0, more > 0 ? more + 16 : 0, GFP_ATOMIC);
  return 0;
}

int esp_output(xfrm_state *x, skbuff *skb) {
  auto *d = (esp_data *)x->data;
  // The payload starts at the data; the header goes right before it.
  unsigned clen = (skb->len + 2 + BLK - 1) & ~(BLK - 1);
  unsigned plen = clen - skb->len;
  // May move the buffer, so pointers into the packet are taken only after it.
  int err = writable(skb, plen + ICVLEN);
  if (err) return err;
  u8 *tail = skb_put(skb, plen + ICVLEN);
  // Padding bytes count 1, 2, 3 and so on; the last two bytes hold the pad length and the next
  // header. A 30-byte payload has plen 2 and no padding bytes at all.
  for (unsigned i = 0; i + 2 < plen; i++) tail[i] = (u8)(i + 1);
  tail[plen - 2] = (u8)(plen - 2);
  // The inner protocol has to be saved here, before the same header byte is overwritten with UDP
  // or ESP below.
  tail[plen - 1] = *skb_mac_header(skb);

  u8 *th = skb_transport_header(skb);
  u8 *esph = th;
  if (x->encap) {
    auto *uh = (udp_header *)th;
    uh->source = x->encap->encap_sport;
    uh->dest = x->encap->encap_dport;
    // The tail already includes padding and ICV, so the length spans the whole datagram.
    uh->len = cpu_to_be16((u16)(skb->tail - th));
    uh->check = be16{0};
    esph = th + UDPH;
    if (x->encap->encap_type == 1) {
      memset(esph, 0, 8);
      esph += 8;
    }
    *skb_mac_header(skb) = IPPROTO_UDP;
  } else {
    *skb_mac_header(skb) = IPPROTO_ESP_XFRM;
  }
  memcpy(esph, &x->id.spi, 4);
  put_be32(esph + 4, XFRM_SKB_CB(skb)->seq.output.low);
  u8 *iv = esph + ESPH;
  get_random_bytes(iv, IVLEN);
  u8 *p = iv + IVLEN;
  const u8 *prev = iv;
  for (unsigned off = 0; off < clen; off += BLK) {
    // CBC in place: each block is mixed with the ciphertext before it, and the first with the IV.
    for (unsigned i = 0; i < BLK; i++) p[off + i] ^= prev[i];
    crypto_cipher_encrypt_one(d->aes, p + off, p + off);
    prev = p + off;
  }
  u8 icv[20];
  hmac_sha1(d, esph, ESPH + IVLEN + clen, icv);
  memcpy(p + clen, icv, ICVLEN);
  // Moves the data start back to the IP header, which still lies in front of the new headers.
  __skb_push(skb, (unsigned)(skb->data - skb_network_header(skb)));
  return 0;
}

int esp_input(xfrm_state *x, skbuff *skb) {
  auto *d = (esp_data *)x->data;
  if (!pskb_may_pull(skb, skb->len)) return -EINVAL;
  // Decryption writes in place, so a shared buffer needs a private copy first.
  if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC)) return -ENOMEM;
  unsigned len = skb->len;
  if (len < ESPH + IVLEN + BLK + ICVLEN) return -EINVAL;
  // The smallest accepted packet is 52 bytes, leaving one cipher block; the reads of the last two
  // plaintext bytes depend on that.
  unsigned elen = len - ESPH - IVLEN - ICVLEN;
  if (elen % BLK) return -EINVAL;
  u8 *esph = skb->data;
  u8 icv[20];
  hmac_sha1(d, esph, len - ICVLEN, icv);
  if (!icv_equal(icv, esph + len - ICVLEN)) return -EBADMSG;
  u8 prev[BLK], cur[BLK];
  memcpy(prev, esph + ESPH, BLK);
  u8 *p = esph + ESPH + IVLEN;
  for (unsigned off = 0; off < elen; off += BLK) {
    // The ciphertext is kept aside because decryption overwrites it and the next block needs it.
    memcpy(cur, p + off, BLK);
    crypto_cipher_decrypt_one(d->aes, p + off, p + off);
    for (unsigned i = 0; i < BLK; i++) p[off + i] ^= prev[i];
    memcpy(prev, cur, BLK);
  }
  unsigned padlen = p[elen - 2];
  u8 nexthdr = p[elen - 1];
  // Keeps the trim below from cutting into the IV and header.
  if (padlen + 2 > elen) return -EINVAL;
  // Measured before the pull, which moves skb->data and would add 24 to the IPv6 result.
  int ihl = x->props.family == AF_INET6 ? (int)(skb->data - skb_network_header(skb)) : (int)ip_hdr_len(ip_hdr(skb));
  skb_trim(skb, len - ICVLEN - padlen - 2);
  __skb_pull(skb, ESPH + IVLEN);
  if (x->props.mode == XFRM_MODE_TUNNEL) skb_reset_transport_header(skb);
  else skb_set_transport_header(skb, -ihl);
  return nexthdr;
}

// Largest packet that still fits after ESP is added. IPv4 transport mode at 1500 without
// encapsulation: 1500 - 24 - 12 - 20 = 1444, rounded down to 1440, plus 20 minus 2 gives 1458.
u32 esp_get_mtu(xfrm_state *x, int mtu) {
  unsigned net_adj = x->props.mode == XFRM_MODE_TUNNEL ? 0 : (x->props.family == AF_INET6 ? 40 : 20);
  return ((u32)(mtu - x->props.header_len - ICVLEN - net_adj) & ~(BLK - 1)) + net_adj - 2;
}

const xfrm_transform_type esp_type = {
    .description = "ESP",
    .owner = nullptr,
    .proto = IPPROTO_ESP_XFRM,
    .flags = XFRM_TYPE_REPLAY_PROT,
    .init_state = esp_init_state,
    .destructor = esp_destroy,
    .input = esp_input,
    .output = esp_output,
    .reject = nullptr,
    .hdr_offset = nullptr,
    .get_mtu = esp_get_mtu,
};

int esp4_cb(skbuff *, int) { return 0; }
int esp4_err(skbuff *, u32) { return 0; }

xfrm4_proto_handler esp4_handler = {
    .handler = xfrm4_rcv,
    .input_handler = xfrm_input,
    .cb_handler = esp4_cb,
    .err_handler = esp4_err,
    .next = nullptr,
    .priority = 0,
};

bool has_v6;

int __init esp_init() {
  int err = xfrm_register_type(&esp_type, 2);
  if (err) return err;
  err = xfrm4_protocol_register(&esp4_handler, IPPROTO_ESP_XFRM);
  if (err) {
    (void)xfrm_unregister_type(&esp_type, 2);
    return err;
  }
  // IPv6 has its share once that family's glue is there.
  has_v6 = xfrm_register_type(&esp_type, 10) == 0;
  return 0;
}

void esp_exit() {
  if (has_v6) (void)xfrm_unregister_type(&esp_type, 10);
  (void)xfrm4_protocol_deregister(&esp4_handler, IPPROTO_ESP_XFRM);
  (void)xfrm_unregister_type(&esp_type, 2);
}

}  // namespace

MODULE_RECORD("vtest_esp", esp_init, esp_exit);
