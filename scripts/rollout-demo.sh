#!/usr/bin/env bash
# Shows a rollout with Ansible: builds what it needs, makes a signing key
# with minisign and a sample patch signed with it (mkpatch), starts a sandbox
# fleet of five appliances (gxm3 refuses the precheck; gxm4 hosts a
# virtual-machine cluster that cannot go down, so its pre-update hooks
# refuse), runs the rollout playbook first in check mode (who would refuse,
# before anything is copied) and then for real with reboots, in batches of
# 1, 2 and the rest, trusting the key; prints the report (each appliance's
# version before, and after as read back from it after its reboot) and the
# path of its page (HTML, every appliance's timeline), and stops the fleet.
# Only the report is left behind, in its own folder under /tmp (the demo's
# folder, outside the checkout).
# Ends with 0 when the rollout did what it should (gxm3 refused before any
# copy of the patch, gxm4 refused by its hooks, the others run the new
# build after their reboot) and its page has every appliance's row with its
# steps.
set -euo pipefail
cd "$(dirname "$0")/.."

. scripts/demo-build.sh
demo_build updater mkpatch appliance-sandbox ansible_collection

work=$(mktemp -d "${TMPDIR:-/tmp}/gxm-rollout-demo.XXXXXX")
# The report and its page stay after the demo; the rest of $work goes.
mkdir "$work/report"
fleet_pid=
cleanup() {
    if [ -n "$fleet_pid" ] && kill -0 "$fleet_pid" 2>/dev/null; then
        kill -INT "$fleet_pid"
        wait "$fleet_pid" || true
    fi
    find "$work" -mindepth 1 -maxdepth 1 ! -name report -exec rm -rf -- {} +
    rmdir "$work/report" "$work" 2>/dev/null || chmod 755 "$work" "$work/report"  # a browser of any user reads it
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
echo "######## a sandbox fleet of five (gxm3 refuses the precheck, gxm4's cluster cannot go down) ########"
build/demo/sandbox/appliance-sandbox --fleet 5 --fleet-dir "$work/fleet" --volume-mb 128 --member gxm3:refuse-precheck \
    --member gxm4:cluster-refuses=58 >"$work/fleet.log" 2>&1 &
fleet_pid=$!
for _ in $(seq 600); do
    grep -q '^fleet up' "$work/fleet.log" && break
    kill -0 "$fleet_pid" 2>/dev/null || { cat "$work/fleet.log" >&2; exit 1; }
    sleep 0.2
done
grep -q '^fleet up' "$work/fleet.log" || { cat "$work/fleet.log" >&2; exit 1; }
sed -n '/^fleet up/,/^inventory/p' "$work/fleet.log"

# The fleet's ansible.cfg and inventory keep the controller's files in the
# fleet's folder and give ssh its key and known_hosts: HOME stays as it is.
export ANSIBLE_CONFIG="$work/fleet/ansible.cfg" ANSIBLE_NOCOLOR=1 \
       ANSIBLE_COLLECTIONS_PATH="$PWD/build/demo/ansible/collections"
# A playbook of the demo's own that imports the collection's: ansible-core
# warns about every playbook run from inside a collection, such as one given
# by its collection name.
cat >"$work/rollout.yml" <<'END'
- name: GXM rollout
  ansible.builtin.import_playbook: gxm.appliance.rollout
END
vars='{"gxm_serial": [1, 2, "100%"], "gxm_max_fail_percentage": 50, "gxm_reboot": true}'

echo
echo "######## check mode: who would refuse, before anything is copied ########"
ansible-playbook "$work/rollout.yml" -e "gxm_patch=$work/upd@te" \
    -e "{\"gxm_public_keys\": [\"$work/patch-signing.pub\"]}" -e "$vars" \
    -e "gxm_report_file=$work/check.json" --check | sed -n '/GXM ROLLOUT REPORT/,$p' || true

echo
echo "######## the rollout, with reboots ########"
rc=0
ansible-playbook "$work/rollout.yml" -e "gxm_patch=$work/upd@te" \
    -e "{\"gxm_public_keys\": [\"$work/patch-signing.pub\"]}" -e "$vars" \
    -e "gxm_report_file=$work/report/report.json" -e "gxm_report_html=$work/report/report.html" || rc=$?

echo
echo "######## the report as JSON ($work/report/report.json), in short ########"
status=0
/usr/bin/python3 - "$work/report/report.json" "$work/report/report.html" <<'END' || status=$?
import html.parser, json, re, sys

def shown(text):
    # An appliance's text, its control characters as escapes.
    return re.sub('[\x00-\x1f\x7f-\x9f]', lambda m: '\\x%02x' % ord(m.group()), text)

report = json.load(open(sys.argv[1]))
for h in report['hosts']:
    print('%-5s %-8s %-17s %s -> %-12s signed=%-5s %s' % (
        h['host'], h['result'], h['state'], shown(h['version_before'] or '?'), shown(h['version_after'] or '?'),
        h['signed'], shown(h['reason'].split('\n')[0][:90])))
print('summary:', report['summary'])

class Rows(html.parser.HTMLParser):
    # The page's timeline: each row's appliance and its steps.
    def __init__(self):
        super().__init__()
        self.rows = {}
        self.host = None
    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == 'tr' and 'row' in (a.get('class') or '').split():
            self.host = a['data-host']
            self.rows[self.host] = []
        elif tag == 'span' and self.host and 'data-step' in a:
            self.rows[self.host].append(a['data-step'])
    def handle_endtag(self, tag):
        if tag == 'tr':
            self.host = None

page = Rows()
page.feed(open(sys.argv[2], encoding='utf-8').read())
for host, steps in page.rows.items():
    print('page: %-5s %s' % (host, ' '.join(steps)))
hosts = dict((h['host'], h) for h in report['hosts'])
ok = (report['summary'].get('updated') == 3 and report['summary'].get('failed') == 2 and
      hosts['gxm3']['state'] == 'refused' and hosts['gxm3']['copy_bytes'] is None and
      hosts['gxm4']['state'] == 'pre_hook_refused' and
      all(hosts[n]['version_after'] == '7.2.1-64571' for n in ('gxm1', 'gxm2', 'gxm5')))
want = dict((h['host'], [s['name'] for s in h['steps']]) for h in report['hosts'])
for n in ('gxm1', 'gxm2', 'gxm5'):
    ok = ok and want[n] == ['look', 'precheck', 'copy', 'pre_hooks', 'update', 'reboot', 'post_hooks']
ok = ok and want['gxm3'] == ['look', 'precheck'] and want['gxm4'] == ['look', 'precheck', 'copy', 'pre_hooks']
if page.rows != want:
    print('the page does not show every appliance with its steps: %r, not %r' % (page.rows, want))
    ok = False
sys.exit(0 if ok else 1)
END
echo
echo "ansible-playbook ended with $rc (non-zero: gxm3 and gxm4 refused); stopping the fleet"
echo
echo "The report's page, every appliance's timeline (kept, with the JSON report, in $work/report;"
echo "open it in a browser, no network needed; remove $work when done):"
echo "    $work/report/report.html"
exit "$status"
