# No interpreter line: Ansible runs it with the Python it finds on the appliance.
# -*- coding: utf-8 -*-
# GNU General Public License v3.0+ (see COPYING or https://www.gnu.org/licenses/gpl-3.0.txt)
# The appliance side of gxm.appliance.update. Its action plugin runs on the
# controller: it copies the patch folder and calls this module to look,
# check, precheck and start; while the update runs it reads the progress
# with a plain command.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: update_step
short_description: The appliance side of M(gxm.appliance.update)
description:
  - The appliance side of M(gxm.appliance.update). That module's action plugin runs on the controller
    and calls this module; playbooks use M(gxm.appliance.update).
  - Step C(run) looks at the appliance and goes as far as it may. It ends without changing anything when
    the patch is for another model, the appliance runs the patch's build, no data volume is mounted at
    C(volume), an update of this patch runs (outcome C(running)), another update runs or another rollout
    holds the appliance (C(busy)), or the update of this patch waits for its reboot (C(pending_reboot)).
  - Otherwise it takes the appliance's lock C(/run/gxm-update.lock) (an flock; it waits up to C(lock_wait)
    seconds for it, but not while an update runs, which holds it) and looks under it whether an update
    runs or waits for its reboot. Then it checks the patch folder C(<volume>/upd@te) in place, or
    with C(copied) the copy in C(<volume>/.upd@te.partial). Only a folder of root's alone (every folder
    and file owned by root, no write for group or others, no set-id bits, nothing but folders and
    regular files) that holds exactly the files of C(patch), each with its SHA-256 and size, is run; an
    unsigned patch's files must also pass the appliance's C(cksum -o 3) against the patch's
    C(checksum.orva). A copy that passes replaces the patch folder; one that fails is removed and the step
    fails (with C(copying), one that did not arrive whole is kept, see there). A folder in place that
    fails is not run; the step ends with C(need_copy) and makes the copy's folder ready (root's, mode
    0700; a copy cut off earlier is kept there to be completed).
  - It runs the precheck (C(updater -p -l <language>)) in the folder and reads its answer
    C(/tmp/customized_reason) only when that is a regular file of root's written by this precheck. A
    precheck that exits non-zero without an answer of C(can_continue=yes) refuses the update; the patch
    folder is then removed (outcome C(refused)).
  - Otherwise it starts C(updater -v <volume>) in the background, in a session of its own that outlives
    the module and keeps the appliance's lock until the update ends, and records in C(/run/gxm-update)
    which patch it is (the digest of its files) and which process (pid and start time), its exit code,
    times and output, and the payload record the update left (outcome C(started)).
  - Before any of that, a patch that the updater's version gate would refuse ends the step (outcome
    C(version_refused), with the gate's exit code and reason); under the lock, an update of another patch
    that is staged and waits for the reboot and is newer than this patch (or of no known version) ends it
    too (outcome C(staged_newer)) unless C(allow_downgrade) is set.
  - A copy's folder holds the patch's files only. What else a copy cut off before left there goes, and a
    folder with no file of the patch in it fails the check.
  - Step C(status) reports the update that step C(run) started last.
  - Step C(post), after the reboot, reads the installed version. When the appliance runs the patch's build
    and the record says its update started, it runs the post-update hooks once with the patch's updater
    that step C(run) kept in C(<volume>/.gxm-update) (outcome C(post_done), see C(post)); when it runs
    another build it answers C(old_system) with the end of the boot log C(/var/log/gxm-boot.log).
version_added: 1.0.0
author: GXM update team (@gxm-update)
options:
  step:
    description: The step to run.
    type: str
    required: true
    choices: [run, status, post]
  volume:
    description: Mount point of the data volume that takes the patch folder and the staged payload.
    type: str
    default: /volume1
  language:
    description: Language code of the precheck's texts (C(updater -l)).
    type: str
    default: enu
  patch:
    description:
      - The patch as the action plugin read and checked it on the controller; step C(run).
      - C(version) its identity (C(unique), C(major), C(minor), C(buildnumber), C(productversion)),
        C(digest) the SHA-256 of its list of files, C(signed) whether a trusted key signed it, C(checksum)
        the text of its C(checksum.orva), C(lines) that file's lines as the action plugin reads them,
        C(files) every file with C(name), C(sha256), C(size) and C(mode).
    type: dict
  copied:
    description: The copy in C(<volume>/.upd@te.partial) is complete and is to be checked and installed.
    type: bool
    default: false
  copying:
    description:
      - With C(copied), the copy may still run as the step starts; it holds the appliance's lock, so the
        step waits for it to end (up to C(lock_wait) seconds, C(busy) after that).
      - A copy that did not arrive whole is not removed; it stays to be completed by the next copy, and
        the step ends with C(need_copy), as for a folder in place that fails.
    type: bool
    default: false
  precheck_copied:
    description: Check mode; the precheck's files are in C(/run/gxm-update/precheck).
    type: bool
    default: false
  precheck_first:
    description:
      - Before a patch folder is to be copied (outcome C(need_copy)), run the precheck from a private copy of
        its files first (outcome C(need_precheck_copy), as in check mode); a refusal then ends the step with
        nothing copied (outcome C(refused), C(patch_removed) false).
    type: bool
    default: false
  prechecked:
    description: The precheck of this patch passed in an earlier step of this task; it is not run again.
    type: bool
    default: false
  allow_downgrade:
    description: Replace a newer update of another patch that is staged and waits for the reboot.
    type: bool
    default: false
  lock_wait:
    description: Seconds to wait for the appliance's lock.
    type: int
    default: 90
attributes:
  check_mode:
    description: Can run in check mode.
    support: full
    details:
      - Step C(run) looks at the appliance and, where the update would run, runs the precheck from a private
        copy of its files (C(updater), C(VERSION), C(texts/)) in C(/run/gxm-update/precheck), which it removes
        afterwards; it installs, removes and starts nothing.
      - What changes then is what the precheck itself writes (its answer file C(/tmp/customized_reason), a
        line in C(/var/log/orvaupdate.log), its system log records) and the lock file C(/run/gxm-update.lock).
  diff_mode:
    description: Reports no differences.
    support: none
notes:
  - The module is not meant to be called by hand, except C(status), which changes nothing.
"""

EXAMPLES = r"""
- name: The state of the update that gxm.appliance.update started
  gxm.appliance.update_step:
    step: status
"""

RETURN = r"""
outcome:
  description:
    - How step C(run) ended. C(wrong_model), C(installed) (the appliance runs the patch's build),
      C(no_volume), C(running) (an update of this patch runs), C(busy) (see C(why)), C(pending_reboot),
      C(need_copy) (the patch is to be copied to C(staging); with C(copying) also when the copy did not
      arrive whole), C(need_precheck_copy) (in check mode, the
      precheck's files are to be copied to C(staging)), C(refused), C(started), C(would_update) and
      C(would_refuse) (check mode, by the precheck's answer), C(version_refused) (see C(gate)),
      C(staged_newer) (see C(staged_version)) and C(pre_hook_refused) (see C(hook)).
    - Right before it starts the update, it runs the patch's pre-update hooks (C(updater -k pre)) once per
      patch; a non-zero answer ends the step with C(pre_hook_refused) and the patch folder kept. How far the
      update has come (hooks run, update started) is kept in C(<volume>/.gxm-update/state.json), root's
      alone, where a reboot keeps it.
  returned: step run
  type: str
installed:
  description:
    - The installed version record (C(unique), product version, build number and phase) from
      C(/etc.defaults/VERSION) and C(/etc.defaults/orvainfo.conf).
    - Null when they hold no build number.
  returned: step run
  type: dict
volume_mounted:
  description: Whether a file system is mounted at C(volume).
  returned: step run
  type: bool
record:
  description: The last progress record of C(/tmp/update.progress) as state letter and value (only a regular
    file of root's counts).
  returned: always, when there is one
  type: list
  elements: raw
  sample: [R, 0]
why:
  description: What keeps the appliance busy.
  returned: step run, outcome busy
  type: str
update:
  description: The update of this patch that runs or was started.
  returned: step run, outcomes running and started
  type: dict
  contains:
    pid:
      description: Process id of the update's shell.
      type: int
    starttime:
      description: Its start time in clock ticks since the boot, as C(/proc/<pid>/stat) says.
      type: str
    started:
      description: When it was started, in seconds since the epoch.
      type: float
  sample: {pid: 4711, starttime: "123456", started: 1797170000.5}
pending_reason:
  description: Why the update is not taken as waiting for its reboot, or that it is.
  returned: step run, when nothing runs
  type: str
staging:
  description: Where the copy goes.
  returned: step run, outcomes need_copy and need_precheck_copy
  type: str
staging_bytes:
  description: Bytes a copy cut off earlier (or the one C(copying) waited for) left in C(staging).
  returned: step run, outcomes need_copy and need_precheck_copy
  type: int
gate:
  description: The version gate's refusal, as the updater gives it.
  returned: step run, outcome version_refused
  type: dict
  contains:
    rc:
      description: The updater's exit code for it (10, 13 or 20).
      type: int
    reason:
      description: Why.
      type: str
staged_version:
  description: The version of another patch's update that is staged and waits for the reboot.
  returned: step run, when there is one
  type: str
post_pending:
  description: Whether the post-update hooks of this patch's update are still to run (outcome installed).
  returned: step run, outcome installed
  type: bool
post:
  description: What C(updater -k post) answered (its exit code, the end of its output, its seconds).
  returned: step post, outcome post_done
  type: dict
boot_log:
  description: The last lines of the appliance's boot log.
  returned: step post, outcome old_system
  type: list
  elements: str
prechecked:
  description: Whether the precheck passed from its private copy in this step (with C(precheck_first)).
  returned: step run, when it did
  type: bool
precheck_kept:
  description: Whether the precheck's files, checked, were put into the copy's folder (C(staging)), so that
    the copy needs only the rest of the patch.
  returned: step run, outcome need_copy after a precheck with C(precheck_first)
  type: bool
patch_removed:
  description: Whether a refusal removed the patch folder from the volume (false for a refusal before the copy).
  returned: step run, outcome refused
  type: bool
pre_hooks:
  description: The exit code and seconds of C(updater -k pre) when this step ran it.
  returned: step run, when it ran the pre-update hooks
  type: dict
hook:
  description: What C(updater -k pre) answered when it refused the update.
  returned: step run, outcome pre_hook_refused
  type: dict
  contains:
    rc:
      description: Its exit code (56, 57 or 58 from the virtual-machine cluster, 255 for another hard hook).
      type: int
    meaning:
      description: What the code means.
      type: str
    output:
      description: The end of what it printed.
      type: str
    seconds:
      description: Seconds it ran.
      type: float
precheck_files:
  description: The files of the patch that the precheck needs.
  returned: step run, outcome need_precheck_copy
  type: list
  elements: str
problems:
  description: Why the patch folder in place or a copy that did not arrive whole (outcome C(need_copy)), or
    a copy that fails its check (a failure), cannot run.
  returned: step run, outcome need_copy and when the check of a copy failed
  type: list
  elements: str
copied:
  description: Whether a copy was checked and put in place of the patch folder.
  returned: step run, when it was
  type: bool
precheck:
  description: The precheck's answer.
  returned: step run, when the precheck ran
  type: dict
  contains:
    rc:
      description: Its exit code.
      type: int
    answered:
      description: Whether it wrote an answer (a regular file of root's, written by this run).
      type: bool
    can_continue:
      description: Its C(can_continue) (C(yes) or C(no)).
      type: str
    reason:
      description: Its reason as plain text.
      type: str
    reason_html:
      description: Its reason as the web page shows it.
      type: str
    stderr:
      description: What it printed on its standard error.
      type: str
    seconds:
      description: Seconds it ran.
      type: float
running:
  description: Whether the update that step C(run) started still runs (the same process).
  returned: step status
  type: bool
rc:
  description: Exit code of that update, null while it runs or when it ended without one.
  returned: step status
  type: int
pid:
  description: Process id of its shell, null when none was started.
  returned: step status
  type: int
patch_version:
  description: Version of the patch it applies.
  returned: step status
  type: str
output:
  description: The end of what the update printed (at most 4000 characters; empty while it runs).
  returned: step status
  type: str
ran_seconds:
  description: Seconds the updater ran.
  returned: step status, when the update ended
  type: float
"""

import ctypes
import errno
import fcntl
import json
import os
import shutil
import signal
import stat
import tempfile
import time

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.gxm.appliance.plugins.module_utils.gxm_sign import safe_name
from ansible_collections.gxm.appliance.plugins.module_utils.gxm_update import (
    BOOT_IMAGES, ChecksumError, LOCK_FILE, PATCH_DIR_NAME, PRECHECK_ANSWER, PRECHECK_DIR, PROGRESS_FILE, RUN_DIR,
    STATE_DIR_NAME, folders_of, hook_meaning, precheck_names, version_gate,
    STAGED_PAYLOADS, STAGING_NAME, SYSTEM_VERSION_FILES, TEMP_PREFIX, installed_record, parse_checksum_file,
    parse_cksum_output, parse_key_values, parse_progress, plain_text, same_build, sha256_of,
    version_text)

CKSUM = '/usr/bin/cksum'
BOOT_DEVICE = '/dev/orvaboot2'
# The private copy of the precheck's files in check mode.
# Files of the record of the update the module started.
RUN_FILES = ('run.json', 'start', 'end', 'rc', 'rc.tmp', 'out', 'payload', 'payload.tmp')
READ_LIMIT = 1 << 20


def read_text(path):
    with open(path, 'rb') as f:
        return f.read().decode('utf-8', 'replace')


def read_root_file(path, newer_than=None):
    """The text of path when it is a regular file that root owns (and, with
    newer_than, that was written since that time); None otherwise. Nothing
    is read through a link, and a FIFO or device is never opened for reading
    in a way that could block."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError:
        return None
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode) or st.st_uid != 0:
            return None
        if newer_than is not None and st.st_mtime < newer_than:
            return None
        chunks, size = [], 0
        while size < READ_LIMIT:
            chunk = os.read(fd, 65536)
            if not chunk:
                break
            chunks.append(chunk)
            size += len(chunk)
        return b''.join(chunks).decode('utf-8', 'replace')
    finally:
        os.close(fd)


def installed_version():
    return installed_record([read_text(path) if os.path.isfile(path) else None for path in SYSTEM_VERSION_FILES])


def volume_mounted(volume):
    try:
        mounts = read_text('/proc/self/mounts')
    except OSError:
        return False
    for line in mounts.splitlines():
        fields = line.split()
        if len(fields) > 1 and fields[1] == volume:
            return True
    return False


def progress_record():
    return parse_progress(read_root_file(PROGRESS_FILE) or '')


def proc_start(pid):
    """The start time of process pid (clock ticks since boot), or None."""
    try:
        text = read_text('/proc/%d/stat' % pid)
    except (OSError, ValueError):
        return None
    fields = text[text.rfind(')') + 2:].split()
    return fields[19] if len(fields) > 19 else None


def make_run_dir():
    """RUN_DIR as a folder of root's alone; anything else at its name goes."""
    try:
        st = os.lstat(RUN_DIR)
        if stat.S_ISDIR(st.st_mode) and st.st_uid == 0 and stat.S_IMODE(st.st_mode) == 0o700:
            return
        remove_tree(RUN_DIR)
    except OSError as e:
        if e.errno != errno.ENOENT:
            raise
    os.mkdir(RUN_DIR, 0o700)
    os.chmod(RUN_DIR, 0o700)


def run_file(name):
    return read_root_file(os.path.join(RUN_DIR, name))


def our_update():
    """The record of the update this module started last, with whether it
    still runs (the same process, by its start time) and its exit code."""
    text = run_file('run.json')
    if not text:
        return None
    try:
        run = json.loads(text)
        pid = int(run['pid'])
    except (ValueError, KeyError, TypeError):
        return None
    run['running'] = proc_start(pid) == run.get('starttime')
    try:
        run['rc'] = int((run_file('rc') or '').strip())
    except ValueError:
        run['rc'] = None
    if run['rc'] is not None:
        run['running'] = False
    return run


def update_processes(exclude_parent=None):
    """Pids of root's processes that run an updater program (but for its
    precheck, and for the children of exclude_parent)."""
    pids = []
    for name in os.listdir('/proc'):
        if not name.isdigit():
            continue
        pid = int(name)
        try:
            if os.stat('/proc/%d' % pid).st_uid != 0:
                continue
            exe = os.readlink('/proc/%d/exe' % pid)
            if not os.path.basename(exe).startswith('updater'):
                continue
            with open('/proc/%d/cmdline' % pid, 'rb') as f:
                if f.read().split(b'\0')[1:2] == [b'-p']:
                    continue  # a precheck, not an update
            text = read_text('/proc/%d/stat' % pid)
            ppid = int(text[text.rfind(')') + 2:].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        if exclude_parent is not None and ppid == exclude_parent:
            continue
        pids.append(pid)
    return sorted(pids)


def remove_tree(path):
    if os.path.islink(path) or (os.path.lexists(path) and not os.path.isdir(path)):
        os.unlink(path)
    elif os.path.isdir(path):
        shutil.rmtree(path)


class ApplianceLock(object):
    """The appliance's lock for rollouts: an flock on LOCK_FILE in /run."""

    def __init__(self, wait_seconds):
        self.wait = wait_seconds
        self.fd = -1

    def acquire(self, give_up=None):
        """Waits for the lock; False when it stays held for the wait, or
        at once when give_up() says there is no use waiting."""
        self.fd = os.open(LOCK_FILE, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
        st = os.fstat(self.fd)
        if not stat.S_ISREG(st.st_mode) or st.st_uid != 0:
            raise OSError(errno.EPERM, '%s is not a file of root' % LOCK_FILE)
        end = time.time() + self.wait
        asked = 0
        while True:
            try:
                fcntl.flock(self.fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return True
            except (IOError, OSError) as e:
                if e.errno not in (errno.EAGAIN, errno.EACCES) or time.time() > end:
                    return False
            # Tried often, so that a copy's end is seen at once; give_up,
            # which looks through /proc, four times a second.
            now = time.time()
            if give_up is not None and now - asked >= 0.25:
                if give_up():
                    return False
                asked = now
            time.sleep(0.02)

    def release(self):
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1


def cksum(module, folder, names):
    """{name: (crc, size)} from the appliance's "cksum -o 3", run in folder."""
    if not names:
        return {}
    rc, out, err = module.run_command([CKSUM, '-o', '3', '--'] + list(names), cwd=folder)
    result = parse_cksum_output(out)
    if rc != 0 and not result:
        module.fail_json(msg='%s -o 3 failed in %s: %s' % (CKSUM, folder, err.strip()))
    return result


def check_lines(module, folder, lines):
    """Problems of folder's files against checksum lines (empty: all match)."""
    problems = []
    present = [line['name'] for line in lines if os.path.lexists(os.path.join(folder, line['name']))]
    sums = cksum(module, folder, present)
    for line in lines:
        name = line['name']
        if name not in present:
            problems.append('%s: missing' % name)
        elif name not in sums:
            problems.append('%s: cksum printed nothing for it' % name)
        elif sums[name] != (line['crc'], line['size']):
            problems.append('%s: CRC %s size %s, the checksum file says CRC %s size %s' % (
                name, sums[name][0], sums[name][1], line['crc'], line['size']))
    return problems


def file_mode(mode_text):
    """A patch file's mode as it is kept on the appliance: no write for
    group and others, no set-id bits."""
    return int(mode_text or '0644', 8) & 0o755


def check_folder(module, folder, patch, fix_modes=False, crc=None):
    """Problems of a patch folder on the appliance (empty: it may run). It
    must be root's: every folder and file owned by root, no write for group
    or others, no set-id bits, nothing but folders and regular files; it
    holds exactly the patch's files, each with the SHA-256 the task gave;
    an unsigned patch's files (or with crc) also pass the appliance's cksum
    against the patch's checksum.orva. With fix_modes (a copy this run
    made) the modes are set first."""
    if crc is None:
        crc = not patch.get('signed')
    expected = dict((f['name'], f) for f in patch['files'])
    try:
        top = os.lstat(folder)
    except OSError as e:
        return ['%s: %s' % (folder, e.strerror)]
    if not stat.S_ISDIR(top.st_mode):
        return ['%s is not a folder' % folder]
    problems, found = [], set()
    folders = folders_of(expected)
    for root, dirs, names in os.walk(folder):
        for d in list(dirs):
            path = os.path.join(root, d)
            st = os.lstat(path)
            if not stat.S_ISDIR(st.st_mode):
                problems.append('%s: a link, not a folder' % os.path.relpath(path, folder))
                dirs.remove(d)
            elif os.path.relpath(path, folder) not in folders:
                # The updater takes a name as a marker whatever it is: a
                # folder named like one would steer it.
                problems.append('%s: a folder that holds no file of the patch' % os.path.relpath(path, folder))
                dirs.remove(d)
        for entry in [root] + [os.path.join(root, d) for d in dirs]:
            st = os.lstat(entry)
            if fix_modes and st.st_uid == 0:
                os.chmod(entry, 0o755)
                st = os.lstat(entry)
            if st.st_uid != 0 or st.st_mode & 0o7022:
                problems.append('%s: folder of uid %d, mode %04o (not root\'s alone)' % (
                    os.path.relpath(entry, folder), st.st_uid, stat.S_IMODE(st.st_mode)))
        for n in names:
            path = os.path.join(root, n)
            rel = os.path.relpath(path, folder)
            if rel not in expected:
                problems.append('%s: not a file of the patch' % rel)
                continue
            found.add(rel)
            want = expected[rel]
            try:
                fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
            except OSError as e:
                problems.append('%s: %s' % (rel, e.strerror))
                continue
            try:
                st = os.fstat(fd)
                if not stat.S_ISREG(st.st_mode):
                    problems.append('%s: not a regular file' % rel)
                    continue
                if fix_modes and st.st_uid == 0:
                    os.fchmod(fd, file_mode(want.get('mode')))
                    st = os.fstat(fd)
                if st.st_uid != 0 or st.st_mode & 0o7022:
                    problems.append('%s: file of uid %d, mode %04o (not root\'s alone)' % (
                        rel, st.st_uid, stat.S_IMODE(st.st_mode)))
                    continue
                if st.st_size != int(want['size']):
                    problems.append('%s: %d bytes, the patch has %s' % (rel, st.st_size, want['size']))
                    continue
                if sha256_of(fd) != want['sha256']:
                    problems.append('%s: its SHA-256 differs from the patch\'s' % rel)
            finally:
                os.close(fd)
    problems += ['%s: missing' % name for name in sorted(set(expected) - found)]
    if not problems and crc:
        try:
            lines = parse_checksum_file(patch['checksum'])
        except ChecksumError as e:
            return ['checksum.orva: %s' % e]
        problems += check_lines(module, folder, lines)
    return problems


def boot_partition_holds(module, patch_lines):
    """None when the second boot partition holds the patch's images, verified
    against the partition's checksum file; else the reason why not. The
    partition is mounted read-only, under the boot lock."""
    if not os.path.exists(BOOT_DEVICE):
        return 'no boot partition %s' % BOOT_DEVICE
    try:
        with BootLock(60):
            return boot_partition_check(module, patch_lines)
    except OSError as e:
        return 'cannot look at the boot partition: %s' % e


class BootLock(object):
    """The appliance's boot partition lock: the System V semaphore that every
    user of the boot partitions takes (value 1 free, 0 held; SEM_UNDO gives it
    back should this process end while holding it)."""

    KEY = 0x9335808
    IPC_CREAT, IPC_EXCL, IPC_NOWAIT, SETVAL, SEM_UNDO = 0o1000, 0o2000, 0o4000, 16, 0x1000

    class SemBuf(ctypes.Structure):
        _fields_ = [('sem_num', ctypes.c_ushort), ('sem_op', ctypes.c_short), ('sem_flg', ctypes.c_short)]

    def __init__(self, wait_seconds):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.wait = wait_seconds
        self.semid = -1

    def _op(self, delta, flags):
        buf = self.SemBuf(0, delta, self.SEM_UNDO | flags)
        return self.libc.semop(self.semid, ctypes.byref(buf), 1) == 0

    def __enter__(self):
        semid = self.libc.semget(self.KEY, 1, 0o600 | self.IPC_CREAT | self.IPC_EXCL)
        if semid >= 0:
            if self.libc.semctl(semid, 0, self.SETVAL, ctypes.c_int(1)) != 0:
                raise OSError(ctypes.get_errno(), 'cannot set up the boot lock')
        else:
            semid = self.libc.semget(self.KEY, 1, 0)
        if semid < 0:
            raise OSError(ctypes.get_errno(), 'cannot find the boot lock')
        self.semid = semid
        end = time.time() + self.wait
        while not self._op(-1, self.IPC_NOWAIT):
            if ctypes.get_errno() != errno.EAGAIN or time.time() > end:
                raise OSError(ctypes.get_errno(), 'the boot lock is held by another program')
            time.sleep(0.2)
        return self

    def __exit__(self, *exc):
        self._op(1, 0)
        return False


def boot_partition_check(module, patch_lines):
    wanted = dict((line['name'], line) for line in patch_lines if line['name'] in BOOT_IMAGES)
    mountpoint = tempfile.mkdtemp(prefix='.gxm-boot.', dir='/tmp')
    try:
        rc, out, err = module.run_command(['/bin/mount', '-o', 'ro', BOOT_DEVICE, mountpoint])
        if rc != 0:
            return 'cannot mount %s: %s' % (BOOT_DEVICE, err.strip())
        try:
            try:
                lines = parse_checksum_file(read_text(os.path.join(mountpoint, 'checksum.orva')))
            except (OSError, ChecksumError) as e:
                return "the boot partition's checksum file: %s" % e
            on_partition = dict((line['name'], line) for line in lines)
            for name, line in wanted.items():
                mine = on_partition.get(name)
                if not mine or (mine['crc'], mine['size']) != (line['crc'], line['size']):
                    return "%s on the boot partition is not the patch's" % name
            problems = check_lines(module, mountpoint, [on_partition[n] for n in wanted])
            if problems:
                return 'boot partition: ' + '; '.join(problems)
            return None
        finally:
            module.run_command(['/bin/umount', mountpoint])
    finally:
        os.rmdir(mountpoint)


def payload_staged(module, volume, patch, run):
    """None when the volume holds the payload that this patch's update
    staged (the update this module started for the patch ended with 0 and
    left the record that is there now, and the staged file matches it);
    else the reason why not."""
    if not any(f['name'] == 'hda1.tgz' for f in patch['files']):
        return None
    if not run or run.get('digest') != patch['digest'] or run.get('rc') != 0:
        return 'no completed update of this patch is on record'
    record_path = os.path.join(volume, 'checksum.orva')
    record = read_root_file(record_path)
    if record is None:
        return 'no payload record %s' % record_path
    if record != run_file('payload'):
        return 'the payload record %s is not the one the update of this patch left' % record_path
    fields = record.split()
    if len(fields) < 5 or fields[2] not in STAGED_PAYLOADS:
        return 'the payload record %s names no staged payload' % record_path
    sums = cksum(module, volume, [fields[2]]) if os.path.isfile(os.path.join(volume, fields[2])) else {}
    if sums.get(fields[2]) != (fields[0], fields[1]):
        return 'the staged payload %s does not match its record' % fields[2]
    return None


def root_folder(path, mask):
    """Whether path is a folder (not a link) of root's with none of the mode
    bits of mask."""
    try:
        st = os.lstat(path)
    except OSError:
        return False
    return stat.S_ISDIR(st.st_mode) and st.st_uid == 0 and not st.st_mode & mask


def rollout_state(volume):
    """How far the update of which patch has come, as the rollout recorded
    it on the volume (a file of root's in a folder of root's alone); None
    when there is no such record."""
    folder = os.path.join(volume, STATE_DIR_NAME)
    if not root_folder(folder, 0o077):
        return None
    text = read_root_file(os.path.join(folder, 'state.json'))
    try:
        state = json.loads(text) if text else None
    except ValueError:
        return None
    return state if isinstance(state, dict) else None


def write_rollout_state(volume, state):
    """Records state on the volume, where a reboot keeps it: written anew
    and renamed into place, in a folder of root's alone (anything else at
    its name goes first)."""
    folder = os.path.join(volume, STATE_DIR_NAME)
    if os.path.lexists(folder) and not root_folder(folder, 0o077):
        remove_tree(folder)
    if not os.path.lexists(folder):
        os.mkdir(folder, 0o700)
    fd, tmp = tempfile.mkstemp(prefix='.state.', dir=folder)
    with os.fdopen(fd, 'w') as f:
        json.dump(state, f)
        f.flush()
        os.fsync(f.fileno())
    os.rename(tmp, os.path.join(folder, 'state.json'))


def keep_updater(volume, folder):
    """Copies the patch's updater into the rollout's record folder (made by
    write_rollout_state), root's alone."""
    kept = os.path.join(volume, STATE_DIR_NAME, 'updater')
    src = os.open(os.path.join(folder, 'updater'), os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
    try:
        fd, tmp = tempfile.mkstemp(prefix='.updater.', dir=os.path.dirname(kept))
        with os.fdopen(fd, 'wb') as out:
            while True:
                chunk = os.read(src, 1 << 20)
                if not chunk:
                    break
                out.write(chunk)
            os.fchmod(out.fileno(), 0o700)
        os.rename(tmp, kept)
    finally:
        os.close(src)


# The appliance's boot log: what its last boots did with a staged update.
BOOT_LOG = '/var/log/gxm-boot.log'


def step_post(module, p):
    """After the reboot: whether the appliance runs the patch's build (read
    from its version files), and if so the patch's post-update hooks
    (the kept "updater -k post"), once; what the boot log says when not."""
    patch = p['patch']
    installed = installed_version()
    result = {'installed': installed}
    if not installed or not same_build(installed, patch['version']):
        log = (read_root_file(BOOT_LOG) or '').strip().splitlines()
        module.exit_json(changed=False, outcome='old_system', boot_log=log[-5:])
    state = rollout_state(p['volume'])
    if not state or state.get('digest') != patch['digest'] or state.get('step') != 'update_started':
        module.exit_json(changed=False, outcome='installed', **result)
    kept = os.path.join(p['volume'], STATE_DIR_NAME, 'updater')
    st = os.lstat(kept) if os.path.lexists(kept) else None
    if st is None or not stat.S_ISREG(st.st_mode) or st.st_uid != 0 or st.st_mode & 0o022:
        post = dict(rc=None, output='the updater kept for the post-update hooks is not there', seconds=0)
    else:
        t0 = time.time()
        rc, out, err = module.run_command([kept, '-k', 'post'], cwd='/')
        post = dict(rc=rc, output=(out + err)[-2000:], seconds=round(time.time() - t0, 2))
    state.update(step='post_hooks_done', post_hooks=post)
    write_rollout_state(p['volume'], state)
    if os.path.lexists(kept):
        os.unlink(kept)
    module.exit_json(changed=True, outcome='post_done', post=post, **result)


def run_pre_hooks(module, p, folder, result):
    """Runs the patch's pre-update hooks ("updater -k pre") once for this
    patch: not again when the record says they ran, or that its update
    started. None when they let the update go; else what refused it. What
    they answered goes into result (pre_hooks) when they ran."""
    patch = p['patch']
    state = rollout_state(p['volume'])
    if state and state.get('digest') == patch['digest'] and state.get('step') in ('pre_hooks_done', 'update_started'):
        return None
    t0 = time.time()
    rc, out, err = module.run_command([os.path.join(folder, 'updater'), '-k', 'pre'], cwd=folder)
    hook = dict(rc=rc, meaning=hook_meaning(rc), output=(out + err)[-2000:], seconds=round(time.time() - t0, 2))
    result['pre_hooks'] = dict(rc=rc, seconds=hook['seconds'])
    if rc != 0:
        return hook
    write_rollout_state(p['volume'], dict(digest=patch['digest'], version=version_text(patch['version']),
                                          step='pre_hooks_done', pre_hooks=hook))
    return None


def staged_update(module, p, run):
    """The record of another patch's update that ended well and whose payload
    waits on the volume for the reboot; None when there is none."""
    if not run or run.get('running') or run.get('rc') != 0 or run.get('digest') == p['patch']['digest']:
        return None
    if payload_staged(module, p['volume'], {'files': [{'name': 'hda1.tgz'}], 'digest': run.get('digest')}, run):
        return None
    return run


def staged_build(run):
    """The build number of a recorded update (older records name only the
    version text, "7.2.1-64571")."""
    try:
        return int(run.get('buildnumber') or str(run.get('version', '')).rsplit('-', 1)[-1])
    except ValueError:
        return None


def run_precheck(module, folder, language):
    """Runs the patch's precheck in folder and reads its answer: only an
    answer file of root's own, written by this run, counts."""
    t0 = time.time()
    started = t0 - 1
    rc, out, err = module.run_command([os.path.join(folder, 'updater'), '-p', '-l', language], cwd=folder)
    seconds = round(time.time() - t0, 2)
    answer = read_root_file(PRECHECK_ANSWER, newer_than=started)
    values = parse_key_values(answer) if answer is not None else {}
    reason = values.get('reason', '')
    return dict(rc=rc, answered=answer is not None, can_continue=values.get('can_continue'),
                reason=plain_text(reason), reason_html=reason, stderr=err, seconds=seconds)


def precheck_lets_go(pre):
    return pre['rc'] == 0 or (pre['answered'] and pre['can_continue'] == 'yes')


def prepare_staging(volume, patch):
    """The folder a copy goes to, root's alone: kept when it is so (a copy
    that was cut off goes on there), made anew otherwise. What in it is not
    a file of the patch or a folder of one goes: a copy sends the patch's
    files only."""
    staging = os.path.join(volume, STAGING_NAME)
    try:
        st = os.lstat(staging)
        # rsync gives the folder the mode of the patch folder it copies.
        if not (stat.S_ISDIR(st.st_mode) and st.st_uid == 0 and not st.st_mode & 0o7022):
            remove_tree(staging)
    except OSError as e:
        if e.errno != errno.ENOENT:
            raise
    if not os.path.lexists(staging):
        os.mkdir(staging, 0o700)
    os.chmod(staging, 0o700)
    names = set(f['name'] for f in patch['files'])
    folders = folders_of(names)
    size = 0
    for root, dirs, files in os.walk(staging):
        for d in list(dirs):
            path = os.path.join(root, d)
            if os.path.islink(path) or os.path.relpath(path, staging) not in folders:
                remove_tree(path)
                dirs.remove(d)
        for n in files:
            path = os.path.join(root, n)
            if os.path.relpath(path, staging) in names:
                size += os.lstat(path).st_size
            else:
                os.unlink(path)
    # What copies cut off before this way of copying left behind.
    for name in os.listdir(volume):
        if name.startswith(TEMP_PREFIX) and name != STAGING_NAME:
            remove_tree(os.path.join(volume, name))
    return staging, size


def install(volume, staging):
    """Puts the checked copy in place of the patch folder."""
    target = os.path.join(volume, PATCH_DIR_NAME)
    os.chmod(staging, 0o755)
    if os.path.lexists(target):
        old = tempfile.mkdtemp(prefix=TEMP_PREFIX + 'old.', dir=volume)
        os.rename(target, os.path.join(old, PATCH_DIR_NAME))
        os.rename(staging, target)
        remove_tree(old)
    else:
        os.rename(staging, target)
    return target


def start_update(module, p, lock, folder):
    """Starts the full update in the background. Its shell keeps the
    appliance's lock until the update ends; the record says which patch it
    is and which process (pid and start time)."""
    make_run_dir()
    for name in RUN_FILES:
        path = os.path.join(RUN_DIR, name)
        if os.path.lexists(path):
            os.unlink(path)
    # A new record is what this run writes: the old one goes first.
    if os.path.lexists(PROGRESS_FILE):
        os.unlink(PROGRESS_FILE)
    script = ('"$2" -v "$3"; rc=$?; date +%s.%N > "$1/end"; '
              'if [ $rc -eq 0 ]; then cat "$3/checksum.orva" > "$1/payload.tmp" 2>/dev/null && '
              'mv "$1/payload.tmp" "$1/payload"; fi; echo $rc > "$1/rc.tmp" && mv "$1/rc.tmp" "$1/rc"')
    argv = ['/bin/sh', '-c', script, 'gxm-update', RUN_DIR, os.path.join(folder, 'updater'), p['volume']]
    out = os.open(os.path.join(RUN_DIR, 'out'), os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
    started = time.time()
    with open(os.path.join(RUN_DIR, 'start'), 'w') as f:
        f.write('%.3f\n' % started)
    pid = os.fork()
    if pid == 0:
        # The update outlives this module: a session of its own, nothing of
        # the module's open but the lock, output to its file.
        try:
            # Python ignores these; the shell and the updater get them as a
            # program started from a shell would.
            signal.signal(signal.SIGPIPE, signal.SIG_DFL)
            signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
            os.setsid()
            os.chdir(folder)
            null = os.open(os.devnull, os.O_RDONLY)
            os.dup2(null, 0)
            os.dup2(out, 1)
            os.dup2(out, 2)
            os.dup2(lock.fd, 3)
            os.set_inheritable(3, True)
            os.closerange(4, os.sysconf('SC_OPEN_MAX'))
            os.execv(argv[0], argv)
        finally:
            os._exit(127)
    os.close(out)
    run = dict(pid=pid, starttime=proc_start(pid), started=started, digest=p['patch']['digest'],
               version=version_text(p['patch']['version']), buildnumber=p['patch']['version'].get('buildnumber'))
    fd, tmp = tempfile.mkstemp(prefix='.run.', dir=RUN_DIR)
    with os.fdopen(fd, 'w') as f:
        json.dump(run, f)
    os.rename(tmp, os.path.join(RUN_DIR, 'run.json'))
    # The patch's updater stays where the reboot keeps it: it runs the
    # post-update hooks in the new system, rolling back what its pre-update
    # hooks prepared (the new system need not bring an updater of its own).
    write_rollout_state(p['volume'], dict(digest=p['patch']['digest'], version=run['version'], step='update_started'))
    keep_updater(p['volume'], folder)
    return dict(pid=pid, starttime=run['starttime'], started=started)


def situation(module, p, result, pending=True):
    """What runs on the appliance: returns an outcome that ends the step, or
    None when nothing runs and (with pending) no update of this patch waits
    for its reboot."""
    patch = p['patch']
    run = our_update()
    if run and run['running']:
        result['update'] = dict(pid=run['pid'], starttime=run.get('starttime'), started=run.get('started'))
        if run.get('digest') == patch['digest']:
            return 'running'
        result['why'] = 'an update to %s that an earlier rollout started runs (pid %s)' % (
            run.get('version') or '?', run['pid'])
        return 'busy'
    others = update_processes()
    if others:
        result['why'] = ('an update started on the appliance itself runs (pid %s, progress %s)' % (
            ', '.join(str(x) for x in others), result.get('record') or 'none'))
        return 'busy'
    if not pending:
        return None
    why = (payload_staged(module, p['volume'], patch, run) or
           boot_partition_holds(module, patch['lines']))
    result['pending_reason'] = why or 'the update is waiting for the reboot'
    if why is None:
        return 'pending_reboot'
    return None


def drop_sent_copy(module, p, lock=None):
    """A copy this run's rollout sent to the volume (the patch's files or
    the precheck's) goes when an update of the patch ran meanwhile, so that
    nothing of it stays: with the lock held, as another rollout's copy may
    go on in that folder (without it, only when the lock is free now). A
    check run's copy went to /run and leaves with it."""
    if module.check_mode or not (p['copied'] or p['precheck_copied']):
        return
    own = lock is None
    if own:
        lock = ApplianceLock(0)
        if not lock.acquire():
            return
    try:
        remove_tree(os.path.join(p['volume'], STAGING_NAME))
    finally:
        if own:
            lock.release()


def step_run(module, p):
    patch = p['patch']
    result = {'installed': installed_version(), 'volume_mounted': volume_mounted(p['volume']),
              'record': progress_record()}
    installed = result['installed']

    def end(outcome, **kw):
        result.update(kw)
        module.exit_json(changed=outcome == 'started' or bool(result.get('copied')), outcome=outcome, **result)

    if not installed:
        module.fail_json(msg='cannot read the installed version (/etc.defaults/VERSION)', **result)
    if installed.get('unique') != patch['version'].get('unique'):
        end('wrong_model')
    if same_build(installed, patch['version']):
        state = rollout_state(p['volume']) if result['volume_mounted'] else None
        if result['volume_mounted']:
            drop_sent_copy(module, p)
        end('installed', post_pending=bool(state and state.get('digest') == patch['digest'] and
                                           state.get('step') == 'update_started'))
    gate = version_gate(installed, patch['version'])
    if gate:
        end('version_refused', gate=dict(rc=gate[0], reason=gate[1]))
    if not result['volume_mounted']:
        end('no_volume')

    lock = ApplianceLock(p['lock_wait'])
    # A running update keeps the lock until it ends: no use waiting for it.
    if not lock.acquire(give_up=lambda: bool(update_processes())):
        # An update runs, or another rollout copies or prechecks.
        busy = situation(module, p, result, pending=False)
        if busy:
            end(busy)
        end('busy', why='another rollout works on this appliance (it holds %s)' % LOCK_FILE)
    try:
        # Looked at under the lock: what runs now cannot change until the
        # lock is let go.
        now = situation(module, p, result)
        if now:
            if now == 'pending_reboot':
                # Another rollout's update of this patch ran while this one
                # copied: the copy is not needed.
                drop_sent_copy(module, p, lock)
            end(now)
        staged = staged_update(module, p, our_update())
        if staged:
            build = staged_build(staged)
            result['staged_version'] = staged.get('version') or '?'
            if (build is None or build > patch['version'].get('buildnumber', 0)) and not p['allow_downgrade']:
                end('staged_newer')
        if module.check_mode:
            check_mode_precheck(module, p, result, end)
        if p['precheck_first'] and not p['prechecked']:
            # A run that has to copy the patch prechecks first, from a
            # private copy of the precheck's files: a refusal costs no copy.
            if not precheck_lets_go(private_precheck(module, p, result, end, keep=True)):
                end('refused', patch_removed=False)
            p['prechecked'] = result['prechecked'] = True
        volume = p['volume']
        target = os.path.join(volume, PATCH_DIR_NAME)
        if p['copied']:
            staging = os.path.join(volume, STAGING_NAME)
            problems = check_folder(module, staging, patch, fix_modes=True)
            if problems and p['copying']:
                # The copy this step waited for did not arrive whole (it was
                # cut off): what arrived stays for the next copy to complete.
                staging, size = prepare_staging(volume, patch)
                end('need_copy', staging=staging, staging_bytes=size, problems=problems)
            if problems:
                remove_tree(staging)
                module.fail_json(msg='the patch folder fails its checksum on the appliance, nothing was kept: ' +
                                 '; '.join(problems), problems=problems, **result)
            folder = install(volume, staging)
            result['copied'] = True
        else:
            problems = check_folder(module, target, patch) if os.path.lexists(target) else ['no patch folder']
            if problems:
                staging, size = prepare_staging(volume, patch)
                end('need_copy', staging=staging, staging_bytes=size, problems=problems)
            folder = target
        if not p['prechecked']:
            pre = run_precheck(module, folder, p['language'])
            result['precheck'] = pre
            if not precheck_lets_go(pre):
                remove_tree(folder)
                end('refused', patch_removed=True)
        hook = run_pre_hooks(module, p, folder, result)
        if hook is not None:
            # The patch stays in place for the next run.
            end('pre_hook_refused', hook=hook)
        result['update'] = start_update(module, p, lock, folder)
        end('started')
    finally:
        lock.release()


def check_mode_precheck(module, p, result, end):
    """Check mode: the precheck runs from a private copy of its files in
    /run, removed afterwards; nothing on the volume or the boot partitions
    changes."""
    pre = private_precheck(module, p, result, end)
    end('would_update' if precheck_lets_go(pre) else 'would_refuse')


def files_whole(folder, files):
    """Whether each of files is in folder (root's alone, as the copy's folder
    is) as a regular file of root's of its size."""
    if not root_folder(folder, 0o7022):
        return False
    for f in files:
        try:
            st = os.lstat(os.path.join(folder, f['name']))
        except OSError:
            return False
        if not stat.S_ISREG(st.st_mode) or st.st_uid != 0 or st.st_size != int(f['size']):
            return False
    return True


def copy_files(source, target, files):
    """Copies files (as they are, checked afterwards) from the folder source
    into target, making their folders."""
    for f in files:
        path = os.path.join(target, f['name'])
        if not os.path.isdir(os.path.dirname(path)):
            os.makedirs(os.path.dirname(path), 0o700)
        if os.path.lexists(os.path.join(source, f['name'])):
            shutil.copy2(os.path.join(source, f['name']), path, follow_symlinks=False)


def private_precheck(module, p, result, end, keep=False):
    """The precheck from a private copy of its files in /run, removed
    afterwards; its answer. In check mode the files are asked for into that
    copy (outcome need_precheck_copy). With keep (a run that is to copy the
    patch) they are asked for into the copy's folder on the volume first,
    where a copy cut off keeps what arrived and where they stay for the
    rest of the patch when the precheck lets the update go (result
    precheck_kept); a refusal removes them."""
    names = precheck_names([f['name'] for f in p['patch']['files']])
    subset = dict(p['patch'], files=[f for f in p['patch']['files'] if f['name'] in names])
    staging = None
    if keep:
        staging = prepare_staging(p['volume'], p['patch'])[0]
        if not p['precheck_copied'] and not files_whole(staging, subset['files']):
            end('need_precheck_copy', staging=staging, precheck_files=names,
                staging_bytes=sum(os.lstat(os.path.join(staging, n)).st_size for n in names
                                  if os.path.isfile(os.path.join(staging, n))))
    make_run_dir()
    if not (keep or p['precheck_copied']):
        remove_tree(PRECHECK_DIR)
        os.mkdir(PRECHECK_DIR, 0o700)
        end('need_precheck_copy', staging=PRECHECK_DIR, staging_bytes=0, precheck_files=names)
    try:
        if keep:
            remove_tree(PRECHECK_DIR)
            os.mkdir(PRECHECK_DIR, 0o700)
            copy_files(staging, PRECHECK_DIR, subset['files'])
        problems = check_folder(module, PRECHECK_DIR, subset, fix_modes=True, crc=False)
        if problems:
            if staging:
                remove_tree(staging)
            module.fail_json(msg="the precheck's files fail their check on the appliance: " + '; '.join(problems),
                             problems=problems, **result)
        os.chmod(PRECHECK_DIR, 0o700)
        result['precheck'] = pre = run_precheck(module, PRECHECK_DIR, p['language'])
        if staging and precheck_lets_go(pre):
            result['precheck_kept'] = True
        elif staging:
            remove_tree(staging)
    finally:
        remove_tree(PRECHECK_DIR)
        if os.path.isdir(RUN_DIR) and not os.listdir(RUN_DIR):
            remove_tree(RUN_DIR)
    return pre


def step_status(module, p):
    run = our_update()
    result = {'record': progress_record(), 'running': False, 'rc': None, 'pid': None, 'output': '',
              'patch_version': ''}
    if run:
        result.update(pid=run['pid'], running=run['running'], rc=run['rc'], patch_version=run.get('version', ''))
        if not run['running']:
            result['output'] = (run_file('out') or '')[-4000:]
            try:
                result['ran_seconds'] = round(float(run_file('end')) - float(run_file('start')), 2)
            except (TypeError, ValueError):
                pass
    module.exit_json(changed=False, **result)


STEPS = {'run': step_run, 'status': step_status, 'post': step_post}


def main():
    module = AnsibleModule(
        argument_spec=dict(
            step=dict(type='str', required=True, choices=list(STEPS)),
            volume=dict(type='str', default='/volume1'),
            language=dict(type='str', default='enu'),
            patch=dict(type='dict'),
            copied=dict(type='bool', default=False),
            copying=dict(type='bool', default=False),
            precheck_copied=dict(type='bool', default=False),
            lock_wait=dict(type='int', default=90),
            allow_downgrade=dict(type='bool', default=False),
            precheck_first=dict(type='bool', default=False),
            prechecked=dict(type='bool', default=False),
        ),
        required_if=[('step', 'run', ('patch',)), ('step', 'post', ('patch',))],
        supports_check_mode=True,
    )
    p = module.params
    p['volume'] = p['volume'].rstrip('/') or '/'
    if p['step'] in ('run', 'post'):
        patch = p['patch']
        for key in ('version', 'digest', 'files', 'checksum', 'lines'):
            if key not in patch:
                module.fail_json(msg='patch lacks %s' % key)
        for f in patch['files']:
            name = f.get('name', '')
            if not safe_name(name):
                module.fail_json(msg='patch file name that a patch cannot hold: %r' % name)
    STEPS[p['step']](module, p)


if __name__ == '__main__':
    main()
