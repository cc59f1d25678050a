// Established-state receive and the checks every synchronised state shares.
#include <veska/ipv4_sysctl.h>
#include <veska/jiffies.h>
#include <veska/tcp_input.h>

// The challenge-ACK budget is host-wide so a blind attacker cannot learn
// a connection's window by counting challenge ACKs per socket; the random
// spread of the budget hides the exact limit.
u32 tcp_challenge_timestamp;
u32 tcp_challenge_count;

bool tcp_oow_interval_check(u32 *last_oow_ack_time) {
  if (*last_oow_ack_time) {
    s32 elapsed = (s32)((u32)jiffies - *last_oow_ack_time);
    if (elapsed >= 0 && elapsed < sysctl_tcp_invalid_ratelimit) return true;
  }
  *last_oow_ack_time = (u32)jiffies;
  return false;
}
