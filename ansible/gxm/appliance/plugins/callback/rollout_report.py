# -*- coding: utf-8 -*-
# GNU General Public License v3.0+ (see COPYING or https://www.gnu.org/licenses/gpl-3.0.txt)
# The rollout report: one line per appliance at the end of the playbook, the
# same as a JSON file, and a page people look at (HTML, self-contained) with
# every appliance's timeline. A callback sees every host, also those of
# batches that never started because the failure threshold stopped the
# rollout, and it runs even when the play is aborted.
#
# Everything an appliance answers (reasons, versions, and the host names the
# records are kept under) is outside input: the terminal lines show control
# characters as visible escapes (\x1b), the page escapes every text.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
name: rollout_report
type: aggregate
short_description: Report of a GXM rollout, one line per appliance, a JSON file and a page with a timeline
description:
  - Collects the results of the M(gxm.appliance.update) tasks of a playbook and, at its end, prints
    one line per appliance of the play (result, version before and after, whether the patch was checked
    against trusted keys (signed) or not (unsigned), the seconds its task took, reason) and writes the
    same records as a JSON file. Reasons are plain text; the precheck's own text, with the web page's markup, is in the
    record's C(precheck). In the printed lines, control characters of the appliances' texts are shown
    as escapes such as C(\x1b).
  - It also writes a self-contained HTML page (no script, font or style fetched from anywhere) with the
    patch, the start, the wall time and the counts by end state, the appliances that were not updated
    with their reasons, and a timeline with a row per appliance, grouped by batch, each step of its task
    (look, copy, precheck, update, reboot) a bar on one time axis. Bar lengths are the times measured;
    the steps are placed one after the other, the last ending when the task ended.
  - Appliances that were unreachable are reported as such; appliances whose batch never ran because
    the rollout stopped are reported as C(not_started).
  - Nothing is printed or written for playbooks without a M(gxm.appliance.update) task.
  - The extra variables C(gxm_report_file) and C(gxm_report_html) may name other extra variables, such as
    C({{ awx_job_id }}), so that the slices of a sliced AWX job, which share their extra variables, each write
    a report of their own.
requirements:
  - enable it in callbacks_enabled (ansible.cfg) or ANSIBLE_CALLBACKS_ENABLED
options:
  report_file:
    description:
      - Path of the JSON report. The extra variable C(gxm_report_file) overrides it.
      - Without it the report is C(gxm-rollout-report.json) in the job's artifact folder when the playbook
        runs under ansible-runner (which names that folder in C(AWX_ISOLATED_DATA_DIR)), beside its job events;
        otherwise C(gxm-rollout-report.json) in the working folder.
    type: path
    env:
      - name: GXM_ROLLOUT_REPORT
    ini:
      - section: callback_gxm_rollout_report
        key: report_file
  report_html:
    description:
      - Path of the report page (HTML). The extra variable C(gxm_report_html) overrides it.
      - Without it the page goes beside the JSON report, named as it is but ending in C(.html).
    type: path
    env:
      - name: GXM_ROLLOUT_REPORT_HTML
    ini:
      - section: callback_gxm_rollout_report
        key: report_html
'''

import html
import json
import os
import re
import tempfile
import time

from ansible import context
from ansible.plugins.callback import CallbackBase

ACTIONS = ('gxm.appliance.update', 'update')
# Other tasks of the rollout whose time on each appliance is a step of its
# own in the timeline: action -> step name.
STEP_ACTIONS = {'ansible.builtin.reboot': 'reboot', 'reboot': 'reboot'}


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
        self._extra_html = None
        self._batch = 0        # batches started so far
        self._batch_of = {}    # host -> its batch (1, 2, ...)
        self._task_start = {}  # (host, task uuid) -> when the task was started for the host
        self._pending = {}     # host -> steps of other tasks seen before its update's record

    def v2_playbook_on_play_start(self, play):
        # Called once per batch, with the inventory restricted to the batch.
        vm = getattr(play, '_variable_manager', None)
        inventory = getattr(vm, '_inventory', None) if vm else None
        if inventory is not None:
            # Every host of the play, not only the batch the inventory is
            # restricted to now (a --limit still counts).
            for host in inventory.get_hosts(play.hosts, ignore_restrictions=True):
                if host.name not in self._hosts:
                    self._hosts.append(host.name)
            batch = inventory.get_hosts(play.hosts)
            if batch:
                self._batch += 1
                for host in batch:
                    self._batch_of.setdefault(host.name, self._batch)
        if vm is not None:
            extra = getattr(vm, 'extra_vars', {}) or {}
            if extra.get('gxm_report_file'):
                self._extra_file = self._templated(vm, extra, extra['gxm_report_file'])
            if extra.get('gxm_report_html'):
                self._extra_html = self._templated(vm, extra, extra['gxm_report_html'])

    def _templated(self, vm, extra, path):
        """A path given as an extra variable with the extra variables in it
        rendered: the slices of an AWX job share their extra variables, and
        "/srv/gxm/reports/{{ awx_job_id }}.json" gives each its own report."""
        if '{{' not in u'%s' % path:
            return path
        try:
            from ansible.template import Templar
            return Templar(loader=getattr(vm, '_loader', None), variables=extra).template(path)
        except Exception as e:  # the report still goes somewhere: to the path as given
            self._display.warning('cannot render the report path %s: %s' % (path, e))
            return path

    def v2_runner_on_start(self, host, task):
        if _is_update_task(task) or _step_of(task):
            self._task_start[(host.get_name(), task._uuid)] = time.time()

    @staticmethod
    def _is_update(result):
        return _is_update_task(result._task)

    @staticmethod
    def _step_name(result):
        return _step_of(result._task)

    def _span(self, result):
        """When the task started and ended on the result's host (the start
        as the worker was started; None when it was not seen)."""
        ended = time.time()
        started = self._task_start.pop((result._host.get_name(), result._task._uuid), None)
        return started, ended

    def _store(self, result, outcome):
        r = result._result
        host = result._host.get_name()
        task_start, task_end = self._span(result)
        elapsed = r.get('elapsed', 0.0)
        if task_start is None and elapsed:
            task_start = task_end - float(elapsed)
        rec = {
            'host': host,
            'result': outcome,
            'state': r.get('state', outcome),
            'version_before': r.get('version_before', ''),
            'version_after': r.get('version_after', ''),
            'patch_version': r.get('patch_version', ''),
            'duration': r.get('duration', 0.0),
            'elapsed': elapsed,
            'updater_seconds': r.get('updater_seconds'),
            'precheck_seconds': (r.get('precheck') or {}).get('seconds'),
            'copy_seconds': r.get('copy_seconds'),
            'copy_bytes': r.get('copy_bytes'),
            'precheck_copy_bytes': r.get('precheck_copy_bytes'),
            'precheck_copy_seconds': r.get('precheck_copy_seconds'),
            'reboot_seconds': r.get('reboot_seconds'),
            'post_hooks': r.get('post_hooks'),
            'pre_hooks': r.get('pre_hooks'),
            'signed': bool(r.get('signed')),
            'signed_by': r.get('signed_by'),
            'polls': r.get('polls'),
            'changed': bool(r.get('changed')),
            'rc': r.get('rc'),
            'record': (r.get('record') or {}).get('text', '') if isinstance(r.get('record'), dict) else '',
            'precheck': r.get('precheck'),
            'reason': r.get('msg', ''),
            'batch': self._batch_of.get(host),
            'task_start': task_start,
            'task_end': task_end,
        }
        rec['steps'] = task_steps(rec) + self._pending.pop(host, [])
        self._records[host] = rec

    def _step(self, result, failed):
        """A task of the rollout other than the update (a reboot) as a step
        of the host's timeline; None when its start was not seen."""
        started, ended = self._span(result)
        if started is None:
            return None
        return {'name': self._step_name(result), 'start': round(started, 3), 'seconds': round(ended - started, 2),
                'failed': bool(failed)}

    def _add_step(self, host, step):
        if step is None:
            return
        if host in self._records:
            self._records[host]['steps'].append(step)
        else:
            self._pending.setdefault(host, []).append(step)

    def v2_runner_on_ok(self, result):
        if self._is_update(result):
            self._seen = True
            self._store(result, 'ok')
        elif self._step_name(result):
            self._add_step(result._host.get_name(), self._step(result, False))

    def v2_runner_on_failed(self, result, ignore_errors=False):
        if self._is_update(result):
            self._seen = True
            self._store(result, 'failed')
        elif self._step_name(result):
            self._add_step(result._host.get_name(), self._step(result, True))

    def v2_runner_on_unreachable(self, result):
        host = result._host.get_name()
        update = self._is_update(result)
        if update:
            self._seen = True
        # A later task that lost the host (the reboot) keeps the update's
        # steps and adds its own, marked failed.
        earlier = None if update else (self._records.get(host) or {}).get('steps')
        later = self._step(result, True) if not update and self._step_name(result) else None
        if host not in self._records or self._records[host]['result'] == 'ok':
            self._store(result, 'unreachable')
            if earlier is not None:
                self._records[host]['steps'] = list(earlier)
        self._add_step(host, later)

    def _report_file(self):
        if self._extra_file:
            return self._extra_file
        try:
            path = self.get_option('report_file')
        except Exception:
            path = os.environ.get('GXM_ROLLOUT_REPORT')
        return path or default_report_file()

    def _report_html(self, report_file):
        if self._extra_html:
            return self._extra_html
        try:
            path = self.get_option('report_html')
        except Exception:
            path = os.environ.get('GXM_ROLLOUT_REPORT_HTML')
        return path or html_path_beside(report_file)

    def _write(self, path, text, what):
        try:
            folder = os.path.dirname(os.path.abspath(path))
            fd, tmp = tempfile.mkstemp(prefix='.gxm-report.', dir=folder)
            # Readable as any new file is (mkstemp makes it the owner's).
            mask = os.umask(0o022)
            os.umask(mask)
            os.fchmod(fd, 0o666 & ~mask)
            with os.fdopen(fd, 'w', encoding='utf-8') as f:
                f.write(text)
            os.rename(tmp, path)
            self._display.display('%s written to %s' % (what, path))
        except (OSError, IOError) as e:
            self._display.warning('cannot write the rollout %s %s: %s' % (what, path, e))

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
                       'reason': 'not started: the rollout stopped before its batch',
                       'batch': None, 'task_start': None, 'task_end': None, 'steps': []}
            rows.append(rec)
        self._display.banner('GXM ROLLOUT REPORT')
        for line, result in report_lines(rows):
            color = {'ok': 'green', 'failed': 'red', 'unreachable': 'bright red'}.get(result, 'yellow')
            if result == 'ok+changed':
                color = 'yellow'
            self._display.display(line, color=color)
        path = self._report_file()
        report = {'started': self._started, 'ended': time.time(), 'hosts': rows,
                  'summary': _summary(rows), 'patch': patch_of(rows),
                  'check_mode': bool(context.CLIARGS.get('check', False))}
        self._write(path, json.dumps(report, indent=2, sort_keys=True) + '\n', 'report')
        self._write(self._report_html(path), render_html(report), 'report page')


def _is_update_task(task):
    return getattr(task, 'resolved_action', None) in ACTIONS or task.action in ACTIONS


def _step_of(task):
    return STEP_ACTIONS.get(getattr(task, 'resolved_action', None) or '') or STEP_ACTIONS.get(task.action)


# --- terminal lines ---------------------------------------------------------

_CONTROL = re.compile(u'[\x00-\x1f\x7f-\x9f]')


def terminal_text(text):
    """text with every C0 and C1 control character, DEL among them, shown
    as an escape such as \\x1b: nothing of it moves the cursor, clears or
    colours the terminal, or starts a new line."""
    return _CONTROL.sub(lambda m: '\\x%02x' % ord(m.group()), u'%s' % ('' if text is None else text))


def _one_line(text):
    return re.sub(' +', ' ', terminal_text(text)).strip() if text else ''


def host_seconds(rec):
    """How long the rollout's task took on the host: from its start to its
    end as seen here, else as the task timed itself; 0 for a host whose task
    never ran. (The record's "duration" is the update's part alone.)"""
    start, end = rec.get('task_start'), rec.get('task_end')
    if start is not None and end is not None:
        return max(0.0, float(end) - float(start))
    return float(rec.get('elapsed') or 0)


def report_lines(rows):
    """The printed lines of the report, one per appliance: (line, colour
    key) where the key is the result, or "ok+changed"."""
    width = max([len(terminal_text(r['host'])) for r in rows] + [4])
    lines = []
    for r in rows:
        versions = '%s -> %s' % (terminal_text(r['version_before'] or '?'), terminal_text(r['version_after'] or '?'))
        if r['signed']:
            signed = 'signed'
        elif r['state'] == 'bad_signature':
            signed = 'bad sig.'
        else:
            signed = 'unsigned' if r['patch_version'] else ''
        line = terminal_text(r['host']).ljust(width) + '  %-11s %-17s %-29s %-8s %7.1fs  %s' % (
            terminal_text(r['result']), terminal_text(r['state']), versions, signed, host_seconds(r),
            _one_line(r['reason']))
        key = r['result']
        if key == 'ok' and r['changed']:
            key = 'ok+changed'
        lines.append((line.rstrip(), key))
    return lines


def _summary(rows):
    counts = {}
    for r in rows:
        key = r['state'] if r['result'] == 'ok' else r['result']
        counts[key] = counts.get(key, 0) + 1
    return counts


def patch_of(rows):
    """The patch the rows name: version, signed, key id."""
    for r in rows:
        if r.get('patch_version'):
            return {'version': r['patch_version'], 'signed': bool(r.get('signed')), 'signed_by': r.get('signed_by')}
    return {'version': '', 'signed': False, 'signed_by': None}


def default_report_file():
    """The report's path when none is given: under ansible-runner, in the
    job's artifact folder (each job of several side by side has its own);
    otherwise in the working folder."""
    artifacts = os.environ.get('AWX_ISOLATED_DATA_DIR')
    if artifacts and os.path.isdir(artifacts):
        return os.path.join(artifacts, 'gxm-rollout-report.json')
    return 'gxm-rollout-report.json'


def html_path_beside(report_file):
    base, ext = os.path.splitext(report_file)
    return (base if ext.lower() == '.json' else report_file) + '.html'


# --- steps of a task --------------------------------------------------------

def task_steps(rec):
    """The steps of an appliance's update task, in the order they ran:
    "look" (connection, first look at the appliance and the checks: the
    task's time not in another step), "copy", "precheck" and "update" (from
    its start until its end was seen). Each is a dict with its name, start
    (seconds since the epoch), seconds, and where measured bytes and a
    detail; the step during which a failed task ended is marked failed.

    The lengths are the times the task measured; the task's start and end
    are the callback's. The steps ran one after the other in this order and
    the update task ends right after its last step, so each is placed right
    before the next and the last ends with the task; the look takes the
    rest from the task's start. Steps of later tasks (a reboot) follow as
    entries of the same list."""
    start, end = rec.get('task_start'), rec.get('task_end')
    if start is None or end is None:
        return []
    measured = []
    # The precheck's files go first when the patch is to be copied: the
    # copy's figures hold them; the precheck's step shows their copy.
    pre_bytes, pre_seconds = rec.get('precheck_copy_bytes'), rec.get('precheck_copy_seconds')
    if rec.get('copy_seconds') is not None:
        copy = {'name': 'copy', 'seconds': float(rec['copy_seconds']) - float(pre_seconds or 0),
                'bytes': rec.get('copy_bytes')}
        if pre_bytes is not None and copy['bytes'] is not None:
            copy['bytes'] -= pre_bytes
        measured.append(copy)
    if rec.get('precheck_seconds') is not None:
        precheck = {'name': 'precheck', 'seconds': float(rec['precheck_seconds']) + float(pre_seconds or 0)}
        if pre_bytes is not None:
            precheck['bytes'] = pre_bytes
            precheck['detail'] = 'its files copied first'
            measured.insert(0, precheck)
        else:
            measured.append(precheck)
    pre_hooks = rec.get('pre_hooks')
    if isinstance(pre_hooks, dict) and pre_hooks.get('seconds') is not None:
        measured.append({'name': 'pre_hooks', 'seconds': float(pre_hooks['seconds']),
                         'detail': 'updater -k pre exited %s' % pre_hooks.get('rc')})
    if float(rec.get('duration') or 0) > 0:
        detail = []
        if rec.get('updater_seconds') is not None:
            detail.append('the updater ran %.2f s' % float(rec['updater_seconds']))
        if rec.get('polls') is not None:
            detail.append('%d polls' % int(rec['polls']))
        step = {'name': 'update', 'seconds': float(rec['duration'])}
        if detail:
            step['detail'] = ', '.join(detail)
        measured.append(step)
    if rec.get('reboot_seconds') is not None:
        measured.append({'name': 'reboot', 'seconds': float(rec['reboot_seconds'])})
    post = rec.get('post_hooks')
    if isinstance(post, dict) and post.get('seconds') is not None:
        measured.append({'name': 'post_hooks', 'seconds': float(post['seconds']),
                         'detail': 'updater -k post exited %s' % post.get('rc')})
    # Measured steps longer than the task as the callback saw it (clocks
    # that disagree) start with the task and run past its end.
    at = max(float(start), float(end) - sum(step['seconds'] for step in measured))
    look = {'name': 'look', 'start': float(start), 'seconds': at - float(start)}
    for step in measured:
        step['start'] = at
        at += step['seconds']
    steps = [look] + measured
    for step in steps:
        step['start'] = round(step['start'], 3)
        step['seconds'] = round(step['seconds'], 2)
        step['failed'] = False
        if step.get('bytes') is None:
            step.pop('bytes', None)
    if rec.get('result') in ('failed', 'unreachable'):
        steps[-1]['failed'] = True
    return steps


# --- the page ---------------------------------------------------------------

# Colours of the steps known today and to come; other names take the
# spare colours in the order they appear.
STEP_COLOURS = (('look', '#a3acb9'), ('pre_hooks', '#0e9fb5'), ('copy', '#3a7bd5'), ('precheck', '#e0a100'),
                ('update', '#2e9e4f'), ('reboot', '#8a5cd0'), ('post_hooks', '#c64d8e'))
SPARE_COLOURS = ('#6b8e23', '#b5651d', '#4682b4', '#9c6b98', '#5f9ea0', '#8b4513')
STEP_TEXT = {'look': 'connection, first look and checks (the rest of the task)',
             'copy': 'the patch folder copied to the appliance',
             'precheck': "the appliance's precheck",
             'update': 'the update, from its start until its end was seen',
             'reboot': 'the reboot into the new system',
             'pre_hooks': 'hooks before the update', 'post_hooks': 'hooks after the update'}
STATE_CLASS = {'ok': 'ok', 'failed': 'failed', 'unreachable': 'failed', 'not_started': 'idle'}
_TICKS = (0.1, 0.2, 0.5, 1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 10800, 21600, 43200, 86400)

_CSS = u'''
:root { --ink: #1d232b; --muted: #5b6673; --rule: #d5dae0; --ok: #2e9e4f; --bad: #c62828; --idle: #8d96a0;
  font: 14px/1.4 "DejaVu Sans", "Liberation Sans", Arial, sans-serif; color: var(--ink); }
* { box-sizing: border-box; }
body { margin: 0 auto; padding: 16px 20px 32px; max-width: 1600px; }
h1 { font-size: 1.45em; margin: 0 0 6px; }
h2 { font-size: 1.1em; margin: 22px 0 8px; border-bottom: 1px solid var(--rule); padding-bottom: 3px; }
code, .mono { font-family: "DejaVu Sans Mono", monospace; font-size: .92em; }
.facts { display: flex; flex-wrap: wrap; gap: 4px 28px; margin: 6px 0 10px; padding: 0; }
.facts div { min-width: 0; overflow-wrap: anywhere; }
.facts dt { color: var(--muted); font-size: .82em; text-transform: uppercase; letter-spacing: .04em; }
.facts dd { margin: 0; font-weight: 600; }
.counts { list-style: none; display: flex; flex-wrap: wrap; gap: 6px; margin: 0; padding: 0; }
.counts li { border: 1px solid var(--rule); border-left: 6px solid var(--idle); border-radius: 3px;
  padding: 2px 10px; overflow-wrap: anywhere; }
.counts li.ok { border-left-color: var(--ok); } .counts li.failed { border-left-color: var(--bad); }
.counts b { font-size: 1.15em; margin-right: 4px; }
.check { background: #fff6d6; border: 1px solid #e6cf7a; padding: 4px 10px; display: inline-block; }
.problems { margin: 0; padding: 0; list-style: none; }
.problems li { border-left: 4px solid var(--bad); background: #fdf1f1; margin: 0 0 6px; padding: 5px 10px;
  break-inside: avoid; }
.problems li.idle { border-left-color: var(--idle); background: #f4f5f7; }
.problems .who { font-weight: 700; overflow-wrap: anywhere; }
.problems .state { color: var(--bad); margin-left: 8px; }
.problems li.idle .state { color: var(--muted); }
.reason { white-space: pre-wrap; overflow-wrap: anywhere; margin: 2px 0 0; font-family: inherit; }
.none { color: var(--muted); }
.legend { list-style: none; display: flex; flex-wrap: wrap; gap: 4px 16px; margin: 4px 0 8px; padding: 0;
  font-size: .88em; color: var(--muted); }
.legend .bar { position: static; display: inline-block; width: 22px; height: 10px; vertical-align: -1px;
  margin-right: 5px; }
.note { color: var(--muted); font-size: .88em; margin: 0 0 6px; }
table { border-collapse: collapse; width: 100%; table-layout: fixed; }
.timeline th, .timeline td { padding: 0 6px; border-bottom: 1px solid #eef0f3; white-space: nowrap; overflow: hidden;
  text-overflow: ellipsis; height: 17px; font-size: .86em; text-align: left; }
.timeline thead th { position: sticky; top: 0; background: #fff; border-bottom: 1px solid var(--rule); height: 22px;
  font-weight: 600; color: var(--muted); z-index: 2; }
.timeline .host { width: 11em; } .timeline .end { width: 8.5em; }
.timeline td.end.failed { color: var(--bad); font-weight: 600; }
.timeline td.end.idle { color: var(--muted); }
.timeline tr.batch th { background: #f4f5f7; color: var(--ink); font-weight: 600; height: 20px; border-top: 1px solid var(--rule); }
.timeline td.track, .timeline th.axis { position: relative; padding: 0; overflow: hidden; }
.timeline td.track { background: linear-gradient(to right, #e6e9ed 1px, transparent 1px) 0 0 / var(--tick) 100% repeat-x; }
.tick { position: absolute; top: 3px; font-weight: 400; font-size: .92em; padding-left: 3px;
  border-left: 1px solid var(--rule); line-height: 16px; }
.bar { position: absolute; top: 3px; height: 11px; min-width: 2px; border-radius: 1px; }
.bar.failed { outline: 2px solid var(--bad); outline-offset: 0; z-index: 1;
  background-image: repeating-linear-gradient(135deg, rgba(255,255,255,.55) 0 3px, transparent 3px 6px); }
.bar.failed::after { content: "\\2715"; position: absolute; left: 100%; top: -3px; margin-left: 4px; color: var(--bad);
  font-weight: 700; font-size: 12px; line-height: 16px; }
.track .idle { color: var(--idle); font-style: italic; padding-left: 6px; line-height: 17px; }
.details th, .details td { border-bottom: 1px solid #eef0f3; padding: 2px 6px; text-align: left; vertical-align: top;
  overflow-wrap: anywhere; font-size: .86em; }
.details thead th { border-bottom: 1px solid var(--rule); color: var(--muted); }
.details td.num { text-align: right; font-variant-numeric: tabular-nums; white-space: nowrap; }
.details tr.failed td:first-child { border-left: 3px solid var(--bad); }
footer { margin-top: 24px; color: var(--muted); font-size: .8em; }
@media print {
  :root { font-size: 10px; }
  body { padding: 0; max-width: none; }
  * { -webkit-print-color-adjust: exact; print-color-adjust: exact; }
  .timeline thead th { position: static; }
  .timeline thead { display: table-header-group; }
  tr, .problems li { break-inside: avoid; }
  tr.batch, h2 { break-after: avoid; }
  #appliances { break-before: page; }
  .screen { display: none; }
}
@page { size: A4 landscape; margin: 10mm; }
'''


def _e(text):
    """text as HTML, every markup character escaped; control characters
    other than line breaks and tabs shown as escapes."""
    if text is None:
        return ''
    text = u'%s' % (text,)
    text = re.sub(u'[\x00-\x08\x0b-\x1f\x7f-\x9f]', lambda m: '\\x%02x' % ord(m.group()), text)
    return html.escape(text, quote=True)


def _num(value):
    try:
        return float(value)
    except (TypeError, ValueError):
        return None


def _seconds_text(seconds):
    if seconds is None:
        return ''
    if seconds >= 120:
        return '%d min %02d s' % divmod(int(round(seconds)), 60)
    return ('%.2f s' if seconds < 1 else '%.1f s') % seconds


def _bytes_text(n):
    if n is None:
        return ''
    n = int(n)
    grouped = '{0:,}'.format(n).replace(',', u'\u202f')
    if n >= 1024 * 1024:
        return u'%s bytes (%.1f MiB)' % (grouped, n / 1048576.0)
    return u'%s bytes' % grouped


def _clock(epoch):
    if epoch is None:
        return ''
    return time.strftime('%Y-%m-%d %H:%M:%S %z', time.localtime(epoch))


def _tick_step(span):
    for step in _TICKS:
        if span / step <= 10:
            return step
    return _TICKS[-1]


def _tick_label(seconds):
    if seconds >= 120 or (seconds >= 60 and seconds % 60 == 0):
        return '%d:%02d' % (int(seconds) // 60, int(seconds) % 60)
    return ('%g s' % round(seconds, 1))


def _group_key(host):
    batch = host.get('batch')
    run = host.get('run')
    if batch is None and not host.get('steps') and host.get('result') in (None, 'not_started'):
        return (2, run or 0, 0)  # never started: last
    return (1 if batch is None else 0, run or 0, batch or 0)


def _group_label(key, run, batch, count, run_names=None):
    what = '%d appliance%s' % (count, '' if count == 1 else 's')
    parts = []
    if run is not None:
        name = (run_names or {}).get(run)
        parts.append('Run %s (%s)' % (run, name) if name else 'Run %s' % run)
    if key[0] == 2:
        return ' · '.join(['Not started'] + parts + [what])
    parts.append('Batch %s' % batch if batch is not None else 'No batch')
    return '%s · %s' % (' · '.join(parts), what)


def render_html(report):
    """The report page of a report dict as the callback writes it as JSON
    (started, ended, hosts with their steps, patch, check_mode). A report
    merged from several runs renders the same way: its hosts may carry a
    "run" beside their "batch", and the time axis spans every step. Pure:
    the page is made from the report alone."""
    hosts = list(report.get('hosts') or [])
    started, ended = _num(report.get('started')), _num(report.get('ended'))

    # The time axis: from the first step's start to the last one's end.
    times = []
    for h in hosts:
        for s in h.get('steps') or []:
            start, seconds = _num(s.get('start')), _num(s.get('seconds')) or 0.0
            if start is not None:
                times += [start, start + max(0.0, seconds)]
    t0 = min(times) if times else (started or 0.0)
    t1 = max(times) if times else (ended or t0)
    tick = _tick_step(max(t1 - t0, 0.001))
    # Room after the last bar for its failure mark.
    span = max(t1 - t0, 0.001) * 1.03

    # Colours of the steps on the page.
    colours = dict(STEP_COLOURS)
    names = [pair[0] for pair in STEP_COLOURS]
    seen = []
    for h in hosts:
        for s in h.get('steps') or []:
            name = u'%s' % s.get('name')
            if name not in seen:
                seen.append(name)
    spare = iter(SPARE_COLOURS * (1 + len(seen) // len(SPARE_COLOURS)))
    for name in seen:
        if name not in colours:
            colours[name] = next(spare)
            names.append(name)
    index = dict((n, i) for i, n in enumerate(names))

    patch = report.get('patch') or patch_of(hosts)
    versions = sorted(set(h.get('patch_version') for h in hosts if h.get('patch_version'))) or \
        ([patch.get('version')] if patch.get('version') else [])
    keys = sorted(set(u'%s' % h.get('signed_by') for h in hosts if h.get('signed') and h.get('signed_by')))
    if patch.get('signed_by') and not keys:
        keys = [u'%s' % patch['signed_by']]
    signed = any(h.get('signed') for h in hosts) or bool(patch.get('signed'))
    bad = any(h.get('state') == 'bad_signature' for h in hosts)
    unsigned = any(h.get('patch_version') and not h.get('signed') and h.get('state') != 'bad_signature'
                   for h in hosts)
    counts, state_result = {}, {}
    for h in hosts:
        state = u'%s' % (h.get('state') or h.get('result'))
        counts[state] = counts.get(state, 0) + 1
        state_result[state] = h.get('result')
    check = bool(report.get('check_mode'))

    out = []
    w = out.append
    title = '%s of %s' % ('Check' if check else 'Rollout', ', '.join(versions) or 'a patch')
    w(u'<!DOCTYPE html>\n<html lang="en">\n<head>\n<meta charset="utf-8">\n')
    w(u'<meta http-equiv="Content-Security-Policy" content="default-src \'none\'; style-src \'unsafe-inline\'">\n')
    w(u'<meta name="viewport" content="width=device-width, initial-scale=1">\n')
    w(u'<title>%s: %s</title>\n' % (_e(title), _e(', '.join('%d %s' % (counts[k], k) for k in sorted(counts)))))
    w(u'<style>%s' % _CSS)
    for name in names:
        w(u'.s%d { background-color: %s; }\n' % (index[name], colours[name]))
    w(u'</style>\n</head>\n<body>\n')

    # Header: the patch, start, wall time, counts by end state.
    w(u'<header id="summary" data-hosts="%d" data-check="%d">\n<h1>%s</h1>\n' % (len(hosts), check, _e(title)))
    if check:
        w(u'<p class="check">Check mode: each appliance ran its precheck; nothing was copied or changed.</p>\n')
    if signed and keys:
        trust = u'signed, by key %s' % ', '.join(u'<code>%s</code>' % _e(k) for k in keys)
    elif signed:
        trust = u'signed'
    elif bad:
        trust = u'refused: its signature does not hold against the trusted keys'
    else:
        trust = u'unsigned (not checked against a trusted key)' if versions else u''
    if signed and unsigned:
        trust += u'; unsigned for some appliances'
    w(u'<dl class="facts">\n')
    for label, value in (('Patch', u'%s%s' % (_e(', '.join(versions)) or '?', u', ' + trust if trust else '')),
                         ('Started', _e(_clock(started))),
                         ('Wall time', _e(_seconds_text(ended - started) if started and ended else '')),
                         ('Appliances', '%d' % len(hosts))):
        w(u'<div><dt>%s</dt><dd data-fact="%s">%s</dd></div>\n' % (label, label.lower().replace(' ', '-'), value))
    w(u'</dl>\n<ul class="counts">\n')
    for state in sorted(counts, key=lambda k: (state_result.get(k) != 'ok', k)):
        w(u'<li class="%s" data-state="%s"><b>%d</b>%s</li>\n' % (
            STATE_CLASS.get(state_result.get(state), 'idle'), _e(state), counts[state], _e(state)))
    w(u'</ul>\n</header>\n')

    # The appliances that were not updated, failures first.
    order = {'failed': 0, 'unreachable': 1, 'not_started': 2}
    problems = sorted((h for h in hosts if h.get('result') != 'ok'), key=lambda h: order.get(h.get('result'), 3))
    w(u'<section id="problems">\n<h2>Not updated: %d of %d</h2>\n' % (len(problems), len(hosts)))
    if problems:
        w(u'<ol class="problems">\n')
        for h in problems:
            w(u'<li class="%s" data-host="%s" data-state="%s"><span class="who">%s</span>'
              u'<span class="state">%s%s</span>\n<p class="reason">%s</p></li>\n' % (
                  STATE_CLASS.get(h.get('result'), 'idle'), _e(h.get('host')), _e(h.get('state')), _e(h.get('host')),
                  _e(h.get('state')), _e(' (exit %s)' % h['rc'] if h.get('rc') is not None else ''),
                  _e(h.get('reason'))))
        w(u'</ol>\n')
    else:
        w(u'<p class="none">Every appliance took the patch or had it already.</p>\n')
    w(u'</section>\n')

    # The timeline.
    w(u'<section id="timeline">\n<h2>Timeline</h2>\n')
    w(u'<p class="note">One row per appliance, grouped by batch; 0 is %s. Each bar is a step of the task on that '
      u'appliance, as long as it took; the steps are placed one after the other, the last ending when the task '
      u'ended. A failed step is outlined and marked \u2715.<span class="screen"> Hover a bar for its seconds and bytes; '
      u'the table below has them too.</span></p>\n'
      % _e(_clock(t0)))
    w(u'<ul class="legend">\n')
    for name in names:
        if name in seen:
            w(u'<li data-step="%s"><span class="bar s%d"></span>%s%s</li>\n' % (
                _e(name), index[name], _e(name), _e(u': ' + STEP_TEXT[name] if name in STEP_TEXT else '')))
    w(u'</ul>\n')
    w(u'<table class="timeline" style="--tick: %.4f%%">\n' % (100.0 * tick / span))
    w(u'<colgroup><col class="host"><col class="end"><col></colgroup>\n')
    w(u'<thead><tr><th>Appliance</th><th>End state</th><th class="axis">')
    n = 0
    while n * tick <= span + 1e-9:
        left = 100.0 * n * tick / span
        if left <= 96:
            w(u'<span class="tick" style="left: %.4f%%">%s</span>' % (left, _e(_tick_label(n * tick))))
        n += 1
    w(u'</th></tr></thead>\n')

    # A merged report names its runs (canary, slices).
    run_names = dict((r.get('run'), r.get('name')) for r in report.get('runs') or []
                     if isinstance(r, dict) and r.get('name'))
    groups = {}
    for h in hosts:
        key = _group_key(h)
        groups.setdefault(key, (h.get('run'), h.get('batch'), []))[2].append(h)
    for key in sorted(groups):
        run, batch, members = groups[key]
        w(u'<tbody data-batch="%s"%s>\n<tr class="batch"><th colspan="3">%s</th></tr>\n' % (
            _e(batch if key[0] != 2 else ''), u' data-run="%s"' % _e(run) if run is not None else '',
            _e(_group_label(key, run, batch, len(members), run_names))))
        for h in members:
            result = h.get('result')
            summary = u'%s: %s, %s \u2192 %s, task %s' % (
                h.get('host'), h.get('state'), h.get('version_before') or '?', h.get('version_after') or '?',
                _seconds_text((_num(h.get('task_end')) or 0) - (_num(h.get('task_start')) or 0))
                if h.get('task_start') is not None else 'not run')
            w(u'<tr class="row %s" data-host="%s" data-result="%s" data-state="%s" data-batch="%s">'
              u'<td class="host" title="%s">%s</td><td class="end %s">%s%s</td><td class="track">' % (
                  STATE_CLASS.get(result, 'idle'), _e(h.get('host')), _e(result), _e(h.get('state')),
                  _e(batch if batch is not None else ''), _e(summary), _e(h.get('host')),
                  STATE_CLASS.get(result, 'idle'), u'\u2715 ' if STATE_CLASS.get(result) == 'failed' else '',
                  _e(h.get('state'))))
            steps = h.get('steps') or []
            if not steps:
                w(u'<span class="idle">%s</span>' % ('not started' if result == 'not_started' else 'no step measured'))
            for s in steps:
                name = u'%s' % s.get('name')
                start = _num(s.get('start'))
                seconds = max(0.0, _num(s.get('seconds')) or 0.0)
                if start is None:
                    continue
                left = 100.0 * (start - t0) / span
                width = 100.0 * seconds / span
                tip = u'%s: %.2f s' % (name, seconds)
                if s.get('bytes') is not None:
                    tip += u', ' + _bytes_text(s['bytes'])
                if s.get('detail'):
                    tip += u' (%s)' % s['detail']
                if s.get('failed'):
                    tip += u'; failed: %s' % (h.get('state') or result)
                w(u'<span class="bar s%d%s" data-step="%s" data-start="%.3f" data-seconds="%.2f"%s%s '
                  u'style="left: %.4f%%; width: %.4f%%" title="%s"></span>' % (
                      index[name], ' failed' if s.get('failed') else '', _e(name), start - t0, seconds,
                      u' data-bytes="%d"' % int(s['bytes']) if s.get('bytes') is not None else '',
                      u' data-failed="1"' if s.get('failed') else '', left, width, _e(tip)))
            w(u'</td></tr>\n')
        w(u'</tbody>\n')
    w(u'</table>\n</section>\n')

    # Every appliance with its figures: what the bars' titles say, on paper too.
    w(u'<section id="appliances">\n<h2>Every appliance</h2>\n<table class="details">\n'
      u'<colgroup><col style="width: 11%"><col style="width: 5%"><col style="width: 10%"><col style="width: 15%">'
      u'<col style="width: 7%"><col style="width: 10%"><col style="width: 7%"><col style="width: 7%">'
      u'<col style="width: 7%"><col></colgroup>\n<thead><tr><th>Appliance</th><th>Batch</th><th>End state</th>'
      u'<th>Version before \u2192 after</th><th>Copy</th><th>Bytes sent</th><th>Precheck</th><th>Update</th>'
      u'<th>Task</th><th>Reason</th></tr></thead>\n<tbody>\n')
    for h in hosts:
        task = None
        if h.get('task_start') is not None and h.get('task_end') is not None:
            task = _num(h['task_end']) - _num(h['task_start'])
        cells = [
            (u'', _e(h.get('host'))),
            (u'num', _e(h.get('batch') if h.get('batch') is not None else '')),
            (u'', _e(h.get('state'))),
            (u'', _e(u'%s \u2192 %s' % (h.get('version_before') or '?', h.get('version_after') or '?'))),
            (u'num', _e(_seconds_text(_num(h.get('copy_seconds'))))),
            (u'num', _e('{0:,}'.format(int(h['copy_bytes'])).replace(',', u'\u202f')
                        if h.get('copy_bytes') is not None else '')),
            (u'num', _e(_seconds_text(_num(h.get('precheck_seconds'))))),
            (u'num', _e(_seconds_text(_num(h.get('duration'))) if _num(h.get('duration')) else '')),
            (u'num', _e(_seconds_text(task))),
            (u'', u'<span class="reason">%s</span>' % _e(h.get('reason'))),
        ]
        w(u'<tr class="%s" data-host="%s">%s</tr>\n' % (
            STATE_CLASS.get(h.get('result'), 'idle'), _e(h.get('host')),
            u''.join(u'<td%s>%s</td>' % (u' class="%s"' % c if c else '', v) for c, v in cells)))
    w(u'</tbody>\n</table>\n</section>\n')
    w(u'<footer>Written by the callback gxm.appliance.rollout_report%s.</footer>\n</body>\n</html>\n' % (
        _e(u' at ' + _clock(ended)) if ended else ''))
    return u''.join(out)
