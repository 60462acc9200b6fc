# The rollout as ansible-runner jobs (the collection's tools/rollout_runner.py)
# without a fleet: the hosts of each slice as AWX's job slicing gives them,
# host names that a limit would read as patterns, the inventory order, the
# merge of several runs' reports into one, the private data directory, the
# report's place under ansible-runner, and the order of the jobs (a canary
# that fails starts no slice; a slice without a report leaves its hosts
# unknown, not updated) with a stand-in for ansible_runner.run_async that
# writes what a job would. tests/ansible/rollout_runner_test.cpp runs the
# real ansible-runner over a sandbox fleet.
import html.parser
import importlib.util
import json
import os
import shutil
import sys
import tempfile
import threading
import unittest
import unittest.mock

SOURCE = os.environ.get('GXM_COLLECTION_SOURCE',
                        os.path.join(os.path.dirname(__file__), '..', '..', 'ansible', 'gxm', 'appliance'))


def load(name, *path):
    spec = importlib.util.spec_from_file_location(name, os.path.join(SOURCE, *path))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


tool = load('rollout_runner', 'tools', 'rollout_runner.py')
rr = load('rollout_report', 'plugins', 'callback', 'rollout_report.py')

T0 = 1700000000.0


def rec(host, result='ok', state='updated', changed=True, start=T0, batch=1, version='7.2.1-64571', check=None):
    """A host's record as the callback writes it."""
    r = {'host': host, 'result': result, 'state': state, 'version_before': '7.2.1-64570',
         'version_after': version if result == 'ok' else '7.2.1-64570', 'patch_version': version,
         'duration': 8.0, 'elapsed': 12.0, 'updater_seconds': 7.0, 'precheck_seconds': 0.5, 'copy_seconds': 2.0,
         'copy_bytes': 1000, 'signed': True, 'signed_by': 'ABC', 'polls': 4, 'changed': changed, 'rc': None,
         'record': '', 'precheck': None, 'reason': '', 'batch': batch, 'task_start': start,
         'task_end': start + 12.0}
    if result == 'not_started':
        r.update(state='not_started', changed=False, batch=None, task_start=None, task_end=None,
                 version_after='', patch_version='')
    r['steps'] = rr.task_steps(r)
    return r


def report(*records, **kw):
    starts = [r['task_start'] for r in records if r['task_start'] is not None] or [T0]
    ends = [r['task_end'] for r in records if r['task_end'] is not None] or [T0]
    out = {'started': min(starts) - 1, 'ended': max(ends) + 1, 'hosts': list(records),
           'summary': rr._summary(list(records)), 'patch': rr.patch_of(list(records)), 'check_mode': False}
    out.update(kw)
    return out


class Slices(unittest.TestCase):
    HOSTS = ['gxm%d' % i for i in range(1, 11)]

    def test_every_kth_host_in_inventory_order_without_the_canary(self):
        hosts = self.HOSTS
        cases = [
            # (count, canary, expected slices)
            (1, [], [hosts]),
            (2, [], [['gxm1', 'gxm3', 'gxm5', 'gxm7', 'gxm9'], ['gxm2', 'gxm4', 'gxm6', 'gxm8', 'gxm10']]),
            (3, [], [['gxm1', 'gxm4', 'gxm7', 'gxm10'], ['gxm2', 'gxm5', 'gxm8'], ['gxm3', 'gxm6', 'gxm9']]),
            (2, ['gxm1', 'gxm2', 'gxm3'], [['gxm5', 'gxm7', 'gxm9'], ['gxm4', 'gxm6', 'gxm8', 'gxm10']]),
            (4, ['gxm1'], [['gxm5', 'gxm9'], ['gxm2', 'gxm6', 'gxm10'], ['gxm3', 'gxm7'], ['gxm4', 'gxm8']]),
            (12, [], [[h] for h in hosts] + [[], []]),
        ]
        for count, canary, expected in cases:
            with self.subTest(count=count, canary=canary):
                parts = tool.slice_hosts(self.HOSTS, count, canary)
                self.assertEqual(parts, expected)
                # Every host but the canary's exactly once.
                flat = sorted(h for p in parts for h in p)
                self.assertEqual(flat, sorted(set(self.HOSTS) - set(canary)))
        with self.assertRaises(tool.UsageError):
            tool.slice_hosts(self.HOSTS, 0)

    def test_host_names_that_a_limit_reads_as_patterns_are_refused(self):
        for name, ok in (('gxm1', True), ('nas-01.site.example', True), ('10.0.0.7', True), ('a:b', False),
                         ('gxm[1:3]', False), ('!gxm1', False), ('gxm*', False), ('a,b', False), ('~gxm', False),
                         ('@file', False), ('a&b', False), ('two words', False), ('', False)):
            with self.subTest(name=name):
                if ok:
                    self.assertEqual(tool.check_limit_name(name), name)
                else:
                    self.assertRaises(tool.UsageError, tool.check_limit_name, name)

    def test_failover_pairs_are_not_split_over_slices_that_run_at_once(self):
        hosts = ['gxm%d' % i for i in range(1, 7)]
        cases = [
            # (partners, slices, canary, refused)
            ({'gxm1': 'gxm2', 'gxm2': 'gxm1'}, 2, [], True),    # every other host: apart
            ({'gxm1': 'gxm3', 'gxm3': 'gxm1'}, 2, [], False),   # two apart: the same slice
            ({'gxm1': 'gxm2', 'gxm2': 'gxm1'}, 1, [], False),   # one job
            ({'gxm1': 'gxm2', 'gxm2': 'gxm1'}, 2, ['gxm1', 'gxm2'], False),  # both in the canary
            ({'gxm2': 'gxm9'}, 3, [], False),                   # a partner outside the rollout
        ]
        for partners, count, canary, refused in cases:
            with self.subTest(partners=partners, slices=count, canary=canary):
                parts = tool.slice_hosts(hosts, count, canary)
                if refused:
                    self.assertRaisesRegex(tool.UsageError, 'gxm1 and gxm2', tool.check_pairs, parts, partners)
                else:
                    tool.check_pairs(parts, partners)

    def test_inventory_order_of_a_pattern(self):
        d = tempfile.mkdtemp(prefix='gxm-slices.')
        self.addCleanup(shutil.rmtree, d, True)
        inventory = os.path.join(d, 'hosts.yml')
        with open(inventory, 'w') as f:
            f.write('all:\n  children:\n    appliances:\n      children:\n        site_b:\n          hosts:\n'
                    '            zeta: {gxm_pair_partner: mid}\n            alpha: {}\n        site_a:\n          hosts:\n'
                    '            mid: {}\n          vars: {gxm_pair_partner: zeta}\n'
                    '    other:\n      hosts:\n        outside: {}\n')
        partners = {}
        self.assertEqual(tool.inventory_hosts([inventory], 'appliances', partners), ['zeta', 'alpha', 'mid'])
        self.assertEqual(partners, {'zeta': 'mid', 'mid': 'zeta'})
        self.assertEqual(tool.inventory_hosts([inventory], 'site_a:other'), ['mid', 'outside'])
        self.assertEqual(tool.inventory_hosts([inventory], 'nothing'), [])


class Merge(unittest.TestCase):
    def merge(self, *runs, **kw):
        return tool.merge_reports([{'name': 'run %d' % i, 'report': r} for i, r in enumerate(runs, 1)], rr=rr, **kw)

    def test_which_record_of_a_host_is_kept(self):
        # (what the first run said of gxm1, what the second said, the run kept)
        cases = [
            ('changed', 'unchanged', 1),    # the canary did it; the slice found it done
            ('changed', 'not_started', 1),  # the slice stopped before it
            ('changed', 'failed', 2),       # a later failure is not hidden
            ('unchanged', 'unchanged', 2),  # the latest look
            ('unchanged', 'changed', 2),
            ('failed', 'changed', 2),       # a run after a failure mended it
            ('failed', 'unchanged', 1),     # a later look does not hide the failure before
            ('not_started', 'unchanged', 2),
            ('not_started', 'not_started', 2),
        ]
        kinds = {'changed': dict(), 'unchanged': dict(changed=False),
                 'failed': dict(result='failed', state='refused', changed=False),
                 'not_started': dict(result='not_started')}
        for first, second, kept in cases:
            with self.subTest(first=first, second=second):
                merged = self.merge(report(rec('gxm1', start=T0, **kinds[first])),
                                    report(rec('gxm1', start=T0 + 100, **kinds[second])))
                self.assertEqual(len(merged['hosts']), 1)
                self.assertEqual(merged['hosts'][0]['run'], kept)
                self.assertEqual(merged['hosts'][0]['result'],
                                 kinds[first if kept == 1 else second].get('result', 'ok'))

    def test_slices_merge_into_one_report_with_the_fields_of_one_and_one_summary(self):
        canary = report(rec('gxm1', start=T0))
        slice1 = report(rec('gxm3', start=T0 + 20), rec('gxm5', start=T0 + 35, batch=2))
        slice2 = report(rec('gxm2', start=T0 + 20), rec('gxm4', result='failed', state='refused', changed=False,
                                                        start=T0 + 36, batch=2),
                        rec('gxm6', result='not_started'))
        order = ['gxm%d' % i for i in range(1, 7)]
        merged = tool.merge_reports([{'name': 'canary', 'report': canary, 'status': 'successful', 'rc': 0},
                                     {'name': 'slice 1 of 2', 'report': slice1, 'status': 'successful', 'rc': 0},
                                     {'name': 'slice 2 of 2', 'report': slice2, 'status': 'failed', 'rc': 2}],
                                    order=order, rr=rr)
        single = report(rec('gxm1'))
        self.assertEqual(set(merged) - {'runs'}, set(single))
        self.assertEqual([h['host'] for h in merged['hosts']], order)
        self.assertEqual([(h['host'], h['run'], h['batch']) for h in merged['hosts']],
                         [('gxm1', 1, 1), ('gxm2', 3, 1), ('gxm3', 2, 1), ('gxm4', 3, 2), ('gxm5', 2, 2),
                          ('gxm6', 3, None)])
        self.assertEqual(merged['summary'], {'updated': 4, 'failed': 1, 'not_started': 1})
        self.assertEqual(merged['started'], canary['started'])
        self.assertEqual(merged['ended'], slice2['ended'])
        self.assertEqual(merged['patch'], {'version': '7.2.1-64571', 'signed': True, 'signed_by': 'ABC'})
        self.assertFalse(merged['check_mode'])
        self.assertEqual([(r['run'], r['name'], r['status'], r['hosts'], r['summary']) for r in merged['runs']],
                         [(1, 'canary', 'successful', 1, {'updated': 1}),
                          (2, 'slice 1 of 2', 'successful', 2, {'updated': 2}),
                          (3, 'slice 2 of 2', 'failed', 3, {'updated': 1, 'failed': 1, 'not_started': 1})])
        # The records themselves are the runs' own, with their run added.
        self.assertEqual(dict(merged['hosts'][3], run=None), dict(slice2['hosts'][1], run=None))
        self.assertEqual(json.loads(json.dumps(merged)), merged)

    def test_a_run_without_a_report_leaves_its_hosts_failed_and_unknown(self):
        merged = tool.merge_reports([{'name': 'slice 1 of 2', 'report': report(rec('gxm1'))},
                                     {'name': 'slice 2 of 2', 'report': None, 'hosts': ['gxm2', 'gxm4'],
                                      'status': 'canceled', 'rc': 254}], rr=rr)
        self.assertEqual(merged['summary'], {'updated': 1, 'failed': 2})
        lost = merged['hosts'][1]
        self.assertEqual((lost['host'], lost['result'], lost['state'], lost['run']), ('gxm2', 'failed', 'no_report', 2))
        self.assertIn('canceled', lost['reason'])
        self.assertIn('254', lost['reason'])
        self.assertFalse(merged['runs'][1]['report'])

    def test_slices_that_never_started_are_listed_as_not_started(self):
        merged = tool.merge_reports([{'name': 'canary', 'report': report(rec('gxm1', result='failed',
                                                                             state='refused', changed=False))},
                                     {'name': 'slice 1 of 1', 'status': 'not started', 'hosts': ['gxm2', 'gxm3'],
                                      'why': 'not started: the canary failed'}], rr=rr)
        self.assertEqual(merged['summary'], {'failed': 1, 'not_started': 2})
        self.assertEqual([h['reason'] for h in merged['hosts'][1:]], ['not started: the canary failed'] * 2)

    def test_what_is_not_merged(self):
        with self.assertRaisesRegex(ValueError, 'check and a rollout'):
            self.merge(report(rec('gxm1')), report(rec('gxm2'), check_mode=True))
        with self.assertRaisesRegex(ValueError, 'different patches'):
            self.merge(report(rec('gxm1')), report(rec('gxm2', version='7.2.1-64572')))
        with self.assertRaisesRegex(ValueError, 'without its hosts'):
            self.merge(report(rec('gxm1')), {'started': T0})
        # Check mode merges with check mode.
        self.assertTrue(self.merge(report(rec('gxm1'), check_mode=True),
                                   report(rec('gxm2'), check_mode=True))['check_mode'])


class Labels(html.parser.HTMLParser):
    """The group rows of the page's timeline: (data-run, label)."""

    def __init__(self, text):
        super(Labels, self).__init__(convert_charrefs=True)
        self.groups, self._run, self._in = [], None, False
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == 'tbody' and 'data-batch' in attrs:
            self._run = attrs.get('data-run')
        if tag == 'tr' and attrs.get('class') == 'batch':
            self._in = True
            self.groups.append([self._run, ''])

    def handle_endtag(self, tag):
        if tag == 'tr':
            self._in = False

    def handle_data(self, data):
        if self._in:
            self.groups[-1][1] += data


class Page(unittest.TestCase):
    def test_the_page_of_a_merged_report_names_its_runs(self):
        merged = tool.merge_reports(
            [{'name': 'canary', 'report': report(rec('gxm1'))},
             {'name': 'slice 1 of 2', 'report': report(rec('gxm3', start=T0 + 20), rec('gxm5', result='not_started'))},
             {'name': 'slice <2> of 2', 'report': None, 'hosts': ['gxm2'], 'status': 'failed', 'rc': 1}], rr=rr)
        page = rr.render_html(merged)
        self.assertEqual(Labels(page).groups,
                         [['1', 'Run 1 (canary) · Batch 1 · 1 appliance'],
                          ['2', 'Run 2 (slice 1 of 2) · Batch 1 · 1 appliance'],
                          ['3', 'Run 3 (slice <2> of 2) · No batch · 1 appliance'],
                          ['2', 'Not started · Run 2 (slice 1 of 2) · 1 appliance']])
        self.assertNotIn('slice <2>', page)  # escaped
        # A report of one run keeps its labels.
        self.assertEqual(Labels(rr.render_html(report(rec('gxm1'), rec('gxm2', result='not_started')))).groups,
                         [[None, 'Batch 1 · 1 appliance'], [None, 'Not started · 1 appliance']])


class Place(unittest.TestCase):
    def test_the_report_goes_into_the_runners_artifact_folder(self):
        d = tempfile.mkdtemp(prefix='gxm-artifacts.')
        self.addCleanup(shutil.rmtree, d, True)
        cases = [({'AWX_ISOLATED_DATA_DIR': d}, os.path.join(d, 'gxm-rollout-report.json')),
                 ({'AWX_ISOLATED_DATA_DIR': os.path.join(d, 'missing')}, 'gxm-rollout-report.json'),
                 ({}, 'gxm-rollout-report.json')]
        for env, expected in cases:
            with self.subTest(env=env), unittest.mock.patch.dict(os.environ, env, clear=True):
                self.assertEqual(rr.default_report_file(), expected)
                cb = rr.CallbackModule()
                cb.get_option = lambda name: None
                self.assertEqual(cb._report_file(), expected)
                cb._extra_file = '/srv/given.json'
                self.assertEqual(cb._report_file(), '/srv/given.json')


    def test_each_slice_of_an_awx_job_names_its_own_report(self):
        class Warnings(object):
            def __init__(self):
                self.lines = []

            def warning(self, text):
                self.lines.append(text)

        cases = [
            # (gxm_report_file, more extra variables, the report's path, a warning)
            ('/srv/gxm/reports/{{ awx_job_id }}.json', {'awx_job_id': 4711}, '/srv/gxm/reports/4711.json', False),
            ('/srv/r-{{ awx_workflow_job_id | default(0) }}-{{ awx_job_id }}.json', {'awx_job_id': 12},
             '/srv/r-0-12.json', False),
            ('/srv/gxm/report.json', {}, '/srv/gxm/report.json', False),
            ('/srv/{{ missing }}.json', {}, '/srv/{{ missing }}.json', True),
        ]
        for given, extra, expected, warned in cases:
            with self.subTest(given=given):
                cb = rr.CallbackModule()
                cb._display = Warnings()
                extra = dict(extra, gxm_report_file=given, gxm_report_html=given[:-5] + '.html')
                play = type('Play', (), {'hosts': 'appliances', '_variable_manager': type(
                    'VM', (), {'_inventory': None, 'extra_vars': extra, '_loader': None})()})()
                cb.v2_playbook_on_play_start(play)
                self.assertEqual(cb._report_file(), expected)
                self.assertEqual(cb._report_html(expected), expected[:-5] + '.html')
                self.assertEqual(bool(cb._display.lines), warned)


class FakeJob(object):
    def __init__(self, status, rc):
        self.status, self.rc = status, rc


class FakeRunner(object):
    """ansible_runner's run_async as far as the tool uses it: each job
    writes the report the test gives for its playbook and limit (None: no
    report) into its artifact folder and ends with the status given. The
    slices' jobs (rollout.yml) each wait until all of them have started: a
    tool that waited for one slice before it started the next would leave
    them without their reports."""

    def __init__(self, outcome, slices=1):
        self.outcome = outcome  # (playbook, tuple of limit hosts) -> (status, rc, records or None)
        self.calls = []
        self.together = threading.Barrier(slices)

    def run_async(self, **kw):
        with open(kw['limit'][1:]) as f:
            hosts = tuple(f.read().split())
        self.calls.append(dict(kw, hosts=hosts))
        status, rc, records = self.outcome[(kw['playbook'], hosts)]
        job = FakeJob(status, rc)

        def work():
            if kw['playbook'] == 'rollout.yml':
                try:
                    self.together.wait(timeout=20)
                except threading.BrokenBarrierError:
                    return
            if records is not None:
                path = kw['extravars']['gxm_report_file']
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, 'w') as f:
                    json.dump(report(*records), f)

        thread = threading.Thread(target=work)
        thread.start()
        return thread, job


class Run(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix='gxm-pdd.')
        self.addCleanup(shutil.rmtree, self.dir, True)
        inventory = os.path.join(self.dir, 'hosts.yml')
        with open(inventory, 'w') as f:
            f.write('all:\n  children:\n    appliances:\n      hosts:\n' +
                    ''.join('        gxm%d: {}\n' % i for i in range(1, 6)))
        os.makedirs(os.path.join(self.dir, 'patch'))
        self.pdd = os.path.join(self.dir, 'pdd')
        tool.prepare(self.pdd, inventory, os.path.join(self.dir, 'patch'), {'gxm_serial': [1, '100%']},
                     collections=os.path.join(self.dir, 'collections'))
        self.devnull = open(os.devnull, 'w')
        self.addCleanup(self.devnull.close)
        # The handlers the tool sets are put back after each case.
        for number in (tool.signal.SIGINT, tool.signal.SIGTERM):
            self.addCleanup(tool.signal.signal, number, tool.signal.getsignal(number))

    def run_tool(self, runner, **kw):
        out = open(os.path.join(self.dir, 'out.txt'), 'w+')
        self.addCleanup(out.close)
        code, path = tool.run_rollout(self.pdd, runner=runner, out=out, ident='t', **kw)
        with open(path) as f:
            return code, json.load(f), runner.calls

    def test_the_private_data_directory(self):
        for name in ('project/rollout.yml', 'project/canary.yml', 'project/collections/requirements.yml',
                     'inventory/hosts.yml', 'env/extravars', 'env/envvars'):
            self.assertTrue(os.path.isfile(os.path.join(self.pdd, name)), name)
        with open(os.path.join(self.pdd, 'env', 'extravars')) as f:
            self.assertEqual(json.load(f), {'gxm_patch': os.path.join(self.dir, 'patch'), 'gxm_serial': [1, '100%']})
        with open(os.path.join(self.pdd, 'env', 'envvars')) as f:
            self.assertEqual(json.load(f), {'ANSIBLE_CALLBACKS_ENABLED': 'gxm.appliance.rollout_report',
                                            'ANSIBLE_COLLECTIONS_PATH': os.path.join(self.dir, 'collections')})
        with open(os.path.join(self.pdd, 'project', 'canary.yml')) as f:
            self.assertIn('import_playbook: gxm.appliance.canary', f.read())

    def test_a_canary_that_fails_starts_no_slice(self):
        runner = FakeRunner({('canary.yml', ('gxm1',)): ('failed', 2, [rec('gxm1', result='failed',
                                                                         state='refused', changed=False)])})
        code, merged, calls = self.run_tool(runner, slices=2, canary=1)
        self.assertEqual(code, 1)
        self.assertEqual([(c['playbook'], c['hosts']) for c in calls], [('canary.yml', ('gxm1',))])
        self.assertEqual(calls[0]['extravars']['gxm_canary'], 'gxm1')
        self.assertEqual([(h['host'], h['result'], h['run']) for h in merged['hosts']],
                         [('gxm1', 'failed', 1), ('gxm2', 'not_started', 3), ('gxm3', 'not_started', 2),
                          ('gxm4', 'not_started', 3), ('gxm5', 'not_started', 2)])
        self.assertFalse(os.path.exists(os.path.join(self.pdd, 'limits', 't-slice1.hosts')))

    def test_a_canary_then_slices_side_by_side_then_one_report(self):
        runner = FakeRunner({
            ('canary.yml', ('gxm1', 'gxm2')): ('successful', 0, [rec('gxm1'), rec('gxm2')]),
            ('rollout.yml', ('gxm3', 'gxm5')): ('successful', 0, [rec('gxm3', start=T0 + 30), rec('gxm5')]),
            ('rollout.yml', ('gxm4',)): ('failed', 2, [rec('gxm4', result='failed', state='refused',
                                                           changed=False)]),
        }, slices=2)
        code, merged, calls = self.run_tool(runner, slices=2, canary=2)
        self.assertEqual(code, 2)
        self.assertEqual([(c['ident'], c['playbook'], c['hosts']) for c in calls],
                         [('t-canary', 'canary.yml', ('gxm1', 'gxm2')), ('t-slice1', 'rollout.yml', ('gxm3', 'gxm5')),
                          ('t-slice2', 'rollout.yml', ('gxm4',))])
        # Each job's report and page in its own artifact folder; no canary
        # variable for the slices.
        for c in calls:
            self.assertEqual(c['extravars']['gxm_report_file'],
                             os.path.join(self.pdd, 'artifacts', c['ident'], 'gxm-rollout-report.json'))
            self.assertEqual(c['extravars']['gxm_report_html'],
                             os.path.join(self.pdd, 'artifacts', c['ident'], 'gxm-rollout-report.html'))
            self.assertEqual(c['private_data_dir'], self.pdd)
            self.assertEqual('gxm_canary' in c['extravars'], c['playbook'] == 'canary.yml')
        self.assertEqual([(h['host'], h['run']) for h in merged['hosts']],
                         [('gxm1', 1), ('gxm2', 1), ('gxm3', 2), ('gxm4', 3), ('gxm5', 2)])
        self.assertEqual(merged['summary'], {'updated': 4, 'failed': 1})
        self.assertTrue(os.path.isfile(os.path.join(self.pdd, 'artifacts', 'merged', 'gxm-rollout-report.html')))
        # The same idents again are refused: their artifacts are there.
        with self.assertRaises(tool.UsageError):
            tool.run_rollout(self.pdd, slices=2, canary=2, ident='t', runner=runner, out=self.devnull)

    def test_a_slice_that_leaves_no_report(self):
        runner = FakeRunner({('rollout.yml', ('gxm1', 'gxm3', 'gxm5')): ('successful', 0, [rec('gxm1'), rec('gxm3'),
                                                                                        rec('gxm5')]),
                             ('rollout.yml', ('gxm2', 'gxm4')): ('canceled', 254, None)}, slices=2)
        code, merged, _ = self.run_tool(runner, slices=2)
        self.assertEqual(code, 2)
        self.assertEqual(merged['summary'], {'updated': 3, 'failed': 2})
        self.assertEqual([h['state'] for h in merged['hosts']],
                         ['updated', 'no_report', 'updated', 'no_report', 'updated'])

    def test_what_is_refused_before_any_job(self):
        runner = FakeRunner({})
        for kw in ({'canary': 5}, {'canary': -1}, {'slices': 0}, {'pattern': 'nothing'}):
            with self.subTest(**kw):
                with self.assertRaises(tool.UsageError):
                    tool.run_rollout(self.pdd, runner=runner, ident='x', out=self.devnull, **kw)
        self.assertEqual(runner.calls, [])
        with self.assertRaises(tool.UsageError):
            tool.run_rollout(os.path.join(self.dir, 'patch'), runner=runner)


if __name__ == '__main__':
    unittest.main()
