# No interpreter line: Ansible runs it with the Python it finds on the appliance.
# -*- coding: utf-8 -*-
# GNU General Public License v3.0+ (see COPYING or https://www.gnu.org/licenses/gpl-3.0.txt)
# The appliance side of gxm.appliance.update. Its action plugin runs on the
# controller: it copies the patch folder and calls this module once per step;
# while the update runs it reads the progress with a plain command.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: update_step
short_description: One step of M(gxm.appliance.update) on the appliance
description:
  - The appliance side of M(gxm.appliance.update). That module's action plugin runs on the controller
    and calls this module once for each step; playbooks use M(gxm.appliance.update).
  - C(inspect) reports the installed version, whether a data volume is mounted at C(volume), the last
    progress record, whether an update that C(start) started still runs, whether the patch folder
    C(<volume>/upd@te) with the same C(checksum.orva) is in place, and whether an update waits for its
    reboot (the second boot partition holds the patch's boot images, verified against the partition's
    checksum file under the boot partition lock, and the volume holds a staged payload that matches its
    C(checksum.orva) record).
  - C(install) first removes what copies cut off earlier left under a temporary name on the volume.
    It then unpacks the patch archive at C(path), copied to a temporary name on the volume, into a
    temporary folder (regular files and folders only, nothing through a link, file modes from
    C(modes)), checks the folder against C(checksum), and renames it to C(<volume>/upd@te), in place of
    one that is there. The archive is removed; on any failure the folder is too, and the task fails.
  - The check of a patch folder (C(install), C(verify)) wants its C(checksum.orva) equal to
    C(checksum), every file it lists matching by the appliance's C(cksum -o 3), and no other file but
    the precheck's texts (C(texts/)).
  - C(verify) checks C(<volume>/upd@te) in that way and reports its problems.
  - C(discard) removes C(path), which must be C(<volume>/upd@te) or a temporary name on the volume.
  - C(precheck) runs C(updater -p -l <language>) in C(<volume>/upd@te) and reads its answer
    C(/tmp/customized_reason). With C(start), an update that the precheck lets go on is started at
    once.
  - C(start) starts C(updater -v <volume>) in the background, in a session of its own that outlives the
    module, and keeps its pid, exit code, times and output in C(/run/gxm-update). The old progress
    record goes first. It fails while an update it started still runs.
  - C(status) reports that run.
version_added: 1.0.0
author: GXM update team (@gxm-update)
options:
  step:
    description: The step to run.
    type: str
    required: true
    choices: [inspect, install, verify, discard, precheck, start, status]
  volume:
    description: Mount point of the data volume that takes the patch folder and the staged payload.
    type: str
    default: /volume1
  language:
    description: Language code of the precheck's texts (C(updater -l)); step C(precheck).
    type: str
    default: enu
  checksum:
    description: Text of the patch's C(checksum.orva); steps C(inspect), C(install), C(verify).
    type: str
    default: ''
  patch_lines:
    description: The lines of the patch's C(checksum.orva) as the action plugin reads them (C(crc),
      C(size), C(name) and the sample fields); step C(inspect).
    type: list
    elements: dict
    default: []
  path:
    description: The archive to unpack (step C(install)) or the folder or temporary name to remove
      (step C(discard)).
    type: str
  modes:
    description: File modes of the patch folder's files by relative name, as octal texts; step
      C(install).
    type: dict
    default: {}
  start:
    description: Start the update at once when the precheck lets it go on; step C(precheck).
    type: bool
    default: false
attributes:
  check_mode:
    description: Can run in check mode.
    support: partial
    details:
      - C(inspect), C(verify), C(precheck) and C(status) run; C(precheck) puts the precheck's answer file
        back as it was and does not start the update.
      - The other steps only report that they would change something.
  diff_mode:
    description: Reports no differences.
    support: none
notes:
  - The module is not meant to be called by hand, except C(inspect) and C(status), which change nothing.
"""

EXAMPLES = r"""
- name: Look at an appliance as gxm.appliance.update does before it copies anything
  gxm.appliance.update_step:
    step: inspect
    volume: /volume1

- name: The state of the update that gxm.appliance.update started
  gxm.appliance.update_step:
    step: status
"""

RETURN = r"""
installed:
  description:
    - The installed version record (C(unique), product version, build number and phase) from
      C(/etc.defaults/VERSION) and C(/etc.defaults/orvainfo.conf).
    - Null when they hold no build number.
  returned: step inspect
  type: dict
volume_mounted:
  description: Whether a file system is mounted at C(volume).
  returned: step inspect
  type: bool
record:
  description: The last progress record of C(/tmp/update.progress) as state letter and value.
  returned: steps inspect and status, when there is one
  type: list
  elements: raw
  sample: [R, 0]
running:
  description: Whether the update that C(start) started still runs.
  returned: steps inspect and status
  type: bool
update_pid:
  description: Process id of the update that C(start) started.
  returned: step inspect, when there was one
  type: int
update_rc:
  description: Exit code of that update, when it ended.
  returned: step inspect, when there was one
  type: int
patch_in_place:
  description: Whether C(<volume>/upd@te) holds a C(checksum.orva) equal to C(checksum).
  returned: step inspect
  type: bool
pending_reboot:
  description: Whether an update to the patch waits for the reboot.
  returned: step inspect
  type: bool
pending_reason:
  description: Why the update is not taken as waiting for its reboot, or that it is.
  returned: step inspect, when the volume is mounted, no update runs and C(patch_lines) is given
  type: str
path:
  description: The patch folder, C(<volume>/upd@te).
  returned: step install
  type: str
problems:
  description: Files of the patch folder that do not match C(checksum), one text each.
  returned: step verify, and step install when it failed
  type: list
  elements: str
rc:
  description: Exit code of the precheck (step precheck), or of the update when it ended (step status;
    null while it runs or when it ended without one).
  returned: steps precheck and status
  type: int
answered:
  description: Whether the precheck wrote its answer file.
  returned: step precheck
  type: bool
can_continue:
  description: The precheck's C(can_continue) (C(yes) or C(no)).
  returned: step precheck, when it answered
  type: str
reason:
  description: The precheck's reason.
  returned: step precheck
  type: str
stderr:
  description: What the precheck printed on its standard error.
  returned: step precheck
  type: str
update:
  description: The update that the precheck started at once, as step C(start) reports it.
  returned: step precheck with C(start), when the precheck lets the update go on
  type: dict
  contains:
    pid:
      description: Process id of the started update's shell.
      type: int
    started:
      description: When it was started, in seconds since the epoch.
      type: float
  sample: {pid: 4711, started: 1797170000.5}
started:
  description: When the update was started, in seconds since the epoch.
  returned: step start
  type: float
pid:
  description: Process id of the started update's shell (step start), or of the update that runs
    or ran (step status; null when none was started).
  returned: steps start and status
  type: int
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
import os
import shutil
import signal
import tarfile
import tempfile
import time

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.gxm.appliance.plugins.module_utils.gxm_update import (
    BOOT_IMAGES, PATCH_DIR_NAME, PRECHECK_ANSWER, PROGRESS_FILE, RUN_DIR, STAGED_PAYLOADS, TEMP_PREFIX,
    ChecksumError, parse_checksum_file, parse_cksum_output, parse_key_values, parse_progress, version_record)

CKSUM = '/usr/bin/cksum'
BOOT_DEVICE = '/dev/orvaboot2'


def read_text(path):
    with open(path, 'rb') as f:
        return f.read().decode('utf-8', 'replace')


def installed_version():
    values = {}
    for path in ('/etc.defaults/VERSION', '/etc.defaults/orvainfo.conf'):
        if os.path.isfile(path):
            values.update(parse_key_values(read_text(path)))
    if 'buildnumber' not in values:
        return None
    record = version_record(values)
    record['unique'] = values.get('unique', '')
    return record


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
    try:
        return parse_progress(read_text(PROGRESS_FILE))
    except OSError:
        return None


def cksum(module, folder, names):
    """{name: (crc, size)} from the appliance's "cksum -o 3", run in folder."""
    if not names:
        return {}
    rc, out, err = module.run_command([CKSUM, '-o', '3'] + list(names), cwd=folder)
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


def unlisted_files(folder, lines):
    """Regular files of folder without a checksum line; the precheck's texts
    (texts/) and the checksum file itself are not covered by it."""
    listed = set(line['name'] for line in lines)
    extra = []
    for root, dirs, files in os.walk(folder):
        for f in files:
            rel = os.path.relpath(os.path.join(root, f), folder)
            if rel == 'checksum.orva' or rel.startswith('texts/') or rel in listed:
                continue
            extra.append(rel)
    return sorted(extra)


def verify_folder(module, folder, checksum_text):
    """Checks a patch folder on the appliance against the patch's checksum
    file; returns a list of problems."""
    path = os.path.join(folder, 'checksum.orva')
    try:
        text = read_text(path)
    except OSError as e:
        return ['checksum.orva: %s' % e]
    if text != checksum_text:
        return ["checksum.orva differs from the patch's own"]
    try:
        lines = parse_checksum_file(text)
    except ChecksumError as e:
        return ['checksum.orva: %s' % e]
    problems = check_lines(module, folder, lines)
    problems += ['%s: not covered by checksum.orva' % name for name in unlisted_files(folder, lines)]
    return problems


def remove_tree(path):
    if os.path.islink(path) or os.path.isfile(path):
        os.unlink(path)
    elif os.path.isdir(path):
        shutil.rmtree(path)


def update_process():
    """(pid, alive, rc) of the update started by this module, or None."""
    try:
        pid = int(read_text(os.path.join(RUN_DIR, 'pid')).strip())
    except (OSError, ValueError):
        return None
    rc = None
    try:
        rc = int(read_text(os.path.join(RUN_DIR, 'rc')).strip())
    except (OSError, ValueError):
        pass
    alive = False
    try:
        with open('/proc/%d/cmdline' % pid, 'rb') as f:
            alive = b'gxm-update' in f.read()
    except OSError:
        pass
    return pid, alive, rc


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


def payload_staged(module, volume, patch_lines):
    """None when the volume holds a staged payload whose checksum record
    matches it (or the patch has no payload); else the reason why not."""
    if not any(line['name'] == 'hda1.tgz' for line in patch_lines):
        return None
    record_path = os.path.join(volume, 'checksum.orva')
    try:
        fields = read_text(record_path).split()
    except OSError:
        return 'no payload record %s' % record_path
    if len(fields) < 5 or fields[2] not in STAGED_PAYLOADS:
        return 'the payload record %s names no staged payload' % record_path
    sums = cksum(module, volume, [fields[2]]) if os.path.isfile(os.path.join(volume, fields[2])) else {}
    if sums.get(fields[2]) != (fields[0], fields[1]):
        return 'the staged payload %s does not match its record' % fields[2]
    return None


def step_inspect(module, p):
    result = {'installed': installed_version(), 'volume_mounted': volume_mounted(p['volume']),
              'record': progress_record(), 'running': False, 'pending_reboot': False,
              'patch_in_place': False}
    proc = update_process()
    if proc:
        result['update_pid'], result['running'], result['update_rc'] = proc
    target = os.path.join(p['volume'], PATCH_DIR_NAME)
    try:
        result['patch_in_place'] = read_text(os.path.join(target, 'checksum.orva')) == p['checksum']
    except OSError:
        pass
    if result['volume_mounted'] and not result['running'] and p['patch_lines']:
        why = (boot_partition_holds(module, p['patch_lines']) or
               payload_staged(module, p['volume'], p['patch_lines']))
        result['pending_reboot'] = why is None
        result['pending_reason'] = why or 'the update is waiting for the reboot'
    module.exit_json(changed=False, **result)


def own_temp(module, p, path):
    if (os.path.dirname(path) != p['volume'].rstrip('/') or
            not os.path.basename(path).startswith(TEMP_PREFIX)):
        module.fail_json(msg='not a temporary patch folder: %s' % path)


def unpack(module, archive, temp, modes):
    """Unpacks the patch folder's archive into temp: regular files and
    folders only, every name inside the folder, nothing through a link."""
    with tarfile.open(archive, 'r:') as tar:
        for member in tar:
            name = os.path.normpath(member.name)
            if name.startswith('/') or name == '..' or name.startswith('../'):
                raise ValueError('the patch archive names a path outside the folder: %s' % member.name)
            target = os.path.join(temp, name)
            if member.isdir():
                os.makedirs(target, 0o755, exist_ok=True)
                continue
            if not member.isfile():
                raise ValueError('the patch archive holds something that is not a file: %s' % member.name)
            os.makedirs(os.path.dirname(target), 0o755, exist_ok=True)
            fd = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
            with os.fdopen(fd, 'wb') as out:
                shutil.copyfileobj(tar.extractfile(member), out, 1 << 20)
            os.chmod(target, int(modes.get(name, '0644'), 8))


def step_install(module, p):
    """Unpacks the copied archive into a new temporary folder on the volume,
    checks every file against the checksum file, and renames the folder to
    upd@te only then."""
    archive = p['path']
    own_temp(module, p, archive)
    if not archive.endswith('.tar') or not os.path.isfile(archive) or os.path.islink(archive):
        module.fail_json(msg='not a copied patch archive: %s' % archive)
    volume = p['volume']
    # What copies cut off earlier left behind under a temporary name.
    for name in os.listdir(volume):
        if name.startswith(TEMP_PREFIX) and os.path.join(volume, name) != archive:
            remove_tree(os.path.join(volume, name))
    temp = tempfile.mkdtemp(prefix=TEMP_PREFIX, dir=volume)
    os.chmod(temp, 0o755)
    try:
        unpack(module, archive, temp, p['modes'] or {})
    except (OSError, ValueError, tarfile.TarError) as e:
        remove_tree(temp)
        module.fail_json(msg='cannot unpack the patch folder on the appliance, nothing was kept: %s' % e)
    finally:
        if os.path.exists(archive):
            os.unlink(archive)
    problems = verify_folder(module, temp, p['checksum'])
    if problems:
        remove_tree(temp)
        module.fail_json(msg='the patch folder fails its checksum on the appliance, nothing was kept: ' +
                         '; '.join(problems), problems=problems)
    target = os.path.join(p['volume'], PATCH_DIR_NAME)
    if os.path.lexists(target):
        old = tempfile.mkdtemp(prefix=TEMP_PREFIX + 'old.', dir=p['volume'])
        os.rename(target, os.path.join(old, PATCH_DIR_NAME))
        os.rename(temp, target)
        remove_tree(old)
    else:
        os.rename(temp, target)
    module.exit_json(changed=True, path=target)


def step_verify(module, p):
    target = os.path.join(p['volume'], PATCH_DIR_NAME)
    problems = verify_folder(module, target, p['checksum'])
    module.exit_json(changed=False, problems=problems)


def step_discard(module, p):
    path = p['path']
    if path != os.path.join(p['volume'], PATCH_DIR_NAME):
        own_temp(module, p, path)
    existed = os.path.lexists(path)
    remove_tree(path)
    module.exit_json(changed=existed)


def read_answer():
    try:
        return read_text(PRECHECK_ANSWER)
    except OSError:
        return None


def step_precheck(module, p):
    folder = os.path.join(p['volume'], PATCH_DIR_NAME)
    before = read_answer()
    rc, out, err = module.run_command([os.path.join(folder, 'updater'), '-p', '-l', p['language']],
                                      cwd=folder)
    answer = read_answer()
    if module.check_mode:
        # The precheck replaces its answer file; in check mode it is put back.
        # "/tmp" is open to everyone: the file is made anew, never written
        # through a link.
        if answer is not None:
            os.unlink(PRECHECK_ANSWER)
        if before is not None:
            fd = os.open(PRECHECK_ANSWER, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o644)
            with os.fdopen(fd, 'w') as f:
                f.write(before)
    values = parse_key_values(answer) if answer is not None else {}
    result = dict(rc=rc, answered=answer is not None, can_continue=values.get('can_continue'),
                  reason=values.get('reason', ''), stderr=err)
    # With start, a precheck that lets the update go on starts it at once.
    if p['start'] and not module.check_mode and (rc == 0 or values.get('can_continue') == 'yes'):
        result['update'] = start_update(module, p)
        module.exit_json(changed=True, **result)
    module.exit_json(changed=False, **result)


def step_start(module, p):
    module.exit_json(changed=True, **start_update(module, p))


def start_update(module, p):
    """Starts the full update in the background; returns its pid and time."""
    folder = os.path.join(p['volume'], PATCH_DIR_NAME)
    proc = update_process()
    if proc and proc[1]:
        module.fail_json(msg='an update already runs (pid %d)' % proc[0])
    remove_tree(RUN_DIR)
    os.makedirs(RUN_DIR, 0o700)
    # A new record is what this run writes: the old one goes first.
    if os.path.lexists(PROGRESS_FILE) and not os.path.islink(PROGRESS_FILE):
        os.unlink(PROGRESS_FILE)
    script = ('echo $$ > "$1/pid.tmp" && mv "$1/pid.tmp" "$1/pid"; date +%s.%N > "$1/start"; '
              '"$2" -v "$3"; rc=$?; date +%s.%N > "$1/end"; echo $rc > "$1/rc.tmp" && mv "$1/rc.tmp" "$1/rc"')
    argv = ['/bin/sh', '-c', script, 'gxm-update', RUN_DIR, os.path.join(folder, 'updater'), p['volume']]
    out = os.open(os.path.join(RUN_DIR, 'out'), os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
    started = time.time()
    pid = os.fork()
    if pid == 0:
        # The update outlives this module: a session of its own, nothing of
        # the module's open, output to its file.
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
            os.closerange(3, os.sysconf('SC_OPEN_MAX'))
            os.execv(argv[0], argv)
        finally:
            os._exit(127)
    os.close(out)
    # The shell writes its pid first; wait for it so that status sees the run.
    while not os.path.exists(os.path.join(RUN_DIR, 'pid')):
        if os.waitpid(pid, os.WNOHANG)[0] == pid:
            break
        time.sleep(0.05)
    return dict(pid=pid, started=started)


def step_status(module, p):
    proc = update_process()
    result = {'record': progress_record(), 'running': False, 'rc': None, 'pid': None, 'output': ''}
    if proc:
        result['pid'], result['running'], result['rc'] = proc
    if not result['running']:
        try:
            result['output'] = read_text(os.path.join(RUN_DIR, 'out'))[-4000:]
            result['ran_seconds'] = round(float(read_text(os.path.join(RUN_DIR, 'end'))) -
                                          float(read_text(os.path.join(RUN_DIR, 'start'))), 2)
        except (OSError, ValueError):
            pass
    module.exit_json(changed=False, **result)


STEPS = {
    'inspect': step_inspect, 'install': step_install, 'verify': step_verify,
    'discard': step_discard, 'precheck': step_precheck, 'start': step_start, 'status': step_status,
}


def main():
    module = AnsibleModule(
        argument_spec=dict(
            step=dict(type='str', required=True, choices=list(STEPS)),
            volume=dict(type='str', default='/volume1'),
            language=dict(type='str', default='enu'),
            checksum=dict(type='str', default=''),
            patch_lines=dict(type='list', elements='dict', default=[]),
            path=dict(type='str'),
            modes=dict(type='dict', default={}),
            start=dict(type='bool', default=False),
        ),
        supports_check_mode=True,
    )
    p = module.params
    step = p['step']
    if module.check_mode and step not in ('inspect', 'verify', 'precheck', 'status'):
        module.exit_json(changed=True, msg='step %s skipped in check mode' % step)
    p['volume'] = p['volume'].rstrip('/') or '/'
    STEPS[step](module, p)


if __name__ == '__main__':
    main()
