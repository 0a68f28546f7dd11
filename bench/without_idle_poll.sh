#!/usr/bin/env bash
# without_idle_poll.sh CMD...: execs CMD (same PID) in a private mount namespace whose cgroup
# shows a CPU quota (the v1 and the v2 file), which turns the gateway workers' idle polling
# off, as it is under a real quota: so a run shows what the polling costs and gains, and
# callgrind counts no spinning as a request's work.
set -euo pipefail
dir=$(mktemp -d /tmp/without-idle-poll.XXXXXX)
echo 100000 >"$dir/quota"
echo "100000 100000" >"$dir/cpu.max"
exec unshare -m bash -c '
  [[ -e /sys/fs/cgroup/cpu/cpu.cfs_quota_us ]] && mount --bind "$0/quota" /sys/fs/cgroup/cpu/cpu.cfs_quota_us
  [[ -e /sys/fs/cgroup/cpu.max ]] && mount --bind "$0/cpu.max" /sys/fs/cgroup/cpu.max
  exec "$@"' "$dir" "$@"
