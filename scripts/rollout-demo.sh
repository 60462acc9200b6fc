#!/usr/bin/env bash
# Shows a rollout with Ansible: builds what it needs, makes a signing key
# with minisign and a sample patch signed with it (mkpatch), starts a sandbox
# fleet of five appliances (gxm3 refuses the precheck), runs the rollout
# playbook first in check mode (who would refuse, before anything is copied)
# and then for real, in batches of 1, 2 and the rest, trusting the key;
# prints the report and stops the fleet, leaving nothing behind.
# Ends with 0 when the rollout did what it should (gxm3 refused, the others
# updated).
set -euo pipefail
cd "$(dirname "$0")/.."

. scripts/demo-build.sh
demo_build updater mkpatch appliance-sandbox ansible_collection

work=$(mktemp -d "${TMPDIR:-/tmp}/gxm-rollout-demo.XXXXXX")
fleet_pid=
cleanup() {
    if [ -n "$fleet_pid" ] && kill -0 "$fleet_pid" 2>/dev/null; then
        kill -INT "$fleet_pid"
        wait "$fleet_pid" || true
    fi
    rm -rf -- "$work"
}
trap cleanup EXIT

echo
echo "######## a signing key (minisign -G) and a patch signed with it (mkpatch --sign) ########"
minisign -G -W -p "$work/patch-signing.pub" -s "$work/patch-signing.key" >/dev/null
mkdir -p "$work/images" "$work/rootfs/etc"
cat >"$work/VERSION.in" <<'END'
unique="orvanas_x86_64_gxm4"
majorversion="7"
minorversion="2"
buildphase="3"
productversion="7.2.1"
buildnumber="64571"
END
head -c 300000 /dev/urandom >"$work/images/zImage"
head -c 400000 /dev/urandom >"$work/images/rd.gz"
echo "grub checksums" >"$work/images/grub_cksum.orva"
echo "gxm 7.2.1-64571" >"$work/rootfs/etc/orva-release"
head -c 2000000 /dev/urandom >"$work/rootfs/etc/sample-data"
build/demo/mkpatch --version-file "$work/VERSION.in" --images "$work/images" --payload "$work/rootfs" \
    --updater build/demo/updater --sign "$work/patch-signing.key" --out "$work/upd@te"
build/demo/mkpatch --check "$work/upd@te" --public-key "$work/patch-signing.pub"

echo
echo "######## a sandbox fleet of five (gxm3 refuses the precheck) ########"
build/demo/sandbox/appliance-sandbox --fleet 5 --fleet-dir "$work/fleet" --volume-mb 128 --member gxm3:refuse-precheck \
    >"$work/fleet.log" 2>&1 &
fleet_pid=$!
for _ in $(seq 600); do
    grep -q '^fleet up' "$work/fleet.log" && break
    kill -0 "$fleet_pid" 2>/dev/null || { cat "$work/fleet.log" >&2; exit 1; }
    sleep 0.2
done
grep -q '^fleet up' "$work/fleet.log" || { cat "$work/fleet.log" >&2; exit 1; }
sed -n '/^fleet up/,/^inventory/p' "$work/fleet.log"

export ANSIBLE_CONFIG="$work/fleet/ansible.cfg" HOME="$work/fleet" ANSIBLE_NOCOLOR=1 \
       ANSIBLE_COLLECTIONS_PATH="$PWD/build/demo/ansible/collections"
vars='{"gxm_serial": [1, 2, "100%"], "gxm_max_fail_percentage": 50}'

echo
echo "######## check mode: who would refuse, before anything is copied ########"
ansible-playbook gxm.appliance.rollout -e "gxm_patch=$work/upd@te" \
    -e "{\"gxm_public_keys\": [\"$work/patch-signing.pub\"]}" -e "$vars" \
    -e "gxm_report_file=$work/check.json" --check | sed -n '/GXM ROLLOUT REPORT/,$p' || true

echo
echo "######## the rollout ########"
rc=0
ansible-playbook gxm.appliance.rollout -e "gxm_patch=$work/upd@te" \
    -e "{\"gxm_public_keys\": [\"$work/patch-signing.pub\"]}" -e "$vars" \
    -e "gxm_report_file=$work/report.json" || rc=$?

echo
echo "######## the report as JSON ($work/report.json), in short ########"
status=0
/usr/bin/python3 - "$work/report.json" <<'END' || status=$?
import json, sys
report = json.load(open(sys.argv[1]))
for h in report['hosts']:
    print('%-5s %-8s %-15s signed=%-5s %s' % (h['host'], h['result'], h['state'], h['signed'],
                                              h['reason'].split('\n')[0][:100]))
print('summary:', report['summary'])
ok = (report['summary'].get('updated') == 4 and report['summary'].get('failed') == 1 and
      [h['state'] for h in report['hosts'] if h['host'] == 'gxm3'] == ['refused'])
sys.exit(0 if ok else 1)
END
echo
echo "ansible-playbook ended with $rc (non-zero: gxm3 refused); stopping the fleet"
exit "$status"
