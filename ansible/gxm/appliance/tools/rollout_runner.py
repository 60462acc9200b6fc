# -*- coding: utf-8 -*-
# GNU General Public License v3.0+ (see COPYING or https://www.gnu.org/licenses/gpl-3.0.txt)
"""A GXM rollout under ansible-runner, the engine of AWX's execution nodes.

  python3 rollout_runner.py prepare DIR --inventory INV --patch PATCH
                            [--vars JSON|@FILE] [--config ANSIBLE_CFG] [--collections PATH]
  python3 rollout_runner.py run DIR [--slices K] [--canary N] [--hosts PATTERN] [--ident NAME]
  python3 rollout_runner.py merge OUT.json REPORT_OR_ARTIFACT_DIR...

"prepare" lays out a private data directory as ansible-runner reads it:
project/ (rollout.yml and canary.yml, which import the collection's
playbooks; ansible.cfg when given), inventory/, env/extravars and
env/envvars.

"run" runs the rollout from it as ansible-runner jobs: with --canary N first
the canary (gxm.appliance.canary on the first N hosts of the inventory, one
batch that may not fail), then --slices K jobs side by side, slice i holding
what AWX's job slicing gives slice i (the i-th host and every K-th after it,
in inventory order), without the canary's hosts. Each job is ansible-runner's
own (ansible_runner.run_async), with its events, output and rollout report in
artifacts/<ident>/; a failed canary starts no slice. Then the reports are
merged into artifacts/merged/gxm-rollout-report.json and its page beside it.
Exit code: 0 when every job succeeded, 1 when the canary failed, 2 when a
slice failed, 3 on a usage or set-up error.

Across slices: each slice is a playbook run of its own, so gxm_serial's
batches and gxm_max_fail_percentage apply within each slice (a percentage of
the slice's hosts; K slices update up to K batches at a time), and a slice
stopped by its threshold does not stop the others. The canary is the
fleet-wide gate before any slice starts.

"merge" merges reports (the callback's JSON files, or artifact folders that
hold one) into one report with the same fields and one summary, each host's
record marked with the "run" it came from (1, 2, ... in the order given).
"""
from __future__ import absolute_import, division, print_function

__metaclass__ = type

import argparse
import importlib.util
import json
import os
import shutil
import signal
import sys
import threading
import time

REPORT_NAME = 'gxm-rollout-report.json'
MERGED_IDENT = 'merged'
HERE = os.path.dirname(os.path.abspath(__file__))

# Characters that make a word of a --limit file a pattern rather than a
# host name (lists, ranges, exclusions, intersections, wildcards, regular
# expressions).
PATTERN_CHARACTERS = frozenset(',:!&[]*?~ \t\n\r')


class UsageError(Exception):
    pass


def callback_module():
    """The collection's report callback (render_html, _summary, patch_of),
    from beside this file."""
    path = os.path.join(HERE, '..', 'plugins', 'callback', 'rollout_report.py')
    spec = importlib.util.spec_from_file_location('gxm_rollout_report', path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# --- slices ------------------------------------------------------------------

def slice_hosts(hosts, count, canary=()):
    """The hosts of each of count slices as AWX's job slicing gives them:
    slice i (from 0) holds hosts[i], hosts[i + count], ... of the inventory
    order, here without the canary's hosts (which ran before)."""
    if count < 1:
        raise UsageError('a rollout has at least one slice, not %d' % count)
    skip = set(canary)
    return [[h for h in hosts[i::count] if h not in skip] for i in range(count)]


def check_limit_name(name):
    """A host name as one line of a --limit file: refused when Ansible would
    read it as a pattern (and so limit to other hosts than this one)."""
    if not name or name[0] in '@~' or any(c in PATTERN_CHARACTERS for c in name):
        raise UsageError('host %r cannot be named in a limit: its name reads as a host pattern' % name)
    return name


def inventory_hosts(sources, pattern, partners=None):
    """The hosts of pattern in the inventory sources, in inventory order, as
    a play over the pattern orders them; with partners (a dict) also each
    host's failover partner (its gxm_pair_partner) in it."""
    from ansible.inventory.manager import InventoryManager
    from ansible.parsing.dataloader import DataLoader
    from ansible.vars.manager import VariableManager
    loader = DataLoader()
    manager = InventoryManager(loader=loader, sources=list(sources))
    hosts = manager.get_hosts(pattern)
    if partners is not None:
        # The host's variables as a play sees them: its groups' and its own,
        # group_vars and host_vars beside the inventory included.
        variables = VariableManager(loader=loader, inventory=manager)
        for h in hosts:
            partner = variables.get_vars(host=h, include_hostvars=False).get('gxm_pair_partner')
            if partner:
                partners[h.name] = partner
    return [h.name for h in hosts]


def check_pairs(parts, partners):
    """The two nodes of a failover pair are kept apart within one playbook
    run only: refused when slices running side by side would hold them."""
    where = dict((h, i) for i, part in enumerate(parts) for h in part)
    for host, partner in sorted(partners.items()):
        if host in where and partner in where and where[host] != where[partner]:
            raise UsageError('the failover pair %s and %s would be in slices %d and %d, which run at the same time: '
                             'order the inventory so that they are a multiple of %d hosts apart, or update them in '
                             'the canary' % (host, partner, where[host] + 1, where[partner] + 1, len(parts)))


# --- merging -----------------------------------------------------------------

def _weight(rec):
    """How much a host's record says: 0 the host was not started, 1 it was
    looked at and left as it was, 2 something happened (a change, a
    failure, an unreachable host)."""
    if rec.get('result') == 'not_started':
        return 0
    if rec.get('result') == 'ok' and not rec.get('changed'):
        return 1
    return 2


def missing_record(host, run, why):
    """The record of a host whose run left no report: its state is not
    known, so it counts as failed."""
    return {'host': host, 'result': 'failed', 'state': 'no_report', 'version_before': '', 'version_after': '',
            'patch_version': '', 'duration': 0.0, 'elapsed': 0.0, 'updater_seconds': None,
            'precheck_seconds': None, 'copy_seconds': None, 'copy_bytes': None, 'signed': False,
            'signed_by': None, 'polls': None, 'changed': False, 'rc': None, 'record': '', 'precheck': None,
            'reason': why, 'batch': None, 'task_start': None, 'task_end': None, 'steps': [], 'run': run}


def merge_reports(runs, order=None, rr=None):
    """One report from the reports of several runs of one rollout (a canary,
    the slices), with the fields of a single report and one summary.

    runs: dicts in the order they ran, each {"name": ..., "report": the
    report dict or None, "hosts": the hosts the run was given (for a run
    without a report), "status", "rc" (optional)}. order: hosts in inventory
    order (the merged list follows it; hosts not in it follow in the order
    they come).

    Every host has one record, marked with its "run" (1, 2, ...). A host in
    several runs keeps the latest record that says as much as the earlier
    ones: a change or a failure is not hidden by a later run that found the
    host done or never started it. The runs' batches keep their numbers
    (the page groups by run and batch). Reports of check mode and of a
    rollout, or of two patches, are not merged (ValueError)."""
    rr = rr or callback_module()
    chosen = {}
    first_seen = []
    started, ended, check = [], [], set()
    summaries = []
    for number, run in enumerate(runs, 1):
        report = run.get('report')
        entry = {'run': number, 'name': run.get('name') or 'run %d' % number, 'status': run.get('status'),
                 'rc': run.get('rc'), 'report': bool(report)}
        if run.get('status') == 'not started':
            why = run.get('why') or 'not started'
            records = [dict(missing_record(h, number, why), result='not_started', state='not_started')
                       for h in run.get('hosts') or []]
        elif report is None:
            why = run.get('why') or 'the run ended without a report (status %s, exit code %s): what it did to ' \
                'this host is not known' % (run.get('status') or '?', run.get('rc'))
            records = [missing_record(h, number, why) for h in run.get('hosts') or []]
        else:
            if not isinstance(report.get('hosts'), list):
                raise ValueError('%s: a report without its hosts' % entry['name'])
            records = [dict(rec, run=number) for rec in report['hosts']]
            check.add(bool(report.get('check_mode')))
            for key, into in (('started', started), ('ended', ended)):
                if isinstance(report.get(key), (int, float)):
                    into.append(report[key])
            entry['started'], entry['ended'] = report.get('started'), report.get('ended')
        entry['hosts'] = len(records)
        entry['summary'] = rr._summary(records)
        summaries.append(entry)
        for rec in records:
            host = rec['host']
            if host not in chosen:
                first_seen.append(host)
                chosen[host] = rec
            elif _weight(rec) >= _weight(chosen[host]):
                chosen[host] = rec
    if len(check) > 1:
        raise ValueError('a check and a rollout are not merged into one report')
    versions = sorted(set(r.get('patch_version') for r in chosen.values() if r.get('patch_version')))
    if len(versions) > 1:
        raise ValueError('reports of different patches (%s) are not merged into one report' % ', '.join(versions))
    hosts = [h for h in (order or []) if h in chosen]
    placed = set(hosts)
    hosts += [h for h in first_seen if h not in placed]
    rows = [chosen[h] for h in hosts]
    return {'started': min(started) if started else None, 'ended': max(ended) if ended else None, 'hosts': rows,
            'summary': rr._summary(rows), 'patch': rr.patch_of(rows), 'check_mode': check == {True},
            'runs': summaries}


def read_report(path):
    """A report from its JSON file, or from an artifact folder holding one;
    None when there is none."""
    if os.path.isdir(path):
        path = os.path.join(path, REPORT_NAME)
    if not os.path.isfile(path):
        return None
    with open(path, encoding='utf-8') as f:
        return json.load(f)


def write_report(report, path, rr=None):
    """The merged report as JSON at path and its page beside it; both
    written whole or not at all."""
    rr = rr or callback_module()
    folder = os.path.dirname(os.path.abspath(path))
    os.makedirs(folder, exist_ok=True)
    page = rr.html_path_beside(path)
    for target, text in ((path, json.dumps(report, indent=2, sort_keys=True) + '\n'), (page, rr.render_html(report))):
        tmp = target + '.tmp'
        with open(tmp, 'w', encoding='utf-8') as f:
            f.write(text)
        os.rename(tmp, target)
    return path, page


# --- the private data directory -----------------------------------------------

PLAYBOOKS = {
    'rollout.yml': '---\n# The rollout in batches (see the collection\'s playbooks/rollout.yml).\n'
                   '- name: GXM rollout\n  ansible.builtin.import_playbook: gxm.appliance.rollout\n',
    'canary.yml': '---\n# The canary before the rollout (see the collection\'s playbooks/canary.yml).\n'
                  '- name: GXM canary\n  ansible.builtin.import_playbook: gxm.appliance.canary\n',
}
REQUIREMENTS = '---\n# What the job needs on the execution node, as AWX installs it for a project.\ncollections:\n' \
               '  - name: gxm.appliance\n    version: ">=1.0.0"\n'


def _vars(text):
    if not text:
        return {}
    if text.startswith('@'):
        with open(text[1:], encoding='utf-8') as f:
            text = f.read()
    import yaml
    value = yaml.safe_load(text)
    if not isinstance(value, dict):
        raise UsageError('variables are a mapping, not %r' % (value,))
    return value


def prepare(pdd, inventory, patch, variables=None, config=None, collections=None):
    """Lays out the private data directory pdd for ansible-runner."""
    for sub in ('project', 'project/collections', 'inventory', 'env', 'artifacts'):
        os.makedirs(os.path.join(pdd, sub), exist_ok=True)
    for name, text in PLAYBOOKS.items():
        with open(os.path.join(pdd, 'project', name), 'w', encoding='utf-8') as f:
            f.write(text)
    with open(os.path.join(pdd, 'project', 'collections', 'requirements.yml'), 'w', encoding='utf-8') as f:
        f.write(REQUIREMENTS)
    if os.path.isdir(inventory):
        shutil.copytree(inventory, os.path.join(pdd, 'inventory'), dirs_exist_ok=True)
    else:
        shutil.copy(inventory, os.path.join(pdd, 'inventory', os.path.basename(inventory)))
    envvars = {'ANSIBLE_CALLBACKS_ENABLED': 'gxm.appliance.rollout_report'}
    if config:
        shutil.copy(config, os.path.join(pdd, 'project', 'ansible.cfg'))
        envvars['ANSIBLE_CONFIG'] = os.path.abspath(os.path.join(pdd, 'project', 'ansible.cfg'))
    if collections:
        envvars['ANSIBLE_COLLECTIONS_PATH'] = os.path.abspath(collections)
    extra = dict(variables or {})
    extra['gxm_patch'] = os.path.abspath(patch)
    for name, value in (('extravars', extra), ('envvars', envvars)):
        with open(os.path.join(pdd, 'env', name), 'w', encoding='utf-8') as f:
            json.dump(value, f, indent=2, sort_keys=True)
            f.write('\n')


# --- running it ---------------------------------------------------------------

def _job_vars(pdd, ident, extra=None):
    """Variables of one job: its report in its own artifact folder (so that
    jobs side by side never share one), after env/extravars."""
    out = {'gxm_report_file': os.path.join(pdd, 'artifacts', ident, REPORT_NAME),
           'gxm_report_html': os.path.join(pdd, 'artifacts', ident, REPORT_NAME[:-5] + '.html')}
    out.update(extra or {})
    return out


def _limit_file(pdd, ident, hosts):
    folder = os.path.join(pdd, 'limits')
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, ident + '.hosts')
    with open(path, 'w', encoding='utf-8') as f:
        f.write(''.join(check_limit_name(h) + '\n' for h in hosts))
    return path


def run_rollout(pdd, slices=1, canary=0, pattern=None, ident=None, out=sys.stdout, runner=None):
    """The canary, then the slices side by side; returns (exit code, merged
    report path)."""
    if runner is None:
        import ansible_runner as runner
    pdd = os.path.abspath(pdd)
    extravars = os.path.join(pdd, 'env', 'extravars')
    if not os.path.isfile(extravars):
        raise UsageError('%s is not a prepared private data directory (no env/extravars)' % pdd)
    with open(extravars, encoding='utf-8') as f:
        extra = _vars(f.read())
    pattern = pattern or extra.get('gxm_hosts') or 'appliances'
    partners = {}
    hosts = inventory_hosts([os.path.join(pdd, 'inventory')], pattern, partners)
    if not hosts:
        raise UsageError('no host matches %r in the inventory' % pattern)
    for h in hosts:
        check_limit_name(h)
    if canary < 0 or canary >= len(hosts):
        raise UsageError('a canary of %d of %d hosts leaves nothing for the slices' % (canary, len(hosts)))
    canary_hosts = hosts[:canary]
    parts = slice_hosts(hosts, slices, canary_hosts)
    check_pairs(parts, partners)
    prefix = ident or time.strftime('gxm-%Y%m%d-%H%M%S')
    if os.path.exists(os.path.join(pdd, 'artifacts', prefix + '-canary')) or any(
            os.path.exists(os.path.join(pdd, 'artifacts', '%s-slice%d' % (prefix, i + 1))) for i in range(slices)):
        raise UsageError('the jobs of %s ran before; give another --ident' % prefix)

    # One cancel for every job: Ctrl-C or SIGTERM stops them all (each job
    # would otherwise take the signal handler from the one before).
    stop = threading.Event()
    for number in (signal.SIGINT, signal.SIGTERM):
        signal.signal(number, lambda *_: stop.set())

    def start(ident_, playbook, limit, more=None):
        thread, job = runner.run_async(private_data_dir=pdd, ident=ident_, playbook=playbook,
                                       limit='@' + _limit_file(pdd, ident_, limit),
                                       extravars=_job_vars(pdd, ident_, more), quiet=True,
                                       cancel_callback=stop.is_set)
        return {'ident': ident_, 'thread': thread, 'job': job, 'hosts': limit}

    def finish(j, name):
        j['thread'].join()
        job = j['job']
        report = read_report(os.path.join(pdd, 'artifacts', j['ident']))
        print('%-22s %-11s rc %-4s %d hosts  %s' % (name, job.status, job.rc, len(j['hosts']),
                                                    os.path.join(pdd, 'artifacts', j['ident'])), file=out)
        return {'name': name, 'report': report, 'hosts': j['hosts'], 'status': job.status, 'rc': job.rc}

    runs, code = [], 0
    if canary_hosts:
        # The canary's hosts by name: one batch, any failure fails it.
        j = start(prefix + '-canary', 'canary.yml', canary_hosts, {'gxm_canary': ','.join(canary_hosts)})
        runs.append(finish(j, 'canary'))
        if runs[-1]['status'] != 'successful':
            code = 1
            for i, part in enumerate(parts):
                runs.append({'name': 'slice %d of %d' % (i + 1, slices), 'hosts': part, 'status': 'not started',
                             'why': 'not started: the canary failed, so no slice started'})
    if code == 0:
        jobs = [(i, start('%s-slice%d' % (prefix, i + 1), 'rollout.yml', part)) for i, part in enumerate(parts)
                if part]
        for i, j in jobs:
            runs.append(finish(j, 'slice %d of %d' % (i + 1, slices)))
            if runs[-1]['status'] != 'successful':
                code = 2
    rr = callback_module()
    merged = merge_reports(runs, order=hosts, rr=rr)
    path, page = write_report(merged, os.path.join(pdd, 'artifacts', MERGED_IDENT, REPORT_NAME), rr=rr)
    print('merged report: %s (%s)' % (path, ', '.join('%d %s' % (n, k) for k, n in sorted(merged['summary'].items()))),
          file=out)
    print('merged page:   %s' % page, file=out)
    return code, path


def main(argv=None):
    parser = argparse.ArgumentParser(prog='rollout_runner.py', description=__doc__.split('\n\n', maxsplit=1)[0])
    sub = parser.add_subparsers(dest='command', required=True)
    p = sub.add_parser('prepare', help='lay out a private data directory for ansible-runner')
    p.add_argument('dir')
    p.add_argument('--inventory', required=True, help='inventory file or folder (copied)')
    p.add_argument('--patch', required=True, help='patch folder on the controller (gxm_patch)')
    p.add_argument('--vars', help='further extra variables: YAML or JSON, or @FILE')
    p.add_argument('--config', help='ansible.cfg for the jobs (copied into project/)')
    p.add_argument('--collections', help='ANSIBLE_COLLECTIONS_PATH holding gxm.appliance')
    r = sub.add_parser('run', help='the canary, then the slices, each an ansible-runner job; then the merge')
    r.add_argument('dir')
    r.add_argument('--slices', type=int, default=1)
    r.add_argument('--canary', type=int, default=0, help='hosts of the canary (0: none)')
    r.add_argument('--hosts', help='host pattern of the rollout (default: gxm_hosts, or appliances)')
    r.add_argument('--ident', help='prefix of the jobs\' idents (default: gxm-<date>-<time>)')
    m = sub.add_parser('merge', help='merge reports into one')
    m.add_argument('out')
    m.add_argument('inputs', nargs='+', help='reports or artifact folders, in the order they ran')
    args = parser.parse_args(argv)
    try:
        if args.command == 'prepare':
            prepare(args.dir, args.inventory, args.patch, _vars(args.vars), args.config, args.collections)
            return 0
        if args.command == 'run':
            return run_rollout(args.dir, args.slices, args.canary, args.hosts, args.ident)[0]
        runs = []
        for path in args.inputs:
            report = read_report(path)
            if report is None:
                raise UsageError('no report in %s' % path)
            runs.append({'name': os.path.basename(os.path.normpath(path)), 'report': report})
        path, page = write_report(merge_reports(runs), args.out)
        print('merged report: %s\nmerged page:   %s' % (path, page))
        return 0
    except (UsageError, ValueError, OSError) as e:
        print('rollout_runner.py: %s' % e, file=sys.stderr)
        return 3


if __name__ == '__main__':
    sys.exit(main())
