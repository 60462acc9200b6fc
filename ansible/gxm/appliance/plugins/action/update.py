# -*- coding: utf-8 -*-
# GNU General Public License v3.0+ (see COPYING or https://www.gnu.org/licenses/gpl-3.0.txt)
# The controller side of gxm.appliance.update: reads and checks the patch
# folder (its signature, every file's SHA-256), looks at the appliance and
# starts the update there with one module run, copies the patch folder (one
# tar stream, or rsync) in between when the appliance needs it, and follows
# the update with plain commands over ssh while showing the progress.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

import fcntl
import hashlib
import json
import os
import re
import shlex
import stat
import subprocess
import tempfile
import threading
import time

from ansible import constants as C
from ansible.errors import AnsibleConnectionFailure, AnsibleError
from ansible.module_utils.common.text.converters import to_bytes, to_text
from ansible.module_utils.parsing.convert_bool import boolean
from ansible.plugins.action import ActionBase
from ansible.utils.display import Display
from ansible_collections.gxm.appliance.plugins.module_utils.gxm_update import (
    BOOT_IMAGES, COPY_READY, PATCH_DIR_NAME, PRECHECK_DIR, PROGRESS_FILE, RUN_DIR, STAGING_NAME, STATE_DIR_NAME,
    SYSTEM_VERSION_FILES,
    ChecksumError, exit_meaning, folders_of, installed_record, parse_bandwidth, parse_checksum_file, parse_key_values,
    parse_progress, precheck_names, printable, progress_text, copy_server_command, same_build, sha256_of,
    version_gate, version_record, version_text)
from ansible_collections.gxm.appliance.plugins.module_utils import gxm_sign

display = Display()

# The appliance side.
MODULE = 'gxm.appliance.update_step'
# Files the updater needs in a patch folder, besides the boot images.
REQUIRED = ('VERSION', 'updater', 'checksum.orva')
# A volume's mount point as the copy and the commands take it.
VOLUME_PATH = re.compile(r'^/[A-Za-z0-9._@/-]*$')
# A copy that moves no data for this long is given up (on the appliance too,
# whose side then lets go of the appliance's lock).
COPY_IO_TIMEOUT = 30
# How long the appliance's side of a copy waits for the appliance's lock.
LOCK_WAIT = 90
# ssh's keep-alives: a link dead for 15 s ends the connection.
KEEPALIVE = ['-o', 'ServerAliveInterval=5', '-o', 'ServerAliveCountMax=3']


# What the module may answer.
OUTCOMES = frozenset(('wrong_model', 'installed', 'no_volume', 'pending_reboot', 'busy', 'running',
                      'need_precheck_copy', 'would_update', 'would_refuse', 'need_copy', 'refused', 'started',
                      'version_refused', 'staged_newer', 'pre_hook_refused', 'post_done', 'old_system'))
# The longest text of an answer that is kept (a precheck's reason, an
# update's output); the rest is cut.
TEXT_MAX = 16000
# The most bytes a copy cut off may have left (a petabyte).
BYTES_MAX = 1 << 50


class AnswerError(ValueError):
    """An appliance's answer that does not have the shape it must have."""


def _bool(value):
    return boolean(value, strict=False) if value is not None else False


def _answer_int(value, low, high, what):
    if isinstance(value, bool) or not isinstance(value, int) or not low <= value <= high:
        raise AnswerError('%s is %s, not a whole number from %d to %d' % (what, printable(repr(value), 60), low, high))
    return value


def _answer_number(value, what):
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not 0 <= value < 1e10:
        raise AnswerError('%s is %s, not a number of seconds' % (what, printable(repr(value), 60)))
    return value


def _answer_text(value, what, limit=TEXT_MAX, none=False):
    if value is None and none:
        return None
    if not isinstance(value, str):
        raise AnswerError('%s is %s, not a text' % (what, printable(repr(value), 60)))
    return printable(value, limit)


# What the module answers only in check mode, and only in a run.
CHECK_ONLY = frozenset(('would_update', 'would_refuse'))
RUN_ONLY = frozenset(('need_copy', 'refused', 'started', 'pre_hook_refused'))


def checked_answer(res, staging, precheck_files, check=False):
    """An answer of the appliance's module, checked for its shape and with
    its texts made printable (no control characters, a bounded length).
    The controller acts on nothing else of it: the paths it copies to and
    the files it copies are its own (staging and precheck_files are what it
    expects to be asked for). Raises AnswerError."""
    if not isinstance(res, dict):
        raise AnswerError('not a dictionary')
    out = dict(res)
    for key in ('msg', 'why', 'pending_reason', 'staged_version'):
        if key in res:
            out[key] = _answer_text(res[key], key, none=True)
    for key in ('changed', 'copied', 'failed', 'volume_mounted', 'prechecked', 'patch_removed', 'post_pending',
                'precheck_kept'):
        if key in res and not isinstance(res[key], bool):
            raise AnswerError('%s is not true or false' % key)
    if res.get('problems') is not None:
        if not isinstance(res['problems'], list) or len(res['problems']) > 10000:
            raise AnswerError('problems is not a list of texts')
        out['problems'] = [_answer_text(x, 'a problem', 1000) for x in res['problems']]
    installed = res.get('installed')
    if installed is not None:
        if not isinstance(installed, dict):
            raise AnswerError('installed is not a version record')
        out['installed'] = dict(installed)
        for key in ('unique', 'productversion', 'buildphase'):
            out['installed'][key] = _answer_text(installed.get(key, ''), 'installed.' + key, 200)
        for key in ('major', 'minor', 'buildnumber'):
            out['installed'][key] = _answer_int(installed.get(key, 0), -(1 << 31), (1 << 31) - 1, 'installed.' + key)
    record = res.get('record')
    if record is not None:
        if (not isinstance(record, (list, tuple)) or len(record) != 2 or not isinstance(record[0], str) or
                not re.match(r'^[A-Z]$', record[0])):
            raise AnswerError('record is not a progress record')
        _answer_int(record[1], -100000, 100000, 'the progress value')
    if res.get('failed'):
        return out
    outcome = res.get('outcome')
    if outcome not in OUTCOMES:
        raise AnswerError('the outcome %s is none the controller knows' % printable(repr(outcome), 80))
    if outcome in (RUN_ONLY if check else CHECK_ONLY):
        raise AnswerError('the outcome %s does not come %s' % (outcome, 'in check mode' if check else 'in a run'))
    if outcome in ('need_copy', 'need_precheck_copy'):
        if res.get('staging') != staging:
            raise AnswerError('it names %s as the folder to copy to, not %s' % (
                printable(repr(res.get('staging')), 200), staging))
        _answer_int(res.get('staging_bytes', 0), 0, BYTES_MAX, 'staging_bytes')
    if outcome == 'need_precheck_copy' and res.get('precheck_files') != precheck_files:
        raise AnswerError('it asks for %s, not the files the precheck needs (%s)' % (
            printable(repr(res.get('precheck_files')), 300), ', '.join(precheck_files)))
    update = res.get('update')
    if outcome in ('running', 'started') or update is not None:
        if not isinstance(update, dict):
            raise AnswerError('update is not the record of an update')
        _answer_int(update.get('pid'), 2, 1 << 22, 'update.pid')
        start = update.get('starttime')
        if start is not None and not (isinstance(start, str) and re.match(r'^[0-9]{1,20}$', start)):
            raise AnswerError('update.starttime is not a number of clock ticks')
        if update.get('started') is not None:
            _answer_number(update['started'], 'update.started')
    pre = res.get('precheck')
    if pre is not None:
        if not isinstance(pre, dict):
            raise AnswerError('precheck is not a precheck answer')
        out['precheck'] = dict(pre)
        _answer_int(pre.get('rc'), -255, 255, 'precheck.rc')
        for key in ('reason', 'reason_html', 'stderr'):
            out['precheck'][key] = _answer_text(pre.get(key, ''), 'precheck.' + key)
        out['precheck']['can_continue'] = _answer_text(pre.get('can_continue'), 'precheck.can_continue', 20, True)
        if not isinstance(pre.get('answered', False), bool):
            raise AnswerError('precheck.answered is not true or false')
        if pre.get('seconds') is not None:
            _answer_number(pre['seconds'], 'precheck.seconds')
    pre_hooks = res.get('pre_hooks')
    if pre_hooks is not None:
        if not isinstance(pre_hooks, dict):
            raise AnswerError('pre_hooks is not the pre-update hooks\' answer')
        out['pre_hooks'] = dict(rc=_answer_int(pre_hooks.get('rc'), -255, 255, 'pre_hooks.rc'),
                                seconds=_answer_number(pre_hooks.get('seconds') or 0, 'pre_hooks.seconds'))
    if outcome == 'pre_hook_refused':
        hook = res.get('hook')
        if not isinstance(hook, dict):
            raise AnswerError('hook is not the pre-update hooks\' answer')
        out['hook'] = dict(rc=_answer_int(hook.get('rc'), -255, 255, 'hook.rc'),
                           meaning=_answer_text(hook.get('meaning', ''), 'hook.meaning', 1000),
                           output=_answer_text(hook.get('output', ''), 'hook.output', 4000))
    if outcome == 'post_done':
        post = res.get('post')
        if not isinstance(post, dict):
            raise AnswerError('post is not the post-update hooks\' answer')
        out['post'] = dict(rc=None if post.get('rc') is None else _answer_int(post.get('rc'), -255, 255, 'post.rc'),
                           output=_answer_text(post.get('output', ''), 'post.output', 4000),
                           seconds=_answer_number(post.get('seconds') or 0, 'post.seconds'))
    if outcome == 'old_system':
        log = res.get('boot_log') or []
        if not isinstance(log, list):
            raise AnswerError('boot_log is not a list of texts')
        out['boot_log'] = [_answer_text(x, 'a line of the boot log', 1000) for x in log[-5:]]
    if outcome == 'version_refused':
        gate = res.get('gate')
        if not isinstance(gate, dict):
            raise AnswerError('gate is not the version gate\'s answer')
        out['gate'] = dict(rc=_answer_int(gate.get('rc'), 1, 255, 'gate.rc'),
                           reason=_answer_text(gate.get('reason', ''), 'gate.reason', 1000))
    return out


class PatchError(Exception):
    def __init__(self, msg, state='failed'):
        super(PatchError, self).__init__(msg)
        self.state = state


def read_patch(folder):
    """What the controller knows of a patch folder before anything is sent."""
    if not os.path.isdir(folder):
        raise PatchError('patch folder %s does not exist' % folder)
    for name in REQUIRED + BOOT_IMAGES:
        if not os.path.isfile(os.path.join(folder, name)):
            raise PatchError('patch folder %s has no %s: is it a folder made by mkpatch?' % (folder, name))
    with open(os.path.join(folder, 'VERSION'), 'rb') as f:
        version_values = parse_key_values(to_text(f.read(), errors='surrogate_or_strict'))
    version = version_record(version_values)
    if not version['unique'] or not version['buildnumber']:
        raise PatchError('%s/VERSION has no "unique" or no "buildnumber"' % folder)
    with open(os.path.join(folder, 'checksum.orva'), 'rb') as f:
        checksum = to_text(f.read(), errors='surrogate_or_strict')
    try:
        lines = parse_checksum_file(checksum)
    except ChecksumError as e:
        raise PatchError('%s/checksum.orva: %s' % (folder, e))
    files, folders = [], []
    for root, subdirs, names in os.walk(folder):
        subdirs.sort()
        for d in subdirs:
            path = os.path.join(root, d)
            if os.path.islink(path):
                raise PatchError('patch folder holds a link: %s' % printable(path))
            folders.append(os.path.relpath(path, folder))
        for n in sorted(names):
            path = os.path.join(root, n)
            st = os.lstat(path)
            if not stat.S_ISREG(st.st_mode):
                raise PatchError('patch folder holds something that is not a file: %s' % printable(path))
            rel = os.path.relpath(path, folder)
            if not gxm_sign.safe_name(rel):
                raise PatchError('patch folder holds a file whose name a patch cannot hold (not UTF-8, or with a '
                                 'control character or backslash): %s' % printable(ascii(rel)))
            files.append({'name': rel, 'size': st.st_size, 'mode': '%04o' % stat.S_IMODE(st.st_mode),
                          'key': [st.st_size, st.st_mtime_ns, st.st_ino, st.st_ctime_ns]})
    return {'folder': folder, 'version': version, 'version_values': version_values, 'checksum': checksum,
            'lines': lines, 'files': files, 'folders': folders}


def hash_files(patch):
    """The SHA-256 of every file of the patch folder. The tasks of one
    playbook run share the work: the first hashes, the others wait for it
    and read its result, as long as no file changed since."""
    key = hashlib.sha256(to_bytes(json.dumps([os.path.realpath(patch['folder'])] +
                                             [[f['name']] + f['key'] for f in patch['files']]))).hexdigest()
    cache = os.path.join(C.DEFAULT_LOCAL_TMP, 'gxm-sha256-%s.json' % key[:32])
    fd = os.open(cache + '.lock', os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        try:
            with open(cache) as f:
                sums = json.load(f)
        except (IOError, OSError, ValueError):
            sums = {}
            for f in patch['files']:
                data = os.open(os.path.join(patch['folder'], f['name']), os.O_RDONLY)
                try:
                    sums[f['name']] = sha256_of(data)
                finally:
                    os.close(data)
            tmp = cache + '.part'
            with open(tmp, 'w') as out:
                json.dump(sums, out)
            os.rename(tmp, cache)
    finally:
        os.close(fd)
    for f in patch['files']:
        f['sha256'] = sums[f['name']]


def check_signature(patch, keys):
    """Checks the patch against the trusted keys: a good signature of its
    manifest by one of them, its trusted comment naming this patch, and
    every file of the folder listed in the manifest with its SHA-256.
    Returns the signer's key id; raises PatchError (state bad_signature)."""
    folder = patch['folder']
    manifest_path = os.path.join(folder, gxm_sign.MANIFEST)
    signature_path = os.path.join(folder, gxm_sign.SIGNATURE)
    if not os.path.isfile(signature_path) or not os.path.isfile(manifest_path):
        raise PatchError('the patch %s is not signed (no %s), and public_keys asks for a signed patch: '
                         'nothing was copied' % (folder, gxm_sign.SIGNATURE), 'bad_signature')
    with open(manifest_path, 'rb') as f:
        manifest = f.read()
    with open(signature_path, 'rb') as f:
        signature = to_text(f.read(), errors='surrogate_or_strict')
    try:
        good = gxm_sign.verify(manifest, signature, keys)
        gxm_sign.check_identity(good['trusted_comment'], patch['version_values'])
        listed = dict((name, digest) for digest, name in gxm_sign.parse_manifest(manifest))
    except gxm_sign.SignError as e:
        raise PatchError('the patch %s fails its signature check: %s; nothing was copied' % (folder, e),
                         'bad_signature')
    present = dict((f['name'], f) for f in patch['files'])
    for name in (gxm_sign.MANIFEST, gxm_sign.SIGNATURE):
        present.pop(name, None)
    for name in sorted(set(present) - set(listed)):
        raise PatchError('the patch %s fails its signature check: %s is not in %s; nothing was copied'
                         % (folder, name, gxm_sign.MANIFEST), 'bad_signature')
    for name in sorted(set(listed) - set(present)):
        raise PatchError('the patch %s fails its signature check: %s is in %s but missing; nothing was copied'
                         % (folder, name, gxm_sign.MANIFEST), 'bad_signature')
    for name in sorted(set(patch['folders']) - folders_of(listed)):
        raise PatchError('the patch %s fails its signature check: it holds the folder %s, which holds no file of %s; '
                         'nothing was copied' % (folder, name, gxm_sign.MANIFEST), 'bad_signature')
    for name, f in sorted(present.items()):
        if f['sha256'] != listed[name]:
            raise PatchError('the patch %s fails its signature check: %s changed, its SHA-256 differs from %s; '
                             'nothing was copied' % (folder, name, gxm_sign.MANIFEST), 'bad_signature')
    return good['key_id']


# A minisign public key's line: the base64 of 42 bytes.
_KEY_LINE = re.compile(r'[A-Za-z0-9+/]{56}')


def key_texts(keys):
    """Public keys as texts: a key file's path (read here) or the key itself
    (minisign's base64 line, or its file's two lines)."""
    texts = []
    for key in keys:
        key = to_text(key).strip()
        path = os.path.expanduser(key)
        if '\n' not in key and os.path.isfile(path):
            with open(path, 'rb') as f:
                texts.append(to_text(f.read(), errors='surrogate_or_strict'))
        elif '\n' not in key and not _KEY_LINE.fullmatch(key) and ('/' in key or key.endswith('.pub')):
            raise PatchError('the public key file %s (public_keys, in the rollout gxm_public_keys) does not exist: '
                             'give the path of a key file that minisign -G made, or the key itself; nothing was '
                             'copied' % key)
        else:
            texts.append(key)
    return texts


class ActionModule(ActionBase):
    # The copy goes over ssh by itself: no remote temporary folder of
    # Ansible's is needed.
    TRANSFERS_FILES = False
    _VALID_ARGS = frozenset(('patch', 'volume', 'language', 'poll_interval', 'stall_timeout', 'timeout',
                             'public_keys', 'bandwidth', 'allow_downgrade', 'allow_unsigned', 'reboot',
                             'reboot_timeout', 'pair_partner'))

    def run(self, tmp=None, task_vars=None):
        super(ActionModule, self).run(tmp, task_vars)
        self._task_vars = task_vars or {}
        self._started = time.time()
        self._result = {'changed': False, 'copied': False, 'duration': 0.0, 'patch_version': '',
                        'signed': False}
        self._wrapper = None
        self._ssh_argv = None
        self._shared_argv = None
        self._shared_ok = False
        self._ssh_up = False
        try:
            return self._run()
        except PatchError as e:
            return self._fail(to_text(e), state=e.state)
        finally:
            if self._wrapper:
                os.unlink(self._wrapper)
            try:
                self._remove_tmp_path(self._connection._shell.tmpdir)
            except AnsibleConnectionFailure:
                pass  # the link is down: the result says what happened

    # --- helpers ---------------------------------------------------------

    def _host(self):
        return self._task_vars.get('inventory_hostname', '?')

    def _step(self, step, **args):
        module_args = dict(volume=self._volume, language=self._language, step=step, patch=self._patch_arg,
                           allow_downgrade=self._allow_downgrade)
        module_args.update(args)
        try:
            res = self._execute_module(module_name=MODULE, module_args=module_args, task_vars=self._task_vars)
        except AnsibleConnectionFailure as e:
            # Reported as unreachable, with what this task did before.
            res = {'unreachable': True, 'msg': to_text(e)}
        if res.get('unreachable'):
            res['msg'] = self._unreachable_text(res.get('msg'))
            raise _Unreachable(res)
        return self._checked(res)

    def _done(self, **kw):
        if self._result.get('replaces_staged') and kw.get('msg') and not self._result.get('failed'):
            kw['msg'] += '; it replaces the staged update to %s' % self._result['replaces_staged']
        self._result.update(kw)
        self._result['elapsed'] = round(time.time() - self._started, 2)
        return self._result

    def _fail(self, msg, **kw):
        kw.setdefault('state', 'failed')
        self._result['failed'] = True
        self._result['msg'] = printable(msg)
        return self._done(**kw)

    def _say(self, text):
        display.display(printable('%s: %s' % (self._host(), text)))

    def _unreachable_text(self, text):
        """What an unreachable appliance's result says: which one, that its
        link or sshd does not answer, and ssh's own words."""
        return printable('%s does not answer over ssh: its link or its sshd is down (ssh: %s); the next run goes on '
                         'where this one stopped' % (self._host(), ' '.join(to_text(text or 'no message').split())),
                         2000)

    def _check_copied(self):
        """What check mode copied: the precheck's files only (or nothing)."""
        sent = self._result.get('precheck_copy_bytes')
        if sent is None:
            return 'nothing was copied'
        return ('nothing was copied but the precheck\'s files (%d bytes, into a private folder in /run, removed '
                'again)' % sent)

    def _checked(self, res):
        """A module answer from the appliance, after its shape is checked:
        raises PatchError (state bad_answer) for one that does not fit."""
        try:
            return checked_answer(res, self._expected_staging(res.get('outcome')),
                                  precheck_names([f['name'] for f in self._patch['files']]),
                                  bool(self._play_context.check_mode))
        except AnswerError as e:
            raise PatchError("the appliance's answer does not fit (%s): it was not acted on; an appliance that "
                             "answers so may be taken over" % e, 'bad_answer')

    def _expected_staging(self, outcome):
        if outcome == 'need_precheck_copy' and self._play_context.check_mode:
            return PRECHECK_DIR
        return os.path.join(self._volume, STAGING_NAME)

    # --- the run ---------------------------------------------------------

    def _run(self):
        args = self._task.args
        for key in args:
            if key not in self._VALID_ARGS:
                raise PatchError('unknown option %s (known: %s)' % (key, ', '.join(sorted(self._VALID_ARGS))))
        if not args.get('patch'):
            raise PatchError('the option patch (the patch folder on the controller, as mkpatch builds it; the '
                             'rollout playbook takes it from gxm_patch) is required')
        self._volume = (args.get('volume') or '/volume1').rstrip('/') or '/'
        if not VOLUME_PATH.match(self._volume):
            raise PatchError('volume %r: a mount point of letters, digits and . _ @ / - only' % self._volume)
        self._language = args.get('language') or 'enu'
        self._allow_downgrade = _bool(args.get('allow_downgrade'))
        self._prechecked = False
        self._reboot = _bool(args.get('reboot'))
        self._reboot_timeout = int(args.get('reboot_timeout') or 900)
        self._post_pending = False
        allow_unsigned = _bool(args.get('allow_unsigned'))
        poll = float(args.get('poll_interval', 2))
        stall = int(args.get('stall_timeout', 900))
        timeout = int(args.get('timeout', 7200))
        try:
            self._bandwidth = parse_bandwidth(args.get('bandwidth'))
        except ValueError as e:
            raise PatchError(to_text(e))
        keys = args.get('public_keys') or []
        if isinstance(keys, str):
            keys = [keys]
        folder = os.path.abspath(os.path.expanduser(to_text(args['patch'])))
        patch = read_patch(folder)
        self._patch = patch
        self._result['patch_version'] = version_text(patch['version'])
        if not keys and not allow_unsigned:
            raise PatchError('the patch %s would go out unsigned: no public_keys (in the rollout gxm_public_keys) are '
                             'given to check it against; sign it with mkpatch --sign and give the public key, or '
                             'let unsigned patches go with allow_unsigned (gxm_allow_unsigned: true); nothing was '
                             'copied' % folder, 'unsigned_refused')
        hash_files(patch)
        if keys:
            self._result['signed_by'] = check_signature(patch, key_texts(keys))
            self._result['signed'] = True
        files = [{'name': f['name'], 'sha256': f['sha256'], 'size': f['size'], 'mode': f['mode']}
                 for f in patch['files']]
        digest = hashlib.sha256(to_bytes(''.join('%s  %s\n' % (f['sha256'], f['name']) for f in files))).hexdigest()
        self._patch_arg = {'version': patch['version'], 'digest': digest, 'signed': bool(keys),
                           'checksum': patch['checksum'], 'lines': patch['lines'], 'files': files}
        check = bool(self._play_context.check_mode)
        pair = None
        try:
            if args.get('pair_partner') and not check:
                pair = self._pair_lock(to_text(args['pair_partner']))
            return self._update(check, poll, stall, timeout)
        except _Unreachable as u:
            u.result.update({k: v for k, v in self._result.items() if k not in u.result})
            return u.result
        finally:
            if pair is not None:
                os.close(pair)

    def _pair_lock(self, partner):
        """Held while this appliance goes through its update and reboot: the
        two nodes of a failover pair are never down at the same time (the
        hosts of one playbook run share the controller's temporary folder)."""
        names = sorted([self._host(), partner])
        path = os.path.join(C.DEFAULT_LOCAL_TMP, 'gxm-pair-%s.lock' % hashlib.sha256(
            to_bytes('\n'.join(names))).hexdigest()[:32])
        fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            self._say('waits for its failover partner %s to be back' % partner)
            fcntl.flock(fd, fcntl.LOCK_EX)
        return fd

    def _look(self):
        """A first look at the appliance with one plain command over
        Ansible's connection, no Python: which system it runs, whether the
        volume is mounted, and whether anything of an update is there (a
        patch folder, a copy on its way, the record of an update started
        before). The answer as a step's result when it settles the run or
        the copy can go first (outcome need_copy); None when the module must
        look (it looks again under the appliance's lock in any case)."""
        files = ' '.join(shlex.quote(f) for f in SYSTEM_VERSION_FILES)
        script = r'''
V=%(volume)s
for f in %(files)s; do echo "@@ $f"; if [ -f "$f" ]; then cat "$f"; echo; fi; done
echo @@@
while read -r dev mp rest; do [ "$mp" = "$V" ] && echo mounted && break; done < /proc/self/mounts
for p in "$V"/%(folder)s "$V"/%(staging)s %(run)s; do if [ -e "$p" ] || [ -h "$p" ]; then echo there; fi; done
if [ -e "$V"/%(state)s ] || [ -h "$V"/%(state)s ]; then echo state; fi
exit 0
''' % {'volume': shlex.quote(self._volume), 'files': files, 'folder': shlex.quote(PATCH_DIR_NAME),
            'staging': shlex.quote(STAGING_NAME), 'run': shlex.quote(RUN_DIR + '/run.json'),
            'state': shlex.quote(STATE_DIR_NAME + '/state.json')}
        try:
            raw = self._low_level_execute_command('sh -c %s' % shlex.quote(script))
        except AnsibleConnectionFailure as e:
            raise _Unreachable({'unreachable': True, 'msg': self._unreachable_text(to_text(e))})
        # Over a terminal (Ansible's ssh connection asks for one) lines end in CR LF.
        out = to_text(raw.get('stdout', ''), errors='surrogate_or_replace').replace('\r\n', '\n')
        if raw.get('rc') != 0 or '@@@\n' not in out:
            return None
        head, state = out.split('@@@\n', 1)
        texts = dict((f, None) for f in SYSTEM_VERSION_FILES)
        for part in head.split('@@ ')[1:]:
            name, text = (part + '\n').split('\n', 1)
            if name in texts:
                texts[name] = text
        installed = installed_record([texts[f] for f in SYSTEM_VERSION_FILES])
        state = state.split()
        if not installed:
            return None
        res = {'installed': installed}
        gate = version_gate(installed, self._patch['version'])
        if installed.get('unique') != self._patch['version'].get('unique'):
            res['outcome'] = 'wrong_model'
        elif same_build(installed, self._patch['version']):
            if 'state' in state:
                # The rollout's record: its post-update hooks may be due.
                return None
            res['outcome'] = 'installed'
        elif gate:
            res.update(outcome='version_refused', gate=dict(rc=gate[0], reason=gate[1]))
        elif 'mounted' not in state:
            res['outcome'] = 'no_volume'
        elif 'there' in state:
            return None
        else:
            res.update(outcome='need_copy', staging=os.path.join(self._volume, STAGING_NAME), staging_bytes=0)
        return self._checked(res)

    # The steps of a rollout on one appliance, in their order. A run finds
    # out from the appliance how far an earlier one came (the first look,
    # the module's look under the appliance's lock, the record on the
    # volume that a reboot keeps), goes on with the first step not done,
    # completes one that was begun, and runs none twice:
    #   look        a plain command: which system, what of an update is there
    #   precheck    before a copy, from the precheck's few files (a refusal
    #               costs no copy); not again once it passed in this task
    #   copy        the patch folder; one cut off before is completed
    #   pre_hooks   updater -k pre right before the update, once per patch
    #               (recorded; never again once the update started)
    #   update      updater -v, followed; a running one is followed, a
    #               staged one (pending_reboot) is not run again
    #   reboot      with reboot on, for a staged update
    #   post_hooks  in the new system, with the patch's kept updater, once
    #               (recorded); due also when a run finds the appliance on
    #               the patch's build with them not run
    #   read_back   the installed version, read over the connection
    # The first five are driven by the module's answers (_through_update);
    # the last three follow here.
    def _update(self, check, poll, stall, timeout):
        result = self._through_update(check, poll, stall, timeout)
        if check:
            return result
        for due, step in ((lambda r: self._reboot and r.get('state') == 'pending_reboot', self._reboot_step),
                          (lambda r: r.get('state') in ('rebooted', 'pending_post'), self._post_step)):
            if result.get('failed'):
                break
            if due(result):
                result = step()
        return result

    def _reboot_step(self):
        """Reboots the appliance with Ansible's own reboot action over this
        task's connection and waits until it is back (a new boot id)."""
        self._say('rebooting into %s' % version_text(self._patch['version']))
        t0 = time.time()
        task = self._task.copy()
        task.args = {'reboot_timeout': self._reboot_timeout,
                     'msg': 'GXM update to %s' % version_text(self._patch['version'])}
        reboot = self._shared_loader_obj.action_loader.get(
            'ansible.builtin.reboot', task=task, connection=self._connection, play_context=self._play_context,
            loader=self._loader, templar=self._templar, shared_loader_obj=self._shared_loader_obj)
        res = reboot.run(task_vars=self._task_vars)
        self._result['reboot_seconds'] = round(time.time() - t0, 2)
        # Our own connection went with the appliance's sessions.
        self._ssh_failed()
        if res.get('failed') or res.get('unreachable'):
            return self._fail('the reboot into %s did not complete: %s; the update stays staged for the next run' % (
                version_text(self._patch['version']), res.get('msg')), state='reboot_failed')
        self._result['state'] = 'rebooted'
        return self._result

    def _post_step(self):
        """In the new system: the post-update hooks (once) and the installed
        version read back."""
        res = self._step('post')
        if res.get('failed'):
            return self._fail('after the reboot, the appliance: %s' % res.get('msg'))
        outcome = res.get('outcome')
        if outcome == 'old_system':
            log = res.get('boot_log') or []
            why = next((line for line in reversed(log) if 'not installed' in line), log[-1] if log else None)
            return self._fail('the appliance came back on its old system %s after the reboot: %s' % (
                self._result.get('version_before') or '?', why or 'its boot log says nothing'),
                state='old_system', boot_log=log)
        if outcome not in ('post_done', 'installed'):
            return self._fail('after the reboot, the appliance answered %s' % outcome)
        version = version_text(res.get('installed'))
        msg = 'runs %s after its reboot (read back)' % version
        post = res.get('post')
        if post is not None:
            self._result['post_hooks'] = post
            self._result['changed'] = True
            if post['rc'] != 0:
                self._say('the post-update hooks failed with %s: %s' % (post['rc'], ' '.join(post['output'].split())[-300:]))
                msg += ('; its post-update hooks (updater -k post) failed with %s, which does not fail the update'
                        % post['rc'])
        return self._done(state='updated', version_after=version, msg=msg)

    def _through_update(self, check, poll, stall, timeout):
        patch = self._patch['version']
        self._prepare_connection()
        res = None if check else self._look()
        if res is None:
            res = self._step('run')
        if res.get('installed'):
            self._result['version_before'] = version_text(res['installed'])
            self._result['version_after'] = version_text(res['installed'])
        self._result['record'] = _record(res.get('record'))
        copied = False
        while True:
            if res.get('failed'):
                if res.get('problems') and copied:
                    return self._fail(res.get('msg'), state='failed')
                return self._fail('the appliance: %s' % res.get('msg'))
            outcome = res.get('outcome')
            installed = res.get('installed') or {}
            if outcome == 'wrong_model':
                return self._fail('the patch is for the model "%s", this appliance is "%s": nothing was copied'
                                  % (patch['unique'], installed.get('unique')), state='wrong_model')
            if outcome == 'installed':
                if res.get('post_pending') and not check:
                    # Rebooted into the patch's build by an earlier run
                    # (or by hand): its post-update hooks are due.
                    self._post_pending = True
                    return self._done(state='pending_post', msg='the appliance runs %s' % version_text(installed))
                return self._done(state='already_installed', msg='the appliance runs %s already'
                                  % version_text(installed))
            if outcome == 'no_volume':
                return self._fail('no data volume is mounted at %s: nothing was copied' % self._volume,
                                  state='no_volume')
            if outcome == 'version_refused':
                gate = res['gate']
                self._result['rc_meaning'] = exit_meaning(gate['rc'])
                return self._fail('the version gate refuses the update (exit %d: %s): %s; nothing was copied' % (
                    gate['rc'], exit_meaning(gate['rc']), gate['reason']), state='refused', rc=gate['rc'])
            if outcome == 'staged_newer':
                self._result['staged_version'] = res.get('staged_version')
                return self._fail('an update to %s is staged and waits for the reboot, and this patch %s is not '
                                  'newer: nothing was copied (allow_downgrade, in the rollout gxm_allow_downgrade, '
                                  'replaces it)' % (res.get('staged_version'), version_text(patch)),
                                  state='staged_newer')
            if res.get('staged_version') and outcome in ('would_update', 'started', 'need_copy'):
                if self._result.get('replaces_staged') is None:
                    self._say('the staged update to %s that waits for the reboot %s replaced' % (
                        res['staged_version'], 'would be' if check else 'is'))
                self._result['replaces_staged'] = res['staged_version']
            if outcome == 'pending_reboot':
                return self._done(state='pending_reboot', version_after=version_text(patch),
                                  msg='the update to %s is staged and waits for the reboot' % version_text(patch))
            if outcome == 'busy':
                return self._fail('the appliance is busy: %s; nothing was changed' % res.get('why'), state='busy')
            if outcome == 'running':
                if check:
                    return self._done(changed=True, state='would_update', version_after=version_text(patch),
                                      msg='an update to %s runs (pid %s); it would be followed'
                                      % (version_text(patch), res['update']['pid']))
                self._say('the update to %s runs already (pid %s): following it'
                          % (version_text(patch), res['update']['pid']))
                return self._follow(res['update'], poll, stall, timeout)
            if outcome == 'need_precheck_copy':
                # Its own list of the precheck's files, never one the
                # appliance names: the answer was checked to ask for these.
                self._copy(res, self._expected_staging(outcome),
                           names=precheck_names([f['name'] for f in self._patch['files']]))
                res = self._step('run', precheck_copied=True, precheck_first=not check)
                continue
            if res.get('pre_hooks'):
                self._result['pre_hooks'] = res['pre_hooks']
            if res.get('prechecked'):
                self._prechecked = True
                self._result['precheck'] = _precheck(res.get('precheck') or {})
            if outcome == 'pre_hook_refused':
                hook = res['hook']
                return self._fail('the pre-update hooks (updater -k pre) refuse the update with %d (%s); the update '
                                  'was not started, and the patch stays on the appliance for the next run%s' % (
                                      hook['rc'], hook['meaning'],
                                      ': ' + ' '.join(hook['output'].split())[-300:] if hook['output'].strip() else ''),
                                  state='pre_hook_refused', rc=hook['rc'], rc_meaning=hook['meaning'])
            if outcome in ('would_update', 'would_refuse'):
                pre = res.get('precheck') or {}
                self._result['precheck'] = _precheck(pre)
                what = 'would update %s to %s' % (version_text(installed), version_text(patch))
                if outcome == 'would_refuse':
                    return self._fail(state='refused', rc=pre.get('rc'),
                                      rc_meaning=pre.get('reason', ''),
                                      msg='the precheck would refuse the update (exit %s): %s; %s' % (
                                          pre.get('rc'), _refusal_text(pre, self._language), self._check_copied()))
                if pre.get('rc') != 0:
                    what += '; the precheck informs: %s' % (pre.get('reason') or '(no text)')
                return self._done(changed=True, state='would_update', version_after=version_text(patch),
                                  msg=what + '; ' + self._check_copied())
            if outcome == 'need_copy':
                if copied:
                    return self._fail('the patch folder was copied but the appliance does not take it: %s'
                                      % '; '.join(res.get('problems') or []))
                if not self._prechecked:
                    # The precheck first, from its few small files: a refusal
                    # costs no copy of the patch.
                    res = self._step('run', precheck_first=True)
                    continue
                # The module's run starts while the files flow and waits for
                # the copy behind the appliance's lock: its start-up costs
                # nothing then.
                names = None
                if res.get('precheck_kept'):
                    # The precheck's files are there already, checked.
                    kept = set(precheck_names([f['name'] for f in self._patch['files']]))
                    names = [f['name'] for f in self._patch['files'] if f['name'] not in kept]
                taken = self._copy(res, os.path.join(self._volume, STAGING_NAME), names=names, whole=True,
                                   meanwhile=lambda: self._step('run', copied=True, copying=True, prechecked=True))
                copied = True
                res = taken or self._step('run', copied=True, prechecked=True)
                continue
            if outcome == 'refused':
                pre = res.get('precheck') or {}
                self._result['precheck'] = _precheck(pre)
                self._result['changed'] = bool(res.get('changed'))
                return self._fail('the precheck refuses the update (exit %s): %s; %s'
                                  % (pre.get('rc'), _refusal_text(pre, self._language),
                                     'the patch folder was removed' if res.get('patch_removed') else
                                     'nothing was copied but the precheck\'s files, which were removed'),
                                  state='refused', rc=pre.get('rc'), rc_meaning=pre.get('reason', ''))
            if outcome == 'started':
                pre = res.get('precheck') or self._result.get('precheck') or {}
                self._result['precheck'] = _precheck(pre)
                if pre.get('rc') != 0:
                    self._say('the precheck informs: %s' % (pre.get('reason') or '(no text)'))
                self._result['changed'] = True
                self._say('updater started (pid %s)' % res['update']['pid'])
                return self._follow(res['update'], poll, stall, timeout)
            return self._fail('the appliance answered %s' % outcome)

    # --- the connection of our own: copy and polls -------------------------

    def _ansible_ssh_argv(self):
        """ssh's argument vector for this host as Ansible's ssh connection
        builds it (without the host); None for another connection."""
        conn = self._connection
        if getattr(conn, 'transport', None) != 'ssh':
            return None
        conn.host = conn.get_option('host') or self._play_context.remote_addr
        return [to_text(a) for a in conn._build_command(conn.get_option('ssh_executable') or 'ssh', 'ssh')]

    def _master_up(self, argv):
        """Whether the control connection of argv is up."""
        return subprocess.run(argv[:1] + ['-o', 'ControlMaster=no', '-o', 'BatchMode=yes'] + argv[1:] +
                              ['-O', 'check', self._connection.host], stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False).returncode == 0

    def _prepare_connection(self):
        """Before the first command over Ansible's connection: when it has no
        control connection to the host yet, the one its first command starts
        gets keep-alives that notice a dead link within seconds, and the copy
        and the polls may share it. One that was up before (another task's,
        another playbook's) is not shared: a command over it could wait for
        ever behind a link that went down."""
        argv = self._ansible_ssh_argv()
        if not argv or not any('ControlPath=' in a for a in argv) or self._master_up(argv):
            return
        conn = self._connection
        conn.set_option('ssh_extra_args', ' '.join([conn.get_option('ssh_extra_args') or ''] + KEEPALIVE).strip())
        self._shared_ok = True

    def _ssh(self):
        """ssh's argument vector for this host as Ansible's ssh connection
        builds it. Commands go over the control connection this task's first
        command started while it is up, so no connection of their own has to
        be set up. Otherwise, and after a command over it failed, a
        connection of our own: our own control socket, with keep-alives; it
        is started when it is not up (and again after a command over it
        failed)."""
        if self._ssh_argv is None:
            conn = self._connection
            argv = self._ansible_ssh_argv()
            if argv is None:
                raise PatchError('gxm.appliance.update copies the patch with rsync over ssh: the connection must be '
                                 'ssh, not %s' % getattr(conn, 'transport', '?'))
            if conn.get_option('password') or self._play_context.password:
                raise PatchError('gxm.appliance.update needs ssh keys, not a password, to copy the patch')
            cpdir = os.path.expanduser(conn.get_option('control_path_dir') or '~/.ansible/cp')
            if not os.path.isdir(cpdir):
                os.makedirs(cpdir, 0o700)
            own = ['-o', 'ControlPath="%s/gxm-%%C"' % cpdir] + KEEPALIVE + ['-o', 'BatchMode=yes']
            self._ssh_argv = (argv[:1] + own, argv[1:], conn.host)
            # ssh takes the first value given for an option: ours go first.
            if self._shared_ok and self._master_up(argv):
                self._shared_argv = argv[:1] + ['-o', 'ControlMaster=no', '-o', 'BatchMode=yes'] + argv[1:]
        if self._shared_argv is not None:
            return self._shared_argv, self._ssh_argv[2]
        head, rest, host = self._ssh_argv
        if not self._ssh_up:
            check = subprocess.run(head + ['-o', 'ControlMaster=no', '-O', 'check', host], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
            if check.returncode != 0:
                # In the background, with nothing of ours open: the commands
                # over it read their output to its end. When it cannot be
                # started, they connect on their own (and fail as they do).
                try:
                    subprocess.run(head + ['-o', 'ControlMaster=yes', '-o', 'ControlPersist=60', '-f', '-N'] + rest +
                                   [host], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, timeout=60, check=False)
                except subprocess.TimeoutExpired:
                    pass
            self._ssh_up = True
        return head + ['-o', 'ControlMaster=no'] + rest, host

    def _ssh_failed(self):
        """A command over the connection failed: the next one goes over a
        connection of our own, checked (and started) first."""
        self._shared_argv = None
        self._shared_ok = False
        self._ssh_up = False

    def _remote(self, command, timeout):
        """Runs a plain command on the appliance over our ssh connection;
        (exit code, output); exit code None when it took longer than timeout."""
        try:
            argv, host = self._ssh()
            p = subprocess.run(argv + [host, command], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, timeout=timeout, check=False)
        except subprocess.TimeoutExpired:
            self._ssh_failed()
            return None, ''
        if p.returncode != 0:
            self._ssh_failed()
        return p.returncode, (to_text(p.stdout, errors='surrogate_or_replace') +
                              to_text(p.stderr, errors='surrogate_or_replace'))

    def _copy(self, res, staging, names=None, meanwhile=None, whole=None):
        """Copies the patch folder (or the named files of it) into the
        appliance's staging folder over our ssh connection: into an empty
        folder as one tar stream that is unpacked as it arrives; with rsync
        when a copy cut off before is to be completed (sending what is
        missing) or the copy's rate is limited.
        A streamed copy calls meanwhile (a module run that waits for the copy
        on the appliance and then takes it) once the appliance's side holds
        the lock. Returns its result when it took the copy, else None."""
        argv, host = self._ssh()
        names = [f['name'] for f in self._patch['files']] if names is None else names
        if whole is None:
            whole = len(names) == len(self._patch['files'])
        total = sum(f['size'] for f in self._patch['files'] if f['name'] in names)
        # What a copy cut off before left (not the precheck's files, which
        # are not sent again).
        kept = sum(f['size'] for f in self._patch['files'] if f['name'] not in names) if res.get('precheck_kept') else 0
        resumed = max(0, (res.get('staging_bytes') or 0) - kept)
        if whole:
            self._say('copying the patch folder (%d bytes%s) to %s' % (
                total, ', %d of them there from a copy cut off before' % resumed if resumed else '', staging))
        use_rsync = bool(resumed or self._bandwidth)
        # Either way only the patch's files go (and the folders they lie
        # in): what else the folder holds stays on the controller. The
        # appliance removes what a copy before left that is not the patch's.
        fd, list_file = tempfile.mkstemp(prefix='gxm-files.', dir=C.DEFAULT_LOCAL_TMP)
        with os.fdopen(fd, 'w') as f:
            f.write(''.join(n + '\n' for n in names))
        t0 = time.time()
        answer = None
        try:
            if use_rsync:
                rc, out, err = self._rsync(argv, host, staging, list_file, resumed)
                ended = time.time()
                m = re.search(r'Total bytes sent: ([\d,.]+)', out)
            else:
                rc, out, err, ended, answer = self._stream(argv, host, staging, list_file, meanwhile)
                m = re.search(r'gxm: (\d+) bytes arrived', err)
        finally:
            os.unlink(list_file)
        seconds = ended - t0
        # The appliance took the copy (checked every file, and went on) or
        # ended for a reason of its own; a copy that did not arrive whole,
        # and a wait behind the lock given up, leave it to the copy's end.
        taken = (answer is not None and not answer.get('failed') and
                 answer.get('outcome') not in ('need_copy', 'busy'))
        sent = int(re.sub(r'[,.]', '', m.group(1))) if m else None
        if sent is not None and sent > BYTES_MAX:
            sent = None
        if whole:
            # The copy of the patch: with the precheck's files, when they
            # went first in this run.
            pre_bytes = self._result.get('precheck_copy_bytes')
            self._result['copy_seconds'] = round(seconds + (self._result.get('precheck_copy_seconds') or 0), 2)
            self._result['copy_bytes'] = sent + pre_bytes if sent is not None and pre_bytes is not None else sent
        else:
            self._result['precheck_copy_bytes'] = sent
            self._result['precheck_copy_seconds'] = round(seconds, 2)
        if rc != 0 and not taken:
            if 'another rollout or an update holds this appliance' in err:
                raise PatchError('the appliance is busy: another rollout or an update holds it; nothing was '
                                 'changed', 'busy')
            raise PatchError('copying the patch folder to %s was cut off after %.0f s (%s); what arrived is kept '
                             'there for the next run, which sends only what is missing'
                             % (staging, seconds, ' '.join(err.split())[-400:]), 'copy_failed')
        if whole:
            self._result['copied'] = True
            self._say('patch folder copied (%s bytes sent in %.1f s)' % (sent if sent is not None else '?', seconds))
        return answer if taken else None

    def _stream(self, argv, host, staging, list_file, meanwhile=None):
        """The listed files as one tar stream into ssh, unpacked on the
        appliance as they arrive; (exit code, output, errors, the time the
        copy ended, what meanwhile returned). meanwhile, when given, is
        called once the appliance's side holds the lock, while the files
        flow; None when it was not called or its connection failed (the
        copy's end then says how the link fared)."""
        answer = None
        ended = {}
        with tempfile.TemporaryFile() as tar_err, tempfile.TemporaryFile() as ssh_err:
            tar = subprocess.Popen(['tar', '--create', '--file=-', '--format=gnu',
                                    '--directory=%s' % self._patch['folder'], '--verbatim-files-from',
                                    '--files-from=%s' % list_file],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=tar_err)
            try:
                ssh = subprocess.Popen(argv + [host, copy_server_command(staging, LOCK_WAIT, 'unpack', COPY_IO_TIMEOUT)],
                                       stdin=tar.stdout, stdout=subprocess.PIPE, stderr=ssh_err)
            except BaseException:
                tar.kill()
                raise
            finally:
                tar.stdout.close()

            def finish():
                ended['out'] = ssh.stdout.read()
                ended['rc'] = ssh.wait()
                ended['at'] = time.time()

            waiter = None
            try:
                first = ssh.stdout.readline()
                if meanwhile is not None and first == COPY_READY:
                    waiter = threading.Thread(target=finish)
                    waiter.start()
                    try:
                        answer = meanwhile()
                    except _Unreachable:
                        pass  # the copy's end says how the link fared
                else:
                    finish()
            except BaseException:
                tar.kill()
                ssh.kill()
                raise
            finally:
                if waiter is not None:
                    waiter.join()
                ssh.wait()
                ssh.stdout.close()
                tar_rc = tar.wait()
            tar_err.seek(0)
            problem = to_text(tar_err.read(), errors='surrogate_or_replace')
            ssh_err.seek(0)
            err = to_text(ssh_err.read(), errors='surrogate_or_replace')
        out = to_text(first + ended['out'], errors='surrogate_or_replace')
        if ended['rc'] != 0:
            return ended['rc'], out, 'ssh exit %d: %s' % (ended['rc'], err.strip() or (
                'the connection was lost' if ended['rc'] == 255 else 'no message')), ended['at'], answer
        if tar_rc != 0:
            return tar_rc, out, 'tar exit %d on the controller: %s' % (tar_rc, problem), ended['at'], answer
        return 0, out, err, ended['at'], answer

    def _rsync(self, argv, host, staging, list_file, resumed):
        """The files listed in list_file with rsync over ssh; (exit code,
        output, errors)."""
        if self._wrapper is None:
            fd, self._wrapper = tempfile.mkstemp(prefix='gxm-ssh.', dir=C.DEFAULT_LOCAL_TMP)
            os.close(fd)
        # The connection of this copy (it may differ from an earlier one's).
        with open(self._wrapper, 'w') as f:
            f.write('#!/bin/sh\nexec %s "$@"\n' % ' '.join(shlex.quote(a) for a in argv))
        os.chmod(self._wrapper, 0o700)
        command = ['/usr/bin/rsync', '--times', '--partial', '--perms',
                   '--chmod=go-w,ug-s', '--timeout=%d' % COPY_IO_TIMEOUT, '--stats', '--rsh=%s' % self._wrapper,
                   '--rsync-path=%s' % copy_server_command(staging, LOCK_WAIT, 'rsync')]
        command.append('--files-from=%s' % list_file)
        if self._bandwidth:
            command.append('--bwlimit=%d' % self._bandwidth)
        if not resumed:
            # Nothing to complete: no block sums to compare.
            command.append('--whole-file')
        command += [self._patch['folder'] + '/', '%s:%s/' % (host, staging)]
        p = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           check=False)
        err = to_text(p.stderr, errors='surrogate_or_replace')
        return p.returncode, to_text(p.stdout, errors='surrogate_or_replace'), 'rsync exit %d: %s' % (p.returncode, err)

    def _poll_command(self, update, last, wait):
        """One look at the running update with plain shell commands: waits up
        to wait seconds on the appliance for the progress record to change
        or the update to end. The record is read only from a regular file of
        root's; the update runs while its process (pid and start time) is the
        one that was started and no exit code is recorded."""
        script = r'''
P=%(progress)s; R=%(run)s; PID=%(pid)s; ST=%(start)s; LAST=%(last)s; N=%(n)d
rec() { r=; if [ -f "$P" ] && [ ! -h "$P" ] && [ -O "$P" ]; then IFS= read -r r < "$P" || :; fi
        s=${r%%%%:*}; v=${r#*:}; v=${v%%%%:*}; k="$s:$v"; [ -n "$r" ] || k=; }
alive() { [ -s "$R/rc" ] && return 1; l=; read -r l 2>/dev/null < /proc/$PID/stat || return 1
          l=${l##*) }; set -- $l; shift 19; [ "$1" = "$ST" ]; }
i=0
while :; do rec; [ "$k" != "$LAST" ] && break; alive || break; i=$((i+1)); [ $i -ge $N ] && break; sleep 0.1; done
rec; echo "record=$k"; if alive; then echo running=1; else echo running=0
  c=; read -r c 2>/dev/null < "$R/rc"; echo "rc=$c"; e=; read -r e 2>/dev/null < "$R/end"; echo "end=$e"
  b=; read -r b 2>/dev/null < "$R/start"; echo "start=$b"; echo @@; tail -c 4000 "$R/out" 2>/dev/null; fi
exit 0
''' % {'progress': shlex.quote(PROGRESS_FILE), 'run': shlex.quote(RUN_DIR), 'pid': int(update['pid']),
            'start': shlex.quote(str(update.get('starttime') or '')), 'last': shlex.quote(last or ''),
            'n': max(1, int(wait / 0.1))}
        return 'sh -c %s' % shlex.quote(script)

    def _follow(self, update, poll, stall, timeout):
        """Follows the running update until it ends, stalls, or the
        connection stays lost for longer than the stall limit."""
        patch = self._patch['version']
        started = time.time()
        last_change = started
        last_contact = started
        seen = None
        polls = 0
        backoff = 1.0
        while True:
            wait = max(1.0, poll)
            rc, out = self._remote(self._poll_command(update, seen, wait), wait + 30)
            now = time.time()
            if rc != 0 or 'running=' not in out:
                # The connection: tried again with backoff until the stall
                # limit; the update goes on on the appliance meanwhile.
                lost = now - last_contact
                if lost > stall:
                    return self._fail('the connection to the appliance was lost for %d s while the update ran '
                                      '(last seen at %s); the update may still be running: run the task again to '
                                      'follow it' % (lost, progress_text(seen and _parse_key(seen))),
                                      state='connection_lost')
                if backoff == 1.0:
                    self._say('the connection was lost (%s): trying again' % (
                        'no answer' if rc is None else ' '.join(out.split())[-200:] or 'exit %s' % rc))
                time.sleep(min(backoff, max(0.0, stall - lost)))
                backoff = min(backoff * 2, 15.0)
                continue
            if backoff > 1.0:
                self._say('the connection is back after %.0f s' % (now - last_contact))
            backoff = 1.0
            last_contact = now
            polls += 1
            head, marker, tail = out.partition('@@\n')
            values = dict(line.split('=', 1) for line in head.splitlines() if '=' in line)
            tail = tail if marker else ''
            key = values.get('record') or None
            if key != seen:
                seen = key
                last_change = now
                if key:
                    self._say(progress_text(_parse_key(key)))
            self._result['record'] = _record(_parse_key(key))
            self._result['duration'] = round(now - started, 2)
            self._result['polls'] = polls
            if values.get('running') != '1':
                record = _parse_key(key)
                try:
                    code = int(values.get('rc'))
                except (TypeError, ValueError):
                    code = None
                if code is not None and not 0 <= code <= 255:
                    return self._fail("the appliance's answer does not fit (the update's exit code is %d): it was "
                                      "not acted on; an appliance that answers so may be taken over" % code,
                                      state='bad_answer')
                try:
                    seconds = float(values['end']) - float(values['start'])
                    if 0 <= seconds < 1e8:
                        self._result['updater_seconds'] = round(seconds, 2)
                except (KeyError, ValueError):
                    pass
                tail = printable(tail)
                stage = record[0] if record else None
                self._result['rc'] = code
                self._result['rc_meaning'] = exit_meaning(code, stage)
                if code == 0:
                    return self._done(state='pending_reboot', version_after=version_text(patch),
                                      msg='the update to %s is staged; it runs after the reboot' % version_text(patch))
                if code is None:
                    return self._fail('the updater is gone without an exit code at %s; run again to '
                                      'complete the update' % progress_text(record), output=tail)
                return self._fail('the update failed with %d (%s) at %s' % (code, exit_meaning(code, stage),
                                                                            progress_text(record)), output=tail)
            if now - last_change > stall:
                return self._fail('no progress for %d s at %s; the updater (pid %s) still runs'
                                  % (stall, progress_text(_parse_key(seen)), update['pid']), state='stalled')
            if now - started > timeout:
                return self._fail('the update did not end within %d s (at %s); the updater (pid %s) '
                                  'still runs' % (timeout, progress_text(_parse_key(seen)), update['pid']),
                                  state='timed_out')


class _Unreachable(AnsibleError):
    def __init__(self, result):
        super(_Unreachable, self).__init__(result.get('msg', 'unreachable'))
        self.result = result


def _parse_key(key):
    """("C", 35) of "C:35"."""
    return parse_progress((key + ':') if key else '')


def _record(record):
    if not record:
        return None
    return {'stage': record[0], 'value': record[1], 'text': progress_text(record)}


def _precheck(pre):
    return {'rc': pre.get('rc'), 'can_continue': pre.get('can_continue'), 'reason': pre.get('reason', ''),
            'reason_html': pre.get('reason_html', ''), 'seconds': pre.get('seconds')}


def _refusal_text(pre, language):
    if not pre.get('answered'):
        return ('it gave no answer of its own in /tmp/customized_reason (does the patch carry texts/%s/strings?)'
                % language)
    return pre.get('reason') or '(no reason given)'
