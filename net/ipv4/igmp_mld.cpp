// The multicast-listener (MLDv2) forms of the IGMPv3 record building and
// source-state bookkeeping: the same decisions over 16-byte addresses and
// 20-byte group records, for the IPv6 group records.
#include <veska/checksum.h>
#include <veska/igmp.h>
#include <veska/inet_sock.h>
#include <veska/netdevice.h>
#include <veska/skbuff.h>
#include <veska/slab.h>
#include <veska/string.h>

// The IPv6 side makes and sends the reports themselves; without it only a
// report handed in by the caller is filled, and one that fills up is lost.
[[gnu::weak]] skbuff *mld_report_alloc(net_device *dev, unsigned mtu);
[[gnu::weak]] void mld_report_send(skbuff *skb);

namespace {

bool addr_eq(const in6_addr_raw &a, const in6_addr_raw &b) { return memcmp(a.b, b.b, 16) == 0; }

int mld_room(const skbuff *skb) {
  if (!skb) return 0;
  int tail = skb_tailroom(skb) - (int)skb->dev->needed_tailroom;
  // The smaller of buffer tail and MTU remainder counts. With 1400 bytes of tail, an MTU of 1500
  // and 1460 used, 40 are left: enough for a record header and one address, 36 bytes. No report
  // gives 0, which makes callers start one.
  int mtu = (int)skb->dev->mtu - (int)skb->len;
  int room = tail < mtu ? tail : mtu;
  return room > 0 ? room : 0;
}

// The report's record count: bytes 6-7 of its header.
u8 *mld_ngrec(skbuff *skb) { return skb_transport_header(skb) + 6; }

// The report is given up here on both paths, so callers replace their pointer straight after.
void mld_send_full(skbuff *skb) {
  if (mld_report_send)
    mld_report_send(skb);
  else
    kfree_skb(skb);
}

skbuff *mld_new_report(mld_group *pmc) {
  if (!mld_report_alloc) return nullptr;
  net_device *dev = pmc->idev->dev;
  return mld_report_alloc(dev, dev->mtu);
}

int mld_scount(const mld_group *pmc, int type, int gdeleted, int sdeleted) {
  int n = 0;
  for (const mld_source *psf = pmc->mca_sources; psf; psf = psf->sf_next)
    if (mld_source_in_record(pmc, psf, type, gdeleted, sdeleted)) n++;
  return n;
}

// With exclude filters present, this picks the sources all of them block. If there are three, a
// source named by three and included by none qualifies, and one named by two does not.
bool mld_source_reported(const mld_group *pmc, const mld_source *psf) {
  if (pmc->mca_sfcount[MCAST_EXCLUDE])
    return psf->sf_count[MCAST_EXCLUDE] == pmc->mca_sfcount[MCAST_EXCLUDE] && !psf->sf_count[MCAST_INCLUDE];
  return psf->sf_count[MCAST_INCLUDE] != 0;
}

}  // namespace

bool mld_source_in_record(const mld_group *pmc, const mld_source *psf, int type, int gdeleted, int sdeleted) {
  switch (type) {
    case MLD2_MODE_IS_INCLUDE:
    case MLD2_MODE_IS_EXCLUDE:
      if (gdeleted || sdeleted) return false;
      // An answer to a query for particular sources lists just those marked by it.
      if ((pmc->mca_flags & MLD_MAF_GSQUERY) && !psf->sf_gsresp) return false;
      if (pmc->mca_sfmode == MCAST_INCLUDE) return true;
      if (psf->sf_count[MCAST_INCLUDE]) return type == MLD2_MODE_IS_INCLUDE;
      return pmc->mca_sfcount[MCAST_EXCLUDE] == psf->sf_count[MCAST_EXCLUDE];
    case MLD2_CHANGE_TO_INCLUDE:
      if (gdeleted || sdeleted) return false;
      return psf->sf_count[MCAST_INCLUDE] != 0;
    case MLD2_CHANGE_TO_EXCLUDE:
      if (gdeleted || sdeleted) return false;
      if (pmc->mca_sfcount[MCAST_EXCLUDE] == 0 || psf->sf_count[MCAST_INCLUDE]) return false;
      return pmc->mca_sfcount[MCAST_EXCLUDE] == psf->sf_count[MCAST_EXCLUDE];
    case MLD2_ALLOW_NEW_SOURCES:
      if (gdeleted || !psf->sf_crcount) return false;
      // Allowed are live sources in include mode and, in exclude mode, deleted ones: a source that
      // left the block list is let through again.
      return (pmc->mca_sfmode == MCAST_INCLUDE) != (sdeleted != 0);
    case MLD2_BLOCK_OLD_SOURCES:
      // A deleted include-mode group blocks all its sources, whatever their repeat counts.
      if (pmc->mca_sfmode == MCAST_INCLUDE) return gdeleted || (psf->sf_crcount && sdeleted);
      return psf->sf_crcount && !gdeleted && !sdeleted;
    default:
      return false;
  }
}

// Must run before the filter counts change; mld_sources_set_state compares against the state saved
// here.
void mld_sources_mark_state(mld_group *pmc) {
  for (mld_source *psf = pmc->mca_sources; psf; psf = psf->sf_next) psf->sf_oldin = mld_source_reported(pmc, psf);
}

int mld_sources_set_state(mld_group *pmc) {
  u8 qrv = pmc->idev->mc_qrv;
  int changed = 0;
  for (mld_source *psf = pmc->mca_sources; psf; psf = psf->sf_next) {
    bool now = mld_source_reported(pmc, psf);
    if (now && !psf->sf_oldin) {
      // A deleted record for the same address would announce the opposite change, so it goes
      // first.
      for (mld_source **pp = &pmc->mca_tomb; *pp; pp = &(*pp)->sf_next) {
        if (addr_eq((*pp)->sf_addr, psf->sf_addr)) {
          mld_source *dpsf = *pp;
          *pp = dpsf->sf_next;
          kfree(dpsf);
          break;
        }
      }
      psf->sf_crcount = qrv;
      changed++;
    } else if (!now && psf->sf_oldin) {
      psf->sf_crcount = 0;
      // An existing record is reused, so an address is not entered in the tomb list twice.
      mld_source *dpsf = pmc->mca_tomb;
      while (dpsf && !addr_eq(dpsf->sf_addr, psf->sf_addr)) dpsf = dpsf->sf_next;
      if (!dpsf) {
        dpsf = (mld_source *)kmalloc(sizeof(*dpsf), gfp_atomic);
        // Without memory the removal is neither recorded nor counted in the result.
        if (!dpsf) continue;
        *dpsf = *psf;
        // The copy brought along the live list's link, which must be replaced.
        dpsf->sf_next = pmc->mca_tomb;
        pmc->mca_tomb = dpsf;
      }
      dpsf->sf_crcount = qrv;
      changed++;
    }
  }
  return changed;
}

skbuff *mld_add_record_header(skbuff *skb, mld_group *pmc, int type, u8 **ppgr) {
  if (!skb) {
    skb = mld_new_report(pmc);
    if (!skb) return nullptr;
  }
  // The caller must have checked for these 20 bytes. The source count stays 0 until
  // mld_add_group_record writes the final number.
  u8 *pgr = skb_put(skb, MLD2_GREC_LEN);
  pgr[0] = (u8)type;
  pgr[1] = 0;
  pgr[2] = pgr[3] = 0;
  memcpy(pgr + 4, pmc->mca_addr.b, 16);
  u8 *ng = mld_ngrec(skb);
  put_unaligned_be16((u16)(get_unaligned_be16(ng) + 1), ng);
  *ppgr = pgr;
  return skb;
}

skbuff *mld_add_group_record(skbuff *skb, mld_group *pmc, int type, int gdeleted, int sdeleted, int crsend) {
  if (pmc->mca_flags & MLD_MAF_NOREPORT) return skb;
  bool isquery = type == MLD2_MODE_IS_INCLUDE || type == MLD2_MODE_IS_EXCLUDE;
  // Records of these two types are cut short when space runs out, not continued in a second
  // report.
  bool truncate = type == MLD2_MODE_IS_EXCLUDE || type == MLD2_CHANGE_TO_EXCLUDE;
  mld_source **psf_list = sdeleted ? &pmc->mca_tomb : &pmc->mca_sources;
  u8 *pgr = nullptr;
  unsigned scount = 0, stotal = 0;

  if (*psf_list) {
    // Since such a record cannot be continued, it moves to a new report if it would not fit behind
    // others. Five sources need 20 + 80 = 100 bytes; with 60 left, the present report is sent
    // first.
    if (truncate && skb && get_unaligned_be16(mld_ngrec(skb)) &&
        mld_room(skb) < (int)(MLD2_GREC_LEN + 16 * mld_scount(pmc, type, gdeleted, sdeleted))) {
      mld_send_full(skb);
      skb = mld_new_report(pmc);
    }
    bool first = true;
    mld_source *psf_prev = nullptr, *psf_next;
    for (mld_source *psf = *psf_list; psf; psf = psf_next) {
      // Saved now because psf may be freed further down.
      psf_next = psf->sf_next;
      if (!mld_source_in_record(pmc, psf, type, gdeleted, sdeleted)) {
        psf_prev = psf;
        continue;
      }
      if (isquery) psf->sf_gsresp = 0;
      if (mld_room(skb) < (int)(16 + (first ? MLD2_GREC_LEN : 0))) {
        if (truncate && !first) break;
        // The record being closed needs its source count before the report leaves; the remaining
        // sources go on under a new header.
        if (pgr) put_unaligned_be16((u16)scount, pgr + 2);
        if (skb) mld_send_full(skb);
        skb = mld_new_report(pmc);
        pgr = nullptr;
        first = true;
        scount = 0;
      }
      if (first) {
        skb = mld_add_record_header(skb, pmc, type, &pgr);
        first = false;
      }
      if (!skb) return nullptr;
      memcpy(skb_put(skb, 16), psf->sf_addr.b, 16);
      scount++;
      stotal++;
      if ((type == MLD2_ALLOW_NEW_SOURCES || type == MLD2_BLOCK_OLD_SOURCES) && psf->sf_crcount) {
        psf->sf_crcount--;
        // A deleted source is freed once its last repeat is written. The continue skips the update
        // of psf_prev, which must stay on the last entry still linked.
        if ((gdeleted || sdeleted) && psf->sf_crcount == 0) {
          if (psf_prev)
            psf_prev->sf_next = psf_next;
          else
            *psf_list = psf_next;
          kfree(psf);
          continue;
        }
      }
      psf_prev = psf;
    }
  }

  if (!stotal) {
    if (type == MLD2_ALLOW_NEW_SOURCES || type == MLD2_BLOCK_OLD_SOURCES) return skb;
    // A record without sources still tells the filter mode, so it is sent for queries and mode
    // changes; an empty allow or block record would say nothing.
    if (pmc->mca_crcount || isquery || crsend) {
      if (skb && mld_room(skb) < (int)MLD2_GREC_LEN) {
        mld_send_full(skb);
        // A null report makes mld_add_record_header allocate the next one.
        skb = nullptr;
      }
      skb = mld_add_record_header(skb, pmc, type, &pgr);
    }
  }
  if (pgr) put_unaligned_be16((u16)scount, pgr + 2);
  // The query has been answered, so the next reply is not narrowed by its marks.
  if (isquery) pmc->mca_flags &= ~MLD_MAF_GSQUERY;
  return skb;
}
