# -*- coding: utf-8 -*-
# GNU General Public License v3.0+ (see COPYING or https://www.gnu.org/licenses/gpl-3.0.txt)
# The rollout report: one line per appliance at the end of the playbook, and
# the same as a JSON file. A callback sees every host, also those of batches
# that never started because the failure threshold stopped the rollout, and
# it runs even when the play is aborted.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
name: rollout_report
type: aggregate
short_description: Report of a GXM rollout, one line per appliance, and a JSON file
description:
  - Collects the results of the M(gxm.appliance.update) tasks of a playbook and, at its end, prints
    one line per appliance of the play (result, version before and after, whether the patch was checked
    against trusted keys (signed) or not (unsigned), duration, reason) and writes the same records as a
    JSON file. Reasons are plain text; the precheck's own text, with the web page's markup, is in the
    record's C(precheck).
  - Appliances that were unreachable are reported as such; appliances whose batch never ran because
    the rollout stopped are reported as C(not_started).
  - Nothing is printed or written for playbooks without a M(gxm.appliance.update) task.
requirements:
  - enable it in callbacks_enabled (ansible.cfg) or ANSIBLE_CALLBACKS_ENABLED
options:
  report_file:
    description: Path of the JSON report. The extra variable C(gxm_report_file) overrides it.
    default: gxm-rollout-report.json
    type: path
    env:
      - name: GXM_ROLLOUT_REPORT
    ini:
      - section: callback_gxm_rollout_report
        key: report_file
'''

import json
import os
import tempfile
import time

from ansible.plugins.callback import CallbackBase

ACTIONS = ('gxm.appliance.update', 'update')


class CallbackModule(CallbackBase):
    CALLBACK_VERSION = 2.0
    CALLBACK_TYPE = 'aggregate'
    CALLBACK_NAME = 'gxm.appliance.rollout_report'
    CALLBACK_NEEDS_ENABLED = True

    def __init__(self, *args, **kwargs):
        super(CallbackModule, self).__init__(*args, **kwargs)
        self._hosts = []       # every host of the plays, in inventory order
        self._records = {}     # host -> record
        self._seen = False     # an update task ran
        self._started = time.time()
        self._extra_file = None

    def v2_playbook_on_play_start(self, play):
        vm = getattr(play, '_variable_manager', None)
        inventory = getattr(vm, '_inventory', None) if vm else None
        if inventory is not None:
            # Every host of the play, not only the batch the inventory is
            # restricted to now (a --limit still counts).
            for host in inventory.get_hosts(play.hosts, ignore_restrictions=True):
                if host.name not in self._hosts:
                    self._hosts.append(host.name)
        if vm is not None:
            extra = getattr(vm, 'extra_vars', {}) or {}
            if extra.get('gxm_report_file'):
                self._extra_file = extra['gxm_report_file']

    @staticmethod
    def _is_update(result):
        task = result._task
        return getattr(task, 'resolved_action', None) in ACTIONS or task.action in ACTIONS

    def _store(self, result, outcome):
        r = result._result
        host = result._host.get_name()
        rec = {
            'host': host,
            'result': outcome,
            'state': r.get('state', outcome),
            'version_before': r.get('version_before', ''),
            'version_after': r.get('version_after', ''),
            'patch_version': r.get('patch_version', ''),
            'duration': r.get('duration', 0.0),
            'elapsed': r.get('elapsed', 0.0),
            'updater_seconds': r.get('updater_seconds'),
            'precheck_seconds': (r.get('precheck') or {}).get('seconds'),
            'copy_seconds': r.get('copy_seconds'),
            'copy_bytes': r.get('copy_bytes'),
            'signed': bool(r.get('signed')),
            'signed_by': r.get('signed_by'),
            'polls': r.get('polls'),
            'changed': bool(r.get('changed')),
            'rc': r.get('rc'),
            'record': (r.get('record') or {}).get('text', '') if isinstance(r.get('record'), dict) else '',
            'precheck': r.get('precheck'),
            'reason': r.get('msg', ''),
        }
        self._records[host] = rec

    def v2_runner_on_ok(self, result):
        if self._is_update(result):
            self._seen = True
            self._store(result, 'ok')

    def v2_runner_on_failed(self, result, ignore_errors=False):
        if self._is_update(result):
            self._seen = True
            self._store(result, 'failed')

    def v2_runner_on_unreachable(self, result):
        host = result._host.get_name()
        if self._is_update(result):
            self._seen = True
        if host not in self._records or self._records[host]['result'] == 'ok':
            self._store(result, 'unreachable')

    def _report_file(self):
        if self._extra_file:
            return self._extra_file
        try:
            return self.get_option('report_file')
        except Exception:
            return os.environ.get('GXM_ROLLOUT_REPORT', 'gxm-rollout-report.json')

    def v2_playbook_on_stats(self, stats):
        if not self._seen:
            return
        rows = []
        for host in self._hosts + [h for h in self._records if h not in self._hosts]:
            rec = self._records.get(host)
            if rec is None:
                rec = {'host': host, 'result': 'not_started', 'state': 'not_started', 'version_before': '',
                       'version_after': '', 'patch_version': '', 'duration': 0.0, 'elapsed': 0.0,
                       'updater_seconds': None, 'precheck_seconds': None, 'copy_seconds': None,
                       'copy_bytes': None, 'polls': None,
                       'signed': False, 'signed_by': None,
                       'changed': False, 'rc': None, 'record': '', 'precheck': None,
                       'reason': 'not started: the rollout stopped before its batch'}
            rows.append(rec)
        self._display.banner('GXM ROLLOUT REPORT')
        width = max([len(r['host']) for r in rows] + [4])
        for r in rows:
            versions = '%s -> %s' % (r['version_before'] or '?', r['version_after'] or '?')
            signed = 'signed' if r['signed'] else ('unsigned' if r['patch_version'] else '')
            line = r['host'].ljust(width) + '  %-11s %-17s %-29s %-8s %7.1fs  %s' % (
                r['result'], r['state'], versions, signed, float(r['duration'] or 0), _one_line(r['reason']))
            color = {'ok': 'green', 'failed': 'red', 'unreachable': 'bright red'}.get(r['result'], 'yellow')
            if r['result'] == 'ok' and r['changed']:
                color = 'yellow'
            self._display.display(line.rstrip(), color=color)
        path = self._report_file()
        report = {'started': self._started, 'ended': time.time(), 'hosts': rows,
                  'summary': _summary(rows)}
        try:
            folder = os.path.dirname(os.path.abspath(path))
            fd, tmp = tempfile.mkstemp(prefix='.gxm-report.', dir=folder)
            with os.fdopen(fd, 'w') as f:
                json.dump(report, f, indent=2, sort_keys=True)
                f.write('\n')
            os.rename(tmp, path)
            self._display.display('report written to %s' % path)
        except (OSError, IOError) as e:
            self._display.warning('cannot write the rollout report %s: %s' % (path, e))


def _one_line(text):
    return ' '.join(str(text or '').split())


def _summary(rows):
    counts = {}
    for r in rows:
        key = r['state'] if r['result'] == 'ok' else r['result']
        counts[key] = counts.get(key, 0) + 1
    return counts
