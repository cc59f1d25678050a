// Private wireless requests (0x8BE0-0x8BFF): their arguments are sized by
// the driver's descriptions, fixed ones travel inside the request record.
#include <veska/errno.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/wireless.h>
#include <mips/uaccess.h>

namespace {

// Indexed by the type code that sits above bit 12 of an args word, giving bytes per element. Codes
// 0, 3 and 7 have size 0, so a description using them comes out as 0 bytes whatever its count.
constexpr unsigned iw_priv_type_size[] = {0, 1, 1, 0, 4, 8, 16, 0};

// Count times element size: type code 4 with a count of 3 gives 3 * 4 = 12 bytes.
unsigned get_priv_size(u16 args) {
  return (args & IW_PRIV_SIZE_MASK) * iw_priv_type_size[(args & IW_PRIV_TYPE_MASK) >> 12];
}

// The bytes a request's argument takes outside the record; 0 when it fits in it.
int get_priv_descr_and_size(net_device *dev, unsigned cmd, const iw_priv_args **descrp) {
  auto *def = (const iw_handler_def *)dev->wireless_handlers;
  const iw_priv_args *descr = nullptr;
  for (unsigned i = 0; i < def->num_private_args; i++)
    if (cmd == def->private_args[i].cmd) {
      descr = &def->private_args[i];
      break;
    }
  *descrp = descr;
  // Zero is returned both here and for arguments that fit in the record, so the caller tests the
  // descriptor as well as the size.
  if (!descr) return 0;
  int extra_size = 0;
  if (!(cmd & 1)) {  // a set
    int offset = 0;
    // The sub-command shares the record with the values. If iwreq_data is 16 bytes, four fixed
    // 4-byte values fit alone, but 16 + 4 = 20 does not, and the argument moves outside.
    if (descr->name[0] == 0) offset = 4;  // room for a sub-command
    extra_size = (int)get_priv_size(descr->set_args);
    if ((descr->set_args & IW_PRIV_SIZE_FIXED) && extra_size + offset <= (int)sizeof(iwreq_data)) extra_size = 0;
  } else {
    extra_size = (int)get_priv_size(descr->get_args);
    if ((descr->get_args & IW_PRIV_SIZE_FIXED) && extra_size <= (int)sizeof(iwreq_data)) extra_size = 0;
  }
  return extra_size;
}

}  // namespace

int wext_private_call(net_device *dev, iwreq *iwr, unsigned cmd, iw_request_info *info, iw_handler handler,
                      u32) {
  const iw_priv_args *descr;
  int extra_size = get_priv_descr_and_size(dev, cmd, &descr);
  int err;
  if (!descr || extra_size == 0) {
    err = handler(dev, info, &iwr->u, (char *)&iwr->u);
  } else {
    iw_point *iwp = &iwr->u.data;
    bool set = !(cmd & 1);
    if (set) {
      // A set may pass a null pointer as long as it also announces no elements; a get needs
      // somewhere to write.
      if (!iwp->pointer && iwp->length) return -EFAULT;
      // The length counts elements, not bytes, so it is held against the count part of the
      // description.
      if (iwp->length > (descr->set_args & IW_PRIV_SIZE_MASK)) return -E2BIG;
    } else if (!iwp->pointer) {
      return -EFAULT;
    }
    // Zeroed because a set of length 0 skips the copy below, and the handler then reads zeros.
    char *extra = (char *)kzalloc((size_t)extra_size, GFP_KERNEL);
    if (!extra) return -ENOMEM;
    if (set && iwp->length && copy_from_user(extra, iwp->pointer, (u32)extra_size)) {
      kfree(extra);
      return -EFAULT;
    }
    err = handler(dev, info, &iwr->u, extra);
    if (!err && !set) {
      unsigned n = (unsigned)extra_size;
      // For a variable get the length left after the handler ran decides how much goes back,
      // capped at the described count. With a maximum of 8 four-byte elements and a length of 3,
      // 12 bytes are copied.
      if (!(descr->get_args & IW_PRIV_SIZE_FIXED)) {
        unsigned count = iwp->length < (descr->get_args & IW_PRIV_SIZE_MASK) ? iwp->length
                                                                             : (descr->get_args & IW_PRIV_SIZE_MASK);
        n = count * iw_priv_type_size[(descr->get_args & IW_PRIV_TYPE_MASK) >> 12];
      }
      if (copy_to_user(iwp->pointer, extra, n)) err = -EFAULT;
    }
    kfree(extra);
  }
  // The handler stored its settings and wants them committed. The commit handler runs on an
  // interface that is up, and its result replaces err; otherwise the request counts as done.
  if (err == -EINPROGRESS) {
    auto *def = (const iw_handler_def *)dev->wireless_handlers;
    iw_request_info ci = {(u16)SIOCSIWCOMMIT, 0};
    err = (dev->flags & IFF_UP) && def->num_standard && def->standard[0] ? def->standard[0](dev, &ci, nullptr, nullptr)
                                                                         : 0;
  }
  return err;
}
