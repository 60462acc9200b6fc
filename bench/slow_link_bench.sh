#!/usr/bin/env bash
# A rollout over a slow link, whole and cut off: builds a patch whose
# payload is --payload-mb MiB of random data, starts a sandbox fleet of
# three members behind links of --rate each (appliance-sandbox --fleet), and
#   gxm1  takes the rollout whole;
#   gxm2  takes it with its link cut once about --cut-at percent of the patch
#         has passed it (for --cut-seconds), then a second run completes it;
#   gxm3  gets the same folder with a plain rsync over ssh through the same
#         ProxyCommand: the yardstick.
# gxm1, gxm2 and gxm3 go side by side (each has a link of its own). Prints
# the bytes and seconds of each (the rollout's copy_bytes and copy_seconds
# from its report, rsync's own count for the yardstick).
#
#   bench/slow_link_bench.sh [--payload-mb 64] [--rate 2mbit] [--cut-at 80] [--cut-seconds 30] [--build build/bench]
# (as root; the build needs mkpatch, updater, appliance-sandbox and the collection)
set -euo pipefail
. "$(dirname "$0")/sample_patch.sh"
payload=64 rate=2mbit cut_at=80 cut_seconds=30 build=build/bench
while [ $# -gt 0 ]; do
    case "$1" in
        --payload-mb) payload=$2; shift 2 ;;
        --rate) rate=$2; shift 2 ;;
        --cut-at) cut_at=$2; shift 2 ;;
        --cut-seconds) cut_seconds=$2; shift 2 ;;
        --build) build=$2; shift 2 ;;
        *) echo "usage: $0 [--payload-mb N] [--rate R] [--cut-at PERCENT] [--cut-seconds S] [--build DIR]" >&2; exit 2 ;;
    esac
done
build=$(realpath "$build")
work=$(mktemp -d "${TMPDIR:-/tmp}/slow-link-bench.XXXXXX")
fleet_pid=
cleanup() {
    if [ -n "$fleet_pid" ] && kill -0 "$fleet_pid" 2>/dev/null; then kill -INT "$fleet_pid"; wait "$fleet_pid" || true; fi
    rm -rf -- "$work"
}
trap cleanup EXIT

echo "building a patch with a $payload MiB payload ..."
sample_patch "$work" "$payload" "$build/mkpatch" "$build/updater"
bytes=$(du -sb --apparent-size "$work/upd@te" | cut -f 1)

"$build/sandbox/appliance-sandbox" --fleet 3 --fleet-dir "$work/fleet" --volume-mb $((payload * 4 + 128)) --member "gxm1:rate=$rate" \
    --member "gxm2:rate=$rate" --member "gxm3:rate=$rate" >"$work/fleet.log" 2>&1 &
fleet_pid=$!
for _ in $(seq 900); do grep -q '^fleet up' "$work/fleet.log" && break; sleep 0.2; done
grep -q '^fleet up' "$work/fleet.log" || { cat "$work/fleet.log" >&2; exit 1; }
init3=$(sed -n 's/^  gxm3 *init pid \([0-9]*\).*/\1/p' "$work/fleet.log")

export ANSIBLE_CONFIG="$work/fleet/ansible.cfg" HOME="$work/fleet" ANSIBLE_NOCOLOR=1 \
       ANSIBLE_COLLECTIONS_PATH="$build/ansible/collections"
extra='{"gxm_serial": ["100%"], "gxm_max_fail_percentage": 100, "gxm_stall_timeout": 600, "gxm_allow_unsigned": true}'
# About cut_at percent of the patch, and what the module run before the copy sends.
echo "cut-after $((bytes * cut_at / 100 + 300000)) $cut_seconds" >"$work/fleet/gxm2/link"
echo "rolling out to gxm1 and gxm2 (gxm2 cut at about $cut_at %) and rsync to gxm3, side by side ..."
(ansible-playbook gxm.appliance.rollout -l gxm1,gxm2 -e "gxm_patch=$work/upd@te" -e "$extra" \
    -e "gxm_report_file=$work/first.json" >"$work/first.log" 2>&1 || true) &
play=$!
t0=$(date +%s.%N)
/usr/bin/rsync --recursive --times --stats -e "/usr/bin/ssh -F none -o IdentitiesOnly=yes -i $work/fleet/id_ed25519 \
-o UserKnownHostsFile=$work/fleet/known_hosts -o StrictHostKeyChecking=yes \
-o 'ProxyCommand=/usr/bin/nsenter --net=/proc/$init3/ns/net /usr/bin/socat STDIO TCP:127.0.0.1:22' -l root" \
    "$work/upd@te/" gxm3:/volume1/plain-rsync/ >"$work/rsync.log"
t1=$(date +%s.%N)
wait "$play"
sleep "$cut_seconds"
ansible-playbook gxm.appliance.rollout -l gxm2 -e "gxm_patch=$work/upd@te" -e "$extra" \
    -e "gxm_report_file=$work/second.json" >"$work/second.log" 2>&1 || true

echo "---- the first run's output for gxm2 ----"
grep -E 'gxm2' "$work/first.log" | cut -c 1-400 || true
/usr/bin/python3 - "$work" "$bytes" "$t0" "$t1" "$rate" <<'END'
import json, re, sys
work, size, t0, t1, rate = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]), sys.argv[5]
first = dict((h['host'], h) for h in json.load(open(work + '/first.json'))['hosts'])
second = dict((h['host'], h) for h in json.load(open(work + '/second.json'))['hosts'])
sent = int(re.search(r'Total bytes sent: ([\d,]+)', open(work + '/rsync.log').read()).group(1).replace(',', ''))
print('patch folder: %d bytes; every link %s' % (size, rate))
def row(what, b, s, state):
    print('  %-38s %12s bytes %8.1f s  %s' % (what, '%d' % b if b is not None else '-', s or 0, state))
row('gxm1 rollout, whole copy', first['gxm1']['copy_bytes'], first['gxm1']['copy_seconds'], first['gxm1']['state'])
row('gxm2 rollout, copy cut off', first['gxm2']['copy_bytes'], first['gxm2']['copy_seconds'], first['gxm2']['state'])
row('gxm2 next run, the copy completed', second['gxm2']['copy_bytes'], second['gxm2']['copy_seconds'],
    second['gxm2']['state'])
row('gxm3 plain rsync of the folder', sent, t1 - t0, 'yardstick')
for name, report in (('first', first), ('second', second)):
    for host, h in sorted(report.items()):
        if h['state'] not in ('updated', 'pending_reboot'):
            print('  %s run, %s: %s: %s' % (name, host, h['state'], ' '.join(str(h['reason']).split())[:600]))
if second['gxm2']['copy_bytes']:
    print('  the completing copy sent %.1f %% of the patch' % (100.0 * second['gxm2']['copy_bytes'] / size))
END
