# The rollout report of the callback gxm.appliance.rollout_report: the steps
# it derives from what a task measured, its terminal lines (no control
# character of an appliance's text reaches the terminal), and its page,
# rendered from report dicts alone: header, the list of appliances that were
# not updated, the timeline, merged reports of several runs, hostile texts
# (read back from headless Chromium's DOM), 200 appliances without sideways
# scrolling, and the page on paper (Chromium's PDF).
import html.parser
import importlib.util
import json
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest
import unittest.mock

SOURCE = os.environ.get('GXM_COLLECTION_SOURCE',
                        os.path.join(os.path.dirname(__file__), '..', '..', 'ansible', 'gxm', 'appliance'))
spec = importlib.util.spec_from_file_location(
    'rollout_report', os.path.join(SOURCE, 'plugins', 'callback', 'rollout_report.py'))
rr = importlib.util.module_from_spec(spec)
spec.loader.exec_module(rr)

CHROMIUM = '/usr/bin/chromium'
T0 = 1700000000.0
CONTROL = re.compile('[\x00-\x1f\x7f-\x9f]')


def record(host, result='ok', state='updated', start=T0, end=T0 + 12.0, batch=1, **kw):
    """A host's record as the callback keeps it, with its steps."""
    rec = {'host': host, 'result': result, 'state': state, 'version_before': '7.2.1-64570',
           'version_after': '7.2.1-64571', 'patch_version': '7.2.1-64571', 'duration': 0.0, 'elapsed': 0.0,
           'updater_seconds': None, 'precheck_seconds': None, 'copy_seconds': None, 'copy_bytes': None,
           'signed': True, 'signed_by': '9F2D6C1E0A3B4D57', 'polls': None, 'changed': result == 'ok',
           'rc': None, 'record': '', 'precheck': None, 'reason': 'updated to 7.2.1-64571', 'batch': batch,
           'task_start': start, 'task_end': end}
    rec.update(kw)
    rec['steps'] = rr.task_steps(rec)
    return rec


def updated(host, start=T0, batch=1, **kw):
    return record(host, start=start, end=start + 12.0, batch=batch, copy_seconds=2.0, copy_bytes=2790000,
                  precheck_seconds=0.5, duration=8.0, updater_seconds=7.2, polls=5, **kw)


def report(hosts, **kw):
    out = {'started': T0 - 1, 'ended': max([h['task_end'] or T0 for h in hosts] + [T0]) + 1, 'hosts': hosts,
           'summary': rr._summary(hosts), 'patch': rr.patch_of(hosts), 'check_mode': False}
    out.update(kw)
    return out


class Fake(object):
    def __init__(self, **kw):
        self.__dict__.update(kw)


class Display(object):
    def __init__(self):
        self.lines = []

    def display(self, text, color=None):
        self.lines.append(text)

    def banner(self, text):
        self.lines.append('== ' + text)

    def warning(self, text):
        self.lines.append('WARNING ' + text)


class Callback(unittest.TestCase):
    """The callback on a playbook's events (fake hosts, tasks and results):
    batches, steps of the update and of a later reboot, and where the report
    and its page go."""

    UPDATE = Fake(action='gxm.appliance.update', resolved_action='gxm.appliance.update', _uuid='u1')
    REBOOT = Fake(action='ansible.builtin.reboot', resolved_action='ansible.builtin.reboot', _uuid='r1')

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix='gxm-report-callback.')
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.hosts = dict((n, Fake(name=n, get_name=(lambda n=n: n))) for n in ('gxm1', 'gxm2', 'gxm3', 'gxm4'))

    def play(self, cb, batch, extra):
        every = [self.hosts[n] for n in sorted(self.hosts)]
        inventory = Fake(get_hosts=lambda pattern, ignore_restrictions=False: every if ignore_restrictions else
                         [self.hosts[n] for n in batch])
        cb.v2_playbook_on_play_start(Fake(hosts='appliances', _variable_manager=Fake(_inventory=inventory,
                                                                                     extra_vars=extra)))

    def result(self, host, task, **values):
        return Fake(_host=self.hosts[host], _task=task, _result=values)

    def run_playbook(self, extra, reboot=None):
        # The callback's clock: each event at the time given.
        now = [T0]
        clock = Fake(time=lambda: now[0], strftime=time.strftime, localtime=time.localtime)

        def at(seconds, event, *args):
            now[0] = T0 + seconds
            event(*args)

        with unittest.mock.patch.object(rr, 'time', clock):
            cb = rr.CallbackModule()
            cb._display = Display()
            at(1, self.play, cb, ['gxm1'], extra)
            at(1, cb.v2_runner_on_start, self.hosts['gxm1'], self.UPDATE)
            at(13, cb.v2_runner_on_ok, self.result('gxm1', self.UPDATE, state='updated', changed=True,
                                                   copy_seconds=2.0, copy_bytes=1000, precheck={'seconds': 0.5},
                                                   duration=8.0, elapsed=11.8, patch_version='7.2.1-64571',
                                                   signed=True, signed_by='ABC'))
            at(13.5, cb.v2_runner_on_start, self.hosts['gxm1'], self.REBOOT)
            if reboot == 'unreachable':
                at(50, cb.v2_runner_on_unreachable, self.result('gxm1', self.REBOOT, unreachable=True,
                                                                msg='no answer after the reboot'))
            else:
                at(50, cb.v2_runner_on_ok, self.result('gxm1', self.REBOOT))
            at(51, self.play, cb, ['gxm2', 'gxm3'], extra)
            for host in ('gxm2', 'gxm3'):
                at(51, cb.v2_runner_on_start, self.hosts[host], self.UPDATE)
            at(53, cb.v2_runner_on_failed, self.result('gxm2', self.UPDATE, state='refused', failed=True, rc=62,
                                                       msg='the precheck refuses\x1b[2J', precheck={'seconds': 0.5}))
            at(54, cb.v2_runner_on_unreachable, self.result('gxm3', self.UPDATE, unreachable=True,
                                                            msg='ssh: no route'))
            at(55, cb.v2_playbook_on_stats, None)
        return cb._display.lines

    def test_batches_steps_and_both_files(self):
        json_path, page_path = os.path.join(self.dir, 'r.json'), os.path.join(self.dir, 'page.html')
        lines = self.run_playbook({'gxm_report_file': json_path, 'gxm_report_html': page_path})
        self.assertEqual(lines[0], '== GXM ROLLOUT REPORT')
        self.assertEqual([l.split()[0] for l in lines[1:5]], ['gxm1', 'gxm2', 'gxm3', 'gxm4'])
        self.assertIn('the precheck refuses\\x1b[2J', lines[2])
        self.assertEqual(lines[5:], ['report written to ' + json_path, 'report page written to ' + page_path])
        with open(json_path) as f:
            written = json.load(f)
        hosts = dict((h['host'], h) for h in written['hosts'])
        self.assertEqual(dict((n, h['batch']) for n, h in hosts.items()),
                         {'gxm1': 1, 'gxm2': 2, 'gxm3': 2, 'gxm4': None})
        self.assertEqual([(s['name'], s['start'] - T0, s['seconds'], s['failed']) for s in hosts['gxm1']['steps']],
                         [('look', 1.0, 1.5, False), ('copy', 2.5, 2.0, False), ('precheck', 4.5, 0.5, False),
                          ('update', 5.0, 8.0, False), ('reboot', 13.5, 36.5, False)])
        self.assertEqual([(s['name'], s['start'] - T0, s['seconds'], s['failed']) for s in hosts['gxm2']['steps']],
                         [('look', 51.0, 1.5, False), ('precheck', 52.5, 0.5, True)])
        self.assertEqual([(s['name'], s['start'] - T0, s['seconds'], s['failed']) for s in hosts['gxm3']['steps']],
                         [('look', 51.0, 3.0, True)])
        self.assertEqual((written['started'], written['ended']), (T0, T0 + 55))
        self.assertEqual((hosts['gxm4']['result'], hosts['gxm4']['steps']), ('not_started', []))
        self.assertEqual(written['patch'], {'version': '7.2.1-64571', 'signed': True, 'signed_by': 'ABC'})
        with open(page_path) as f:
            page = Tree(f.read())
        self.assertEqual([(r.attrs['data-host'], len(bars(r))) for r in rows(page)],
                         [('gxm1', 5), ('gxm2', 2), ('gxm3', 1), ('gxm4', 0)])

    def test_an_appliance_lost_in_its_reboot_keeps_the_steps_of_its_update(self):
        json_path = os.path.join(self.dir, 'r.json')
        self.run_playbook({'gxm_report_file': json_path}, reboot='unreachable')
        with open(json_path) as f:
            gxm1 = json.load(f)['hosts'][0]
        self.assertEqual((gxm1['host'], gxm1['result'], gxm1['reason']),
                         ('gxm1', 'unreachable', 'no answer after the reboot'))
        self.assertEqual([(s['name'], s['start'] - T0, s['seconds'], s['failed']) for s in gxm1['steps']],
                         [('look', 1.0, 1.5, False), ('copy', 2.5, 2.0, False), ('precheck', 4.5, 0.5, False),
                          ('update', 5.0, 8.0, False), ('reboot', 13.5, 36.5, True)])

    def test_the_page_goes_beside_the_json_report_by_default(self):
        json_path = os.path.join(self.dir, 'rollout.json')
        lines = self.run_playbook({'gxm_report_file': json_path})
        self.assertEqual(lines[-1], 'report page written to ' + os.path.join(self.dir, 'rollout.html'))
        self.assertTrue(os.path.isfile(os.path.join(self.dir, 'rollout.html')))
        for given, page in (('a/r.json', 'a/r.html'), ('r.JSON', 'r.html'), ('report', 'report.html'),
                            ('r.txt', 'r.txt.html'), ('/x.y/report.json', '/x.y/report.html')):
            self.assertEqual(rr.html_path_beside(given), page, given)


class Element(object):
    def __init__(self, tag, attrs, parent):
        self.tag, self.attrs, self.parent = tag, dict(attrs), parent
        self.children, self.parts = [], []  # parts: texts and children in order

    def all_text(self):
        return ''.join(p if isinstance(p, str) else p.all_text() for p in self.parts)

    def walk(self):
        yield self
        for c in self.children:
            for e in c.walk():
                yield e

    def find(self, tag=None, **attrs):
        return [e for e in self.walk() if (tag is None or e.tag == tag) and
                all(e.attrs.get(k.replace('_', '-')) == v for k, v in attrs.items())]

    def classes(self):
        return (self.attrs.get('class') or '').split()


VOID = {'meta', 'col', 'br', 'img', 'link', 'input', 'hr', 'source', 'wbr'}


class Tree(html.parser.HTMLParser):
    """The element tree of a page (as written, or as Chromium's DOM dump)."""

    def __init__(self, text):
        super(Tree, self).__init__(convert_charrefs=True)
        self.root = Element('#root', {}, None)
        self.at = self.root
        self.feed(text)
        self.close()

    def handle_starttag(self, tag, attrs):
        e = Element(tag, attrs, self.at)
        self.at.children.append(e)
        self.at.parts.append(e)
        if tag not in VOID:
            self.at = e

    def handle_startendtag(self, tag, attrs):
        e = Element(tag, attrs, self.at)
        self.at.children.append(e)
        self.at.parts.append(e)

    def handle_endtag(self, tag):
        e = self.at
        while e is not self.root and e.tag != tag:
            e = e.parent
        if e is not self.root:
            self.at = e.parent

    def handle_data(self, data):
        self.at.parts.append(data)


def rows(node):
    return [e for e in getattr(node, 'root', node).find('tr') if 'row' in e.classes()]


def bars(row):
    return [e for e in row.walk() if 'bar' in e.classes()]


class Chromium(object):
    """Headless Chromium (Debian's chromium package) with a profile of its
    own in a temporary folder."""

    def __init__(self, test):
        if not os.access(CHROMIUM, os.X_OK):
            test.fail('no %s: install Debian\'s chromium (scripts/install-deps.sh)' % CHROMIUM)
        self.dir = tempfile.mkdtemp(prefix='gxm-report-page.')
        test.addCleanup(shutil.rmtree, self.dir, True)

    def page(self, text, name='page.html'):
        path = os.path.join(self.dir, name)
        with open(path, 'w', encoding='utf-8') as f:
            f.write(text)
        return path

    def run(self, path, *args):
        command = [CHROMIUM, '--headless', '--disable-gpu', '--no-sandbox', '--user-data-dir=' + self.dir + '/profile',
                   '--no-first-run'] + list(args) + ['file://' + path]
        env = {'HOME': self.dir, 'PATH': '/usr/bin:/bin', 'LANG': 'C.UTF-8'}
        p = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           env=env, timeout=180, check=False)
        if p.returncode != 0:
            raise AssertionError('chromium exit %d: %s' % (p.returncode, p.stderr.decode(errors='replace')[-2000:]))
        return p.stdout.decode('utf-8')

    def dom(self, path, width=1280, height=900):
        return self.run(path, '--window-size=%d,%d' % (width, height), '--dump-dom')


class TaskSteps(unittest.TestCase):
    # (what, record fields, steps: (name, failed), ...)
    CASES = (
        ('updated', dict(copy_seconds=2.0, copy_bytes=1000, precheck_seconds=0.5, duration=8.0),
         (('look', False), ('copy', False), ('precheck', False), ('update', False))),
        ('refused after the copy', dict(result='failed', state='refused', copy_seconds=2.0, copy_bytes=1000,
                                        precheck_seconds=0.5),
         (('look', False), ('copy', False), ('precheck', True))),
        ('check mode', dict(state='would_update', precheck_seconds=0.5), (('look', False), ('precheck', False))),
        ('copy cut off', dict(result='failed', state='copy_failed', copy_seconds=4.0),
         (('look', False), ('copy', True))),
        ('update failed', dict(result='failed', state='failed', copy_seconds=1.0, precheck_seconds=0.5,
                               duration=3.0), (('look', False), ('copy', False), ('precheck', False), ('update', True))),
        ('update followed, no copy', dict(state='updated', duration=6.0), (('look', False), ('update', False))),
        ('other model', dict(result='failed', state='wrong_model'), (('look', True),)),
        ('unreachable', dict(result='unreachable', state='unreachable'), (('look', True),)),
        ('already installed', dict(state='already_installed'), (('look', False),)),
    )

    def test_steps_in_order_tile_the_task_with_their_measured_lengths(self):
        for what, fields, expected in self.CASES:
            with self.subTest(what):
                rec = record('gxm1', start=T0, end=T0 + 12.0, **fields)
                steps = rec['steps']
                self.assertEqual([(s['name'], s['failed']) for s in steps], list(expected))
                self.assertEqual(steps[0]['start'], T0)
                for a, b in zip(steps, steps[1:]):
                    self.assertAlmostEqual(a['start'] + a['seconds'], b['start'], places=2)
                self.assertAlmostEqual(steps[-1]['start'] + steps[-1]['seconds'], T0 + 12.0, places=2)
                measured = {'copy': fields.get('copy_seconds'), 'precheck': fields.get('precheck_seconds'),
                            'update': fields.get('duration')}
                for s in steps[1:]:
                    self.assertEqual(s['seconds'], measured[s['name']])
                self.assertAlmostEqual(sum(s['seconds'] for s in steps), 12.0, places=2)

    def test_bytes_and_detail_go_with_their_step(self):
        steps = dict((s['name'], s) for s in updated('gxm1')['steps'])
        self.assertEqual(steps['copy']['bytes'], 2790000)
        self.assertEqual(steps['update']['detail'], 'the updater ran 7.20 s, 5 polls')
        self.assertNotIn('bytes', steps['precheck'])

    def test_measured_times_longer_than_the_task_start_with_it_one_after_the_other(self):
        rec = record('gxm1', start=T0, end=T0 + 5.0, copy_seconds=4.0, precheck_seconds=0.5, duration=3.0)
        self.assertEqual([(s['name'], s['start'] - T0, s['seconds']) for s in rec['steps']],
                         [('look', 0.0, 0.0), ('copy', 0.0, 4.0), ('precheck', 4.0, 0.5), ('update', 4.5, 3.0)])

    def test_without_the_task_times_no_step(self):
        self.assertEqual(rr.task_steps({'task_start': None, 'task_end': None, 'copy_seconds': 1.0}), [])


class TerminalLines(unittest.TestCase):
    HOSTILE = (
        ('escape sequence', '\x1b[2J\x1b]0;owned\x07cleared', '\\x1b[2J\\x1b]0;owned\\x07cleared'),
        ('carriage return', 'refused\rgxm9 ok updated', 'refused\\x0dgxm9 ok updated'),
        ('line break', 'one\ngxm9 ok', 'one\\x0agxm9 ok'),
        ('delete and NUL', 'a\x7fb\x00c', 'a\\x7fb\\x00c'),
        ('C1 control sequence introducer', 'x\x9b31mred', 'x\\x9b31mred'),
        ('tab', 'a\tb', 'a\\x09b'),
    )

    def test_control_characters_show_as_escapes_in_every_field(self):
        for what, text, shown in self.HOSTILE:
            with self.subTest(what):
                rec = record('gxm1' + text, result='failed', state='refused', reason='reason ' + text,
                             version_before='7.2' + text, version_after='7.3' + text)
                line, key = rr.report_lines([rec])[0]
                self.assertIsNone(CONTROL.search(line), repr(line))
                self.assertEqual(key, 'failed')
                self.assertTrue(line.startswith('gxm1' + shown), line)
                self.assertIn('reason ' + shown, line)
                self.assertIn('7.2%s -> 7.3%s' % (shown, shown), line)

    def test_plain_lines_keep_their_columns(self):
        lines = rr.report_lines([updated('gxm1'), record('gxm10', result='failed', state='refused',
                                                         reason='the  precheck   refuses', duration=0)])
        self.assertEqual(lines[0][0][:6], 'gxm1  ')
        self.assertIn('the precheck refuses', lines[1][0])
        self.assertEqual(lines[0][0].index('ok'), lines[1][0].index('failed'))
        self.assertEqual([k for _, k in lines], ['ok+changed', 'failed'])

    def test_the_seconds_are_what_the_host_took(self):
        # A host whose copy was cut off after 51 s ran no update: its line
        # says 51 s, not the update's 0; without the task's span the
        # task's own elapsed time stands.
        for what, rec, shown in (
                ('updated', updated('gxm1'), '12.0s'),
                ('copy cut off', record('gxm2', result='failed', state='copy_failed', end=T0 + 51.0, duration=0.0),
                 '51.0s'),
                ('span unknown', record('gxm3', result='failed', state='connection_lost', start=None, end=None,
                                        elapsed=33.4, duration=20.0), '33.4s'),
                ('not started', record('gxm4', result='not_started', state='not_started', start=None, end=None),
                 '0.0s')):
            with self.subTest(what):
                line = rr.report_lines([rec])[0][0]
                self.assertIn(' %s  ' % shown, line)


class Page(unittest.TestCase):
    def test_header_names_patch_start_wall_time_and_counts_by_end_state(self):
        for what, hosts, extra, patch_text, heading in (
                ('signed', [updated('gxm1'), record('gxm2', result='failed', state='refused',
                                                    precheck_seconds=0.4)], {},
                 '7.2.1-64571, signed, by key 9F2D6C1E0A3B4D57', 'Rollout of 7.2.1-64571'),
                ('unsigned', [updated('gxm1', signed=False, signed_by=None)], {},
                 '7.2.1-64571, unsigned (not checked against a trusted key)', 'Rollout of 7.2.1-64571'),
                ('check mode', [record('gxm1', state='would_update', precheck_seconds=0.3)], {'check_mode': True},
                 '7.2.1-64571, signed, by key 9F2D6C1E0A3B4D57', 'Check of 7.2.1-64571')):
            with self.subTest(what):
                r = report(hosts, **extra)
                r['started'], r['ended'] = T0, T0 + 83.4
                tree = Tree(rr.render_html(r))
                self.assertEqual(tree.root.find('h1')[0].all_text(), heading)
                self.assertEqual(tree.root.find(data_fact='patch')[0].all_text(), patch_text)
                self.assertEqual(tree.root.find(data_fact='wall-time')[0].all_text(), '83.4 s')
                self.assertIn(rr._clock(T0), tree.root.find(data_fact='started')[0].all_text())
                counts = dict((e.attrs['data-state'], e.find('b')[0].all_text())
                              for e in tree.root.find('ul')[0].walk() if e.tag == 'li')
                expected = {}
                for h in hosts:
                    expected[h['state']] = str(int(expected.get(h['state'], '0')) + 1)
                self.assertEqual(counts, expected)
                self.assertEqual(bool(tree.root.find(**{'class': 'check'})), what == 'check mode')

    def test_wall_time_as_people_read_it(self):
        for seconds, shown in ((0.25, '0.25 s'), (83.44, '83.4 s'), (119.96, '120.0 s'), (125.2, '2 min 05 s'),
                               (3599.7, '60 min 00 s')):
            r = report([updated('gxm1')])
            r['started'], r['ended'] = T0, T0 + seconds
            self.assertEqual(Tree(rr.render_html(r)).root.find(data_fact='wall-time')[0].all_text(), shown)

    def test_appliances_not_updated_come_first_failures_before_those_not_started(self):
        hosts = [updated('gxm1'), record('gxm2', result='not_started', state='not_started', start=None, end=None,
                                         batch=None, reason='not started: the rollout stopped before its batch'),
                 record('gxm3', result='failed', state='refused', rc=62, precheck_seconds=0.4,
                        reason='the precheck refuses the update (exit 62):\nline two'),
                 record('gxm4', result='unreachable', state='unreachable', reason='ssh: connect refused')]
        tree = Tree(rr.render_html(report(hosts)))
        section = tree.root.find('section', id='problems')[0]
        items = [e for e in section.walk() if e.tag == 'li']
        self.assertEqual([e.attrs['data-host'] for e in items], ['gxm3', 'gxm4', 'gxm2'])
        self.assertEqual(items[0].find('p')[0].all_text(), 'the precheck refuses the update (exit 62):\nline two')
        self.assertIn('(exit 62)', items[0].all_text())
        # The section comes before the timeline.
        sections = [e.attrs.get('id') for e in tree.root.find('section')]
        self.assertEqual(sections, ['problems', 'timeline', 'appliances'])
        # Never started: a group of its own, last, without bars.
        groups = [e for e in tree.root.find('tbody') if 'data-batch' in e.attrs]
        self.assertEqual([rows_of.attrs['data-host'] for rows_of in rows(tree)], ['gxm1', 'gxm3', 'gxm4', 'gxm2'])
        self.assertTrue(groups[-1].find('th')[0].all_text().startswith('Not started'), groups[-1].all_text())
        self.assertEqual(bars(rows(tree)[-1]), [])

    def test_rows_grouped_by_batch_with_their_steps_in_order_on_one_axis(self):
        hosts = [updated('gxm1', start=T0, batch=1), updated('gxm2', start=T0 + 13, batch=2),
                 record('gxm3', result='failed', state='refused', start=T0 + 13, end=T0 + 17, batch=2,
                        copy_seconds=2.0, copy_bytes=2790000, precheck_seconds=0.4)]
        tree = Tree(rr.render_html(report(hosts)))
        groups = [e for e in tree.root.find('tbody') if 'data-batch' in e.attrs]
        self.assertEqual([(g.attrs['data-batch'], [r.attrs['data-host'] for r in rows(g)]) for g in groups],
                         [('1', ['gxm1']), ('2', ['gxm2', 'gxm3'])])
        for row, host in zip(rows(tree), hosts):
            with self.subTest(host['host']):
                got = [(b.attrs['data-step'], float(b.attrs['data-start']), float(b.attrs['data-seconds']),
                        'data-failed' in b.attrs) for b in bars(row)]
                want = [(s['name'], round(s['start'] - T0, 3), s['seconds'], s['failed']) for s in host['steps']]
                self.assertEqual(len(got), len(want))
                for g, w in zip(got, want):
                    self.assertEqual((g[0], g[3]), (w[0], w[3]))
                    self.assertAlmostEqual(g[1], w[1], places=2)
                    self.assertAlmostEqual(g[2], w[2], places=2)
                    if 'bytes' in dict((s['name'], s) for s in host['steps'])[g[0]]:
                        bar = [b for b in bars(row) if b.attrs['data-step'] == g[0]][0]
                        self.assertEqual(bar.attrs['data-bytes'], '2790000')
                        self.assertIn('2\u202f790\u202f000 bytes', bar.attrs['title'])
        # The bars' positions on the shared axis follow their starts.
        lefts = [float(re.search(r'left: ([\d.]+)%', b.attrs['style']).group(1)) for b in bars(rows(tree)[1])]
        self.assertEqual(lefts, sorted(lefts))
        self.assertGreater(lefts[0], 30.0)  # gxm2 starts 13 s into a 29 s axis
        failed = [b for b in bars(rows(tree)[2]) if 'failed' in b.classes()]
        self.assertEqual([b.attrs['data-step'] for b in failed], ['precheck'])

    def test_a_merged_report_of_several_runs_renders_from_its_json_alone(self):
        first = [updated('gxm1', start=T0, batch=1), updated('gxm2', start=T0 + 13, batch=2)]
        second = [updated('gxm3', start=T0 + 600, batch=1), updated('gxm4', start=T0 + 600, batch=1)]
        for h in first:
            h['run'] = 1
        for h in second:
            h['run'] = 2
        merged = json.loads(json.dumps(report(second + first)))
        tree = Tree(rr.render_html(merged))
        groups = [e for e in tree.root.find('tbody') if 'data-batch' in e.attrs]
        self.assertEqual([(g.attrs['data-run'], g.attrs['data-batch'], g.find('th')[0].all_text()) for g in groups],
                         [('1', '1', 'Run 1 · Batch 1 · 1 appliance'), ('1', '2', 'Run 1 · Batch 2 · 1 appliance'),
                          ('2', '1', 'Run 2 · Batch 1 · 2 appliances')])
        starts = dict((r.attrs['data-host'], float(bars(r)[0].attrs['data-start'])) for r in rows(tree))
        self.assertEqual(starts, {'gxm1': 0.0, 'gxm2': 13.0, 'gxm3': 600.0, 'gxm4': 600.0})
        ticks = [t.all_text() for t in tree.root.find('span') if 'tick' in t.classes()]
        self.assertEqual(ticks[:3], ['0 s', '2:00', '4:00'])
        # The same report renders the same page every time.
        self.assertEqual(rr.render_html(merged), rr.render_html(json.loads(json.dumps(merged))))

    def test_steps_still_to_come_slot_in_with_colours_of_their_own(self):
        rec = updated('gxm1')
        end = rec['task_end']
        rec['steps'] = ([{'name': 'pre_hooks', 'start': T0 - 3, 'seconds': 3.0, 'failed': False}] + rec['steps'] +
                        [{'name': 'reboot', 'start': end, 'seconds': 40.0, 'failed': False},
                         {'name': 'post_hooks', 'start': end + 40, 'seconds': 2.0, 'failed': False},
                         {'name': 'smoke test', 'start': end + 42, 'seconds': 1.0, 'failed': True}])
        page = rr.render_html(report([rec]))
        tree = Tree(page)
        row = rows(tree)[0]
        names = [b.attrs['data-step'] for b in bars(row)]
        self.assertEqual(names, ['pre_hooks', 'look', 'copy', 'precheck', 'update', 'reboot', 'post_hooks',
                                 'smoke test'])
        colour_class = [[c for c in b.classes() if re.match(r's\d+$', c)][0] for b in bars(row)]
        self.assertEqual(len(set(colour_class)), len(names))
        for c in colour_class:
            self.assertRegex(page, r'\.%s \{ background-color: #[0-9a-f]{6}; \}' % c)
        legend = [e.attrs['data-step'] for e in tree.root.find('li') if 'data-step' in e.attrs]
        self.assertEqual(sorted(legend), sorted(names))
        self.assertEqual(float(bars(row)[0].attrs['data-start']), 0.0)

    def test_the_page_needs_nothing_from_elsewhere(self):
        page = rr.render_html(report([updated('gxm1')]))
        tree = Tree(page)
        for e in tree.root.walk():
            self.assertNotIn(e.tag, ('script', 'link', 'img', 'iframe', 'object'))
            for attribute in ('src', 'href', 'srcset'):
                self.assertNotIn(attribute, e.attrs, e.tag)
        self.assertNotIn('url(', page)
        self.assertNotIn('@import', page)
        self.assertIn("default-src 'none'", tree.root.find('meta', **{'http_equiv': 'Content-Security-Policy'})[0]
                      .attrs['content'])


class HostileTexts(unittest.TestCase):
    """Texts from appliances with markup: in Chromium's DOM they are text."""

    HOST = 'gxm<img src=x onerror="document.title=1">"\'&amp;'
    REASON = '</p></li></ol><script>document.title="owned"</script><b class="x">bold</b>\x1b[31m'
    VERSION = '7.2.1<i>-64571</i>'
    KEY = '"><svg onload=alert(1)>'
    STATE = 'refused<u>'

    def test_markup_in_reasons_host_names_and_versions_shows_as_text(self):
        hostile = record(self.HOST, result='failed', state=self.STATE, rc=62, precheck_seconds=0.4,
                         reason=self.REASON, version_before=self.VERSION, patch_version=self.VERSION,
                         signed_by=self.KEY)
        hostile['steps'][-1]['name'] = '<em>step</em>'
        plain = record('gxm2', state='already_installed')
        r = report([hostile, plain])
        chromium = Chromium(self)
        dom = Tree(chromium.dom(chromium.page(rr.render_html(r))))
        # Every element is one the page makes for itself.
        tags = set(e.tag for e in dom.root.walk())
        self.assertEqual(tags - {'#root', 'html', 'head', 'meta', 'title', 'style', 'body', 'header', 'h1', 'dl', 'div',
                                 'dt', 'dd', 'code', 'ul', 'li', 'b', 'section', 'h2', 'ol', 'span', 'p', 'table',
                                 'colgroup', 'col', 'thead', 'tbody', 'tr', 'th', 'td', 'footer'}, set())
        for e in dom.root.walk():
            self.assertFalse([a for a in e.attrs if a.startswith('on')], (e.tag, e.attrs))
            self.assertNotIn('x', e.classes())
        self.assertEqual([e.tag for e in dom.root.walk() if e.tag in ('script', 'img', 'svg', 'i', 'u', 'em')], [])
        self.assertIn('7.2.1<i>-64571</i>', dom.root.find('title')[0].all_text())
        # ... and read as the appliance sent them.
        row = [r for r in rows(dom) if r.attrs['data-host'] == self.HOST]
        self.assertEqual(len(row), 1)
        self.assertEqual(row[0].find('td')[0].all_text(), self.HOST)
        self.assertEqual(row[0].attrs['data-state'], self.STATE)
        self.assertEqual(bars(row[0])[-1].attrs['data-step'], '<em>step</em>')
        problem = dom.root.find('li', data_host=self.HOST)[0]
        self.assertEqual(problem.find('p')[0].all_text(), self.REASON.replace('\x1b', '\\x1b'))
        self.assertIn(self.VERSION, dom.root.find(data_fact='patch')[0].all_text())
        self.assertIn(self.KEY, dom.root.find(data_fact='patch')[0].all_text())
        self.assertEqual(len(rows(dom)), 2)


# A measure of the page's width taken by Chromium: only the test's copy of
# the page carries it (the page itself has no script and forbids them).
MEASURE = '''<script>
var root = document.documentElement, out = 0;
document.querySelectorAll('.track .bar').forEach(function (b) {
  var t = b.closest('td').getBoundingClientRect(), r = b.getBoundingClientRect();
  if (r.left < t.left - 0.5 || r.right > t.right + 0.5) out++;
});
document.body.setAttribute('data-scroll-width', root.scrollWidth);
document.body.setAttribute('data-client-width', root.clientWidth);
document.body.setAttribute('data-bars-outside', out);
document.body.setAttribute('data-bars', document.querySelectorAll('.track .bar').length);
</script>'''


def fleet_of(n, long_texts=False):
    hosts = []
    at = T0
    batches = [1, 10, n - 11]
    number = 0
    for batch, size in enumerate(batches, 1):
        for k in range(size):
            number += 1
            name = 'gxm%03d' % number
            if long_texts and number == 7:
                name = 'appliance-' + 'x' * 120
            if number % 17 == 0:
                hosts.append(record(name, result='failed', state='refused', start=at + k * 0.01, end=at + 4,
                                    batch=batch, copy_seconds=2.0, precheck_seconds=0.4,
                                    reason=('r' * 400 if long_texts else 'the precheck refuses the update')))
            else:
                hosts.append(updated(name, start=at + k * 0.01, batch=batch))
        at += 12.5
    return report(hosts)


class LargeFleet(unittest.TestCase):
    def test_200_appliances_fit_the_width_of_a_window(self):
        chromium = Chromium(self)
        page = rr.render_html(fleet_of(200, long_texts=True))
        measured = chromium.page(page.replace('<meta http-equiv="Content-Security-Policy"', '<meta name="x"')
                                 .replace('</body>', MEASURE + '</body>'))
        for width in (1280, 800):
            with self.subTest(width=width):
                dom = Tree(chromium.dom(measured, width=width))
                body = dom.root.find('body')[0]
                self.assertEqual(len(rows(dom)), 200)
                self.assertLessEqual(int(body.attrs['data-scroll-width']), int(body.attrs['data-client-width']))
                self.assertEqual(body.attrs['data-bars'], str(200 * 4 - 11 * 1))  # refused: look, copy, precheck
                self.assertEqual(body.attrs['data-bars-outside'], '0')

    def test_200_appliances_print_on_landscape_pages_without_losing_rows(self):
        chromium = Chromium(self)
        path = chromium.page(rr.render_html(fleet_of(200)))
        chromium.run(path, '--no-pdf-header-footer', '--print-to-pdf=' + os.path.join(chromium.dir, 'page.pdf'))
        with open(os.path.join(chromium.dir, 'page.pdf'), 'rb') as f:
            pdf = f.read()
        boxes = re.findall(rb'/MediaBox \[\s*0 0 ([\d.]+) ([\d.]+)\s*\]', pdf)
        pages = len(re.findall(rb'/Type\s*/Page\b', pdf))
        self.assertEqual(len(boxes), pages)
        # A4 landscape, 297 x 210 mm in points.
        self.assertTrue(all(abs(float(w) - 841.9) < 1 and abs(float(h) - 595.3) < 1 for w, h in boxes), boxes)
        # 200 timeline rows and 200 table rows flow over pages (a page that
        # clipped them to the window would be one or two).
        self.assertGreaterEqual(pages, 6)


if __name__ == '__main__':
    unittest.main()
