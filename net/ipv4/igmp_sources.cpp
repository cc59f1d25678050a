// IGMPv3 source filters of device groups: every join and socket filter is
// one filter on the group; their per-source counts give the group's mode
// and reported source set, and the changes between sets are kept for the
// state-change reports.
#include <veska/errno.h>
#include <veska/export.h>
#include <veska/inet_sock.h>
#include <veska/inetdevice.h>
#include <veska/ipv4_sysctl.h>
#include <veska/net_namespace.h>
#include <veska/netdevice.h>
#include <veska/route.h>
#include <veska/slab.h>

#include "igmp_internal.h"

namespace {

void igmp_sources_flush(in_device *in_dev) { ip_route_flush_cache(dev_net(in_dev->dev)); }

// The filter mode changes: every source's announcements start over and the
// mode change is reported robustness times.
void igmp_mode_change(in_device *in_dev, igmp_group *pmc) {
  u8 qrv = (u8)igmp_robustness(in_dev);
  pmc->crcount = qrv;
  in_dev->mr_ifc_count = qrv;
  for (igmp_source *psf = pmc->sources; psf; psf = psf->sf_next) psf->sf_crcount = 0;
}

igmp_source *igmp_tomb_unlink(igmp_group *pmc, be32 addr) {
  for (igmp_source **pp = &pmc->tomb; *pp; pp = &(*pp)->sf_next) {
    if ((*pp)->sf_inaddr == addr) {
      igmp_source *psf = *pp;
      *pp = psf->sf_next;
      return psf;
    }
  }
  return nullptr;
}

igmp_source *igmp_tomb_find(igmp_group *pmc, be32 addr) {
  for (igmp_source *psf = pmc->tomb; psf; psf = psf->sf_next)
    if (psf->sf_inaddr == addr) return psf;
  return nullptr;
}

// A source reference of `mode` added; -ENOBUFS when no record can be made.
int igmp_source_add_one(igmp_group *pmc, int mode, be32 addr) {
  igmp_source *psf, *psf_prev = nullptr;
  for (psf = pmc->sources; psf; psf = psf->sf_next) {
    if (psf->sf_inaddr == addr) break;
    psf_prev = psf;
  }
  if (!psf) {
    psf = (igmp_source *)kzalloc(sizeof(*psf), gfp_atomic);
    if (!psf) return -ENOBUFS;
    psf->sf_inaddr = addr;
    if (psf_prev)
      psf_prev->sf_next = psf;
    else
      pmc->sources = psf;
  }
  psf->sf_count[mode]++;
  if (psf->sf_count[mode] == 1) igmp_sources_flush(pmc->interface);
  return 0;
}

}  // namespace

bool igmp_source_reported(const igmp_group *im, const igmp_source *psf) {
  if (im->sfcount[MCAST_EXCLUDE])
    return psf->sf_count[MCAST_EXCLUDE] == im->sfcount[MCAST_EXCLUDE] && !psf->sf_count[MCAST_INCLUDE];
  return psf->sf_count[MCAST_INCLUDE] != 0;
}

void igmp_sources_mark_state(igmp_group *pmc) {
  for (igmp_source *psf = pmc->sources; psf; psf = psf->sf_next) psf->sf_oldin = igmp_source_reported(pmc, psf);
}

int igmp_sources_set_state(igmp_group *pmc) {
  u8 qrv = pmc->interface->mr_qrv;
  int changed = 0;
  for (igmp_source *psf = pmc->sources; psf; psf = psf->sf_next) {
    bool now = igmp_source_reported(pmc, psf);
    if (now && !psf->sf_oldin) {
      // Newly allowed (or newly blocked in exclude mode): any pending
      // announcement of the opposite change is dropped.
      kfree(igmp_tomb_unlink(pmc, psf->sf_inaddr));
      psf->sf_crcount = qrv;
      changed++;
    } else if (!now && psf->sf_oldin) {
      psf->sf_crcount = 0;
      igmp_source *dpsf = igmp_tomb_find(pmc, psf->sf_inaddr);
      if (!dpsf) {
        dpsf = (igmp_source *)kmalloc(sizeof(*dpsf), gfp_atomic);
        if (!dpsf) continue;
        *dpsf = *psf;
        dpsf->sf_next = pmc->tomb;
        pmc->tomb = dpsf;
      }
      dpsf->sf_crcount = qrv;
      changed++;
    }
  }
  return changed;
}

int igmp_source_del_one(igmp_group *pmc, int mode, be32 addr) {
  igmp_source *psf, *psf_prev = nullptr;
  for (psf = pmc->sources; psf; psf = psf->sf_next) {
    if (psf->sf_inaddr == addr) break;
    psf_prev = psf;
  }
  if (!psf || psf->sf_count[mode] == 0) return -ESRCH;
  psf->sf_count[mode]--;
  if (psf->sf_count[mode] == 0) igmp_sources_flush(pmc->interface);
  if (psf->sf_count[MCAST_INCLUDE] || psf->sf_count[MCAST_EXCLUDE]) return 0;
  in_device *in_dev = pmc->interface;
  if (psf_prev)
    psf_prev->sf_next = psf->sf_next;
  else
    pmc->sources = psf->sf_next;
  if (psf->sf_oldin && igmp_version(in_dev) == 3) {
    psf->sf_crcount = (u8)igmp_robustness(in_dev);
    psf->sf_next = pmc->tomb;
    pmc->tomb = psf;
    return 1;
  }
  kfree(psf);
  return 0;
}

int igmp_group_add_sources(in_device *in_dev, be32 group, int mode, int count, const be32 *srcs, int delta) {
  if (!in_dev) return -ENODEV;
  igmp_group *pmc = igmp_group_find(in_dev, group);
  if (!pmc) return -ESRCH;
  int err = 0, i;
  {
    igmp_group_guard g(pmc);
    igmp_sources_mark_state(pmc);
    bool was_exclude = pmc->sfmode == MCAST_EXCLUDE;
    if (!delta) pmc->sfcount[mode]++;
    for (i = 0; i < count; i++) {
      err = igmp_source_add_one(pmc, mode, srcs[i]);
      if (err) break;
    }
    if (err) {
      if (!delta) pmc->sfcount[mode]--;
      for (int j = 0; j < i; j++) (void)igmp_source_del_one(pmc, mode, srcs[j]);
      return err;
    }
    bool exclude_now = pmc->sfcount[MCAST_EXCLUDE] != 0;
    if (was_exclude != exclude_now) {
      if (pmc->sfcount[MCAST_EXCLUDE])
        pmc->sfmode = MCAST_EXCLUDE;
      else if (pmc->sfcount[MCAST_INCLUDE])
        pmc->sfmode = MCAST_INCLUDE;
      igmp_mode_change(in_dev, pmc);
    } else if (!igmp_sources_set_state(pmc)) {
      return 0;
    }
  }
  igmp_change_event(in_dev);
  return 0;
}
EXPORT_SYMBOL(igmp_group_add_sources);

int igmp_group_del_sources(in_device *in_dev, be32 group, int mode, int count, const be32 *srcs, int delta) {
  if (!in_dev) return -ENODEV;
  igmp_group *pmc = igmp_group_find(in_dev, group);
  if (!pmc) return -ESRCH;
  int err = 0;
  {
    igmp_group_guard g(pmc);
    igmp_sources_mark_state(pmc);
    if (!delta) {
      if (!pmc->sfcount[mode]) return -EINVAL;
      pmc->sfcount[mode]--;
    }
    bool changed = false;
    for (int i = 0; i < count; i++) {
      int rv = igmp_source_del_one(pmc, mode, srcs[i]);
      if (rv == 1) changed = true;
      if (rv < 0 && !err) err = rv;
    }
    if (pmc->sfmode == MCAST_EXCLUDE && pmc->sfcount[MCAST_EXCLUDE] == 0 && pmc->sfcount[MCAST_INCLUDE]) {
      pmc->sfmode = MCAST_INCLUDE;
      igmp_mode_change(in_dev, pmc);
    } else if (!igmp_sources_set_state(pmc) && !changed) {
      return err;
    }
  }
  igmp_change_event(in_dev);
  return err;
}
EXPORT_SYMBOL(igmp_group_del_sources);
