# -*- coding: utf-8 -*-
# GNU General Public License v3.0+ (see COPYING or https://www.gnu.org/licenses/gpl-3.0.txt)
# The controller side of gxm.appliance.update: reads the patch folder, copies
# it to the appliance, and drives the module's steps there (inspect, copy,
# verify, precheck, start, poll) while showing the progress.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

import os
import stat
import tarfile
import tempfile
import time
import uuid

from ansible import constants as C
from ansible.errors import AnsibleError
from ansible.module_utils.common.text.converters import to_text
from ansible.plugins.action import ActionBase
from ansible.utils.display import Display
from ansible_collections.gxm.appliance.plugins.module_utils.gxm_update import (
    BOOT_IMAGES, PATCH_DIR_NAME, PROGRESS_FILE, RUN_DIR, TEMP_PREFIX, ChecksumError, exit_meaning,
    parse_checksum_file, parse_key_values, parse_progress, progress_text, same_build, version_record,
    version_text)

display = Display()

# The appliance side, one step at a time.
MODULE = 'gxm.appliance.update_step'
# Files the updater needs in a patch folder, besides the boot images.
REQUIRED = ('VERSION', 'updater', 'checksum.orva')


class PatchError(Exception):
    pass


def read_patch(folder):
    """What the controller knows of a patch folder before anything is sent."""
    if not os.path.isdir(folder):
        raise PatchError('patch folder %s does not exist' % folder)
    for name in REQUIRED + BOOT_IMAGES:
        if not os.path.isfile(os.path.join(folder, name)):
            raise PatchError('patch folder %s has no %s: is it a folder made by mkpatch?' % (folder, name))
    with open(os.path.join(folder, 'VERSION'), 'rb') as f:
        version = version_record(parse_key_values(to_text(f.read(), errors='surrogate_or_strict')))
    if not version['unique'] or not version['buildnumber']:
        raise PatchError('%s/VERSION has no "unique" or no "buildnumber"' % folder)
    with open(os.path.join(folder, 'checksum.orva'), 'rb') as f:
        checksum = to_text(f.read(), errors='surrogate_or_strict')
    try:
        lines = parse_checksum_file(checksum)
    except ChecksumError as e:
        raise PatchError('%s/checksum.orva: %s' % (folder, e))
    files, dirs, modes = [], [], {}
    for root, subdirs, names in os.walk(folder):
        subdirs.sort()
        for d in subdirs:
            path = os.path.join(root, d)
            if os.path.islink(path):
                raise PatchError('patch folder holds a link: %s' % path)
            dirs.append(os.path.relpath(path, folder))
        for n in sorted(names):
            path = os.path.join(root, n)
            st = os.lstat(path)
            if not stat.S_ISREG(st.st_mode):
                raise PatchError('patch folder holds something that is not a file: %s' % path)
            rel = os.path.relpath(path, folder)
            files.append(rel)
            modes[rel] = '%04o' % stat.S_IMODE(st.st_mode)
    return {'folder': folder, 'version': version, 'checksum': checksum, 'lines': lines,
            'files': files, 'dirs': dirs, 'modes': modes}


class ActionModule(ActionBase):
    TRANSFERS_FILES = True
    _VALID_ARGS = frozenset(('patch', 'volume', 'language', 'poll_interval', 'stall_timeout', 'timeout'))

    def run(self, tmp=None, task_vars=None):
        super(ActionModule, self).run(tmp, task_vars)
        self._task_vars = task_vars or {}
        self._started = time.time()
        self._result = {'changed': False, 'copied': False, 'duration': 0.0, 'patch_version': ''}
        try:
            return self._run()
        except PatchError as e:
            return self._fail(to_text(e))
        finally:
            self._remove_tmp_path(self._connection._shell.tmpdir)

    # --- helpers ---------------------------------------------------------

    def _host(self):
        return self._task_vars.get('inventory_hostname', '?')

    def _step(self, step, **args):
        module_args = dict(volume=self._volume, language=self._language, step=step,
                           checksum=self._patch['checksum'],
                           patch_lines=self._patch['lines'])
        module_args.update(args)
        res = self._execute_module(module_name=MODULE, module_args=module_args, task_vars=self._task_vars)
        if res.get('unreachable'):
            raise _Unreachable(res)
        return res

    def _done(self, **kw):
        self._result.update(kw)
        self._result['elapsed'] = round(time.time() - self._started, 2)
        return self._result

    def _fail(self, msg, **kw):
        kw.setdefault('state', 'failed')
        self._result['failed'] = True
        self._result['msg'] = msg
        return self._done(**kw)

    def _say(self, text):
        display.display('%s: %s' % (self._host(), text))

    # --- the run ---------------------------------------------------------

    def _run(self):
        args = self._task.args
        for key in args:
            if key not in self._VALID_ARGS:
                raise PatchError('unknown option %s (known: %s)' % (key, ', '.join(sorted(self._VALID_ARGS))))
        if not args.get('patch'):
            raise PatchError('the option patch (the patch folder on the controller) is required')
        self._volume = (args.get('volume') or '/volume1').rstrip('/') or '/'
        self._language = args.get('language') or 'enu'
        poll = float(args.get('poll_interval', 2))
        stall = int(args.get('stall_timeout', 900))
        timeout = int(args.get('timeout', 7200))
        folder = os.path.abspath(os.path.expanduser(to_text(args['patch'])))
        self._patch = read_patch(folder)
        version = self._patch['version']
        self._result['patch_version'] = version_text(version)
        check = bool(self._play_context.check_mode)

        try:
            return self._update(check, poll, stall, timeout)
        except _Unreachable as u:
            u.result.update({k: v for k, v in self._result.items() if k not in u.result})
            return u.result

    def _update(self, check, poll, stall, timeout):
        patch = self._patch['version']
        info = self._step('inspect')
        if info.get('failed'):
            return self._fail('cannot inspect the appliance: %s' % info.get('msg'))
        installed = info.get('installed')
        if not installed:
            return self._fail('cannot read the installed version (/etc.defaults/VERSION)')
        self._result['version_before'] = version_text(installed)
        self._result['version_after'] = version_text(installed)
        if info.get('record'):
            self._result['record'] = _record(info['record'])

        if installed.get('unique') != patch['unique']:
            return self._fail('the patch is for the model "%s", this appliance is "%s": nothing was copied'
                              % (patch['unique'], installed.get('unique')), state='wrong_model')
        if same_build(installed, patch):
            return self._done(state='already_installed', msg='the appliance runs %s already'
                              % version_text(installed), version_after=version_text(installed))
        if not info.get('volume_mounted'):
            return self._fail('no data volume is mounted at %s: nothing was copied' % self._volume,
                              state='no_volume')
        if info.get('running'):
            if check:
                return self._done(changed=True, state='would_update',
                                  msg='an update runs (pid %s); it would be waited for' % info.get('update_pid'))
            self._say('an update runs already (pid %s): following it' % info.get('update_pid'))
            return self._follow(poll, stall, timeout)
        if info.get('pending_reboot'):
            return self._done(state='pending_reboot', version_after=version_text(patch),
                              msg='the update to %s is waiting for the reboot' % version_text(patch))

        if check:
            res = {'changed': True, 'state': 'would_update', 'version_after': version_text(patch)}
            what = 'would update %s to %s' % (version_text(installed), version_text(patch))
            if info.get('patch_in_place'):
                pre = self._step('precheck')
                res['precheck'] = _precheck(pre)
                what += '; the precheck answers: %s' % _precheck_text(pre)
            else:
                what += ' (the patch would be copied first; the precheck runs after that)'
            return self._done(msg=what, **res)

        # The patch folder on the appliance: copied whole, or the same one
        # found in place, and in both cases checked file by file.
        if info.get('patch_in_place'):
            v = self._step('verify')
            if v.get('failed') or v.get('problems'):
                self._say('the patch folder in place fails its checksum: copying it again')
                self._copy()
            else:
                self._say('the patch folder is in place and verified')
        else:
            self._copy()

        # The precheck, and the update at once when the precheck lets it go on.
        pre = self._step('precheck', start=True)
        if pre.get('failed'):
            return self._fail('the precheck could not run: %s' % pre.get('msg'))
        self._result['precheck'] = _precheck(pre)
        if pre.get('rc') != 0 and (pre.get('can_continue') != 'yes'):
            self._step('discard', path=self._volume + '/' + PATCH_DIR_NAME)
            if not pre.get('answered'):
                return self._fail('the precheck ended with %s and gave no answer in /tmp/customized_reason '
                                  '(does the patch carry texts/%s/strings?); the patch folder was removed'
                                  % (pre.get('rc'), self._language), state='refused', rc=pre.get('rc'),
                                  rc_meaning='precheck failed')
            return self._fail('the precheck refuses the update (exit %s): %s; the patch folder was removed'
                              % (pre.get('rc'), pre.get('reason') or '(no reason given)'),
                              state='refused', rc=pre.get('rc'), rc_meaning=pre.get('reason', ''))
        if pre.get('rc') != 0:
            self._say('the precheck informs: %s' % (pre.get('reason') or '(no text)'))

        start = pre.get('update') or self._step('start')
        if start.get('failed'):
            return self._fail('cannot start the updater: %s' % start.get('msg'))
        self._result['changed'] = True
        self._say('updater started (pid %s)' % start.get('pid'))
        return self._follow(poll, stall, timeout)

    def _copy(self):
        # One transfer: the folder as an uncompressed tar under a temporary
        # name on the volume, unpacked there into a temporary folder.
        remote = '%s/%s%s.tar' % (self._volume, TEMP_PREFIX, uuid.uuid4().hex)
        self._result['changed'] = True
        t0 = time.time()
        fd, archive = tempfile.mkstemp(prefix='gxm-patch.', suffix='.tar', dir=C.DEFAULT_LOCAL_TMP)
        os.close(fd)
        try:
            with tarfile.open(archive, 'w', format=tarfile.PAX_FORMAT) as tar:
                for rel in self._patch['dirs'] + self._patch['files']:
                    tar.add(os.path.join(self._patch['folder'], rel), arcname=rel, recursive=False)
            self._connection.put_file(archive, remote)
        except Exception as e:
            self._step('discard', path=remote)
            raise PatchError('copying the patch folder failed, the copy was removed: %s' % to_text(e))
        finally:
            os.unlink(archive)
        inst = self._step('install', path=remote, modes=self._patch['modes'])
        if inst.get('failed'):
            raise PatchError(inst.get('msg'))
        self._result['copied'] = True
        self._result['copy_seconds'] = round(time.time() - t0, 2)
        self._say('patch folder copied to %s/%s and verified (%.1f s)'
                  % (self._volume, PATCH_DIR_NAME, time.time() - t0))

    def _follow(self, poll, stall, timeout):
        """Polls the running update until it ends, dies or stalls."""
        patch = self._patch['version']
        started = time.time()
        last_change = started
        seen = None
        polls = 0
        while True:
            st = self._peek()
            polls += 1
            record = st.get('record')
            if record and tuple(record) != seen:
                seen = tuple(record)
                last_change = time.time()
                self._say(progress_text(record))
            self._result['record'] = _record(record)
            self._result['duration'] = round(time.time() - started, 2)
            self._result['polls'] = polls
            if not st.get('running'):
                # The end: its details from the module.
                st = self._step('status')
                if st.get('failed'):
                    return self._fail('cannot read the update status: %s' % st.get('msg'))
                record = st.get('record')
                self._result['record'] = _record(record)
                rc = st.get('rc')
                if st.get('ran_seconds') is not None:
                    self._result['updater_seconds'] = st['ran_seconds']
                stage = record[0] if record else None
                self._result['rc'] = rc
                self._result['rc_meaning'] = exit_meaning(rc, stage)
                if rc == 0:
                    return self._done(state='updated', version_after=version_text(patch),
                                      msg='updated to %s; it runs after the reboot' % version_text(patch))
                if rc is None:
                    return self._fail('the updater is gone without an exit code at %s; run again to '
                                      'complete the update' % progress_text(record), output=st.get('output'))
                return self._fail('the update failed with %d (%s) at %s' % (rc, exit_meaning(rc, stage),
                                                                            progress_text(record)),
                                  output=st.get('output'))
            now = time.time()
            if now - last_change > stall:
                return self._fail('no progress for %d s at %s; the updater (pid %s) still runs'
                                  % (stall, progress_text(record), st.get('pid')), state='stalled')
            if now - started > timeout:
                return self._fail('the update did not end within %d s (at %s); the updater (pid %s) '
                                  'still runs' % (timeout, progress_text(record), st.get('pid')),
                                  state='timed_out')
            time.sleep(poll)

    def _peek(self):
        """The progress record and whether the update still runs, read with a
        plain shell command (no module run) while polling."""
        cmd = ('cat %(progress)s 2>/dev/null; echo; echo @@; cat %(run)s/rc 2>/dev/null; echo @@; '
               'p=$(cat %(run)s/pid 2>/dev/null) && grep -qa gxm-update /proc/"$p"/cmdline 2>/dev/null '
               '&& echo running; echo @@; cat %(run)s/pid 2>/dev/null') % {'progress': PROGRESS_FILE,
                                                                           'run': RUN_DIR}
        res = self._low_level_execute_command(cmd)
        parts = (to_text(res.get('stdout', ''), errors='surrogate_or_replace').split('@@') + ['', '', '', ''])[:4]
        rc_text = parts[1].strip()
        return {'record': parse_progress(parts[0].strip()),
                'running': parts[2].strip() == 'running' and not rc_text,
                'pid': parts[3].strip() or None}


class _Unreachable(AnsibleError):
    def __init__(self, result):
        super(_Unreachable, self).__init__(result.get('msg', 'unreachable'))
        self.result = result


def _record(record):
    if not record:
        return None
    return {'stage': record[0], 'value': record[1], 'text': progress_text(record)}


def _precheck(pre):
    return {'rc': pre.get('rc'), 'can_continue': pre.get('can_continue'), 'reason': pre.get('reason', '')}


def _precheck_text(pre):
    if pre.get('rc') == 0:
        return 'no objection'
    if not pre.get('answered'):
        return 'exit %s without an answer' % pre.get('rc')
    return 'exit %s, can_continue=%s, reason: %s' % (
        pre.get('rc'), pre.get('can_continue'), pre.get('reason') or '(none)')
