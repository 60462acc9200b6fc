# -*- coding: utf-8 -*-
# GNU General Public License v3.0+ (see COPYING or https://www.gnu.org/licenses/gpl-3.0.txt)
# Readers of the updater's files, shared by the module (on the appliance) and
# the action plugin (on the controller): key/value files ("VERSION",
# "orvainfo.conf", "/tmp/customized_reason"), the patch checksum file
# "checksum.orva", the progress record "/tmp/update.progress", and the
# meanings of the updater's exit codes.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

import hashlib
import os
import re
import shlex

try:
    from html import unescape as _unescape
except ImportError:  # Python 2
    from HTMLParser import HTMLParser as _Parser  # pylint: disable=import-error
    _unescape = _Parser().unescape

PATCH_DIR_NAME = 'upd@te'
PROGRESS_FILE = '/tmp/update.progress'
PRECHECK_ANSWER = '/tmp/customized_reason'
MESSAGE_FILE = '/tmp/update.message'
# Where the module keeps the record of the update it started (pid, start
# time, the patch, exit code, times and output): root's alone, in /run.
RUN_DIR = '/run/gxm-update'
# The private copy of the files the precheck needs (check mode, and a run
# that prechecks before it copies).
PRECHECK_DIR = RUN_DIR + '/precheck'
# What a rollout must know across the appliance's reboot, on the volume,
# root's alone: how far the update of which patch has come.
STATE_DIR_NAME = '.gxm-update'
# One lock per appliance: whoever holds it works on the patch folder, runs
# the precheck or runs the update (the update's shell keeps it until the
# update ends).
LOCK_FILE = '/run/gxm-update.lock'
# The copy of a patch folder on its way, on the volume: a copy that was cut
# off is completed there by the next one.
STAGING_NAME = '.upd@te.partial'
# Prefix of the temporary names on the volume.
TEMP_PREFIX = '.upd@te.'

# Boot images the update installs on the second boot partition and that a
# patch must bring.
BOOT_IMAGES = ('zImage', 'rd.gz', 'grub_cksum.orva')
# Names of the staged system payload on the volume.
STAGED_PAYLOADS = ('OrvaUpgrade.tar', 'OrvaUpgrade.tar.gz')

STAGES = {
    'A': 'preparation',
    'P': 'boot partition update',
    'C': 'payload staging',
    'R': 'finished',
    'S': 'finished',
}

_UPDATE_CODES = {
    0: 'the update completed',
    1: 'the working directory cannot be opened',
    2: 'the saved working directory cannot be re-entered at the end',
    3: 'the patch directory cannot be entered',
    5: 'refused: the system disk could not be mounted',
    6: "refused: the running system's version cannot be read",
    7: "refused: the patch's VERSION cannot be read",
    8: "refused: the running system's version cannot be read",
    9: "refused: the patch's VERSION cannot be read",
    10: "refused by the version gate: the patch's build number is not acceptable",
    12: "refused: the patch's \"unique\" (model) differs from the system's",
    13: 'refused by the version gate: a major version below 2',
    15: 'the backup of the current boot images failed',
    19: "the boot loader script's shell did not start, or the boot file table could not be prepared",
    20: 'refused by the version gate: an intermediate version must be installed first',
    26: 'moving or decompressing the payload, or writing its checksum, failed',
    56: 'the virtual-machine cluster check refused the update',
    57: 'the virtual-machine cluster check refused the update',
    58: 'the virtual-machine cluster check refused the update',
    61: 'the system-migration backup failed on a dual-controller appliance',
    62: 'the compatibility precheck blocked the update or informs about it',
    255: 'option error',
}


_HOOK_CODES = {
    56: "the virtual-machine cluster's upgrade preparation refused: the cluster cannot take the new version now",
    57: "the virtual-machine cluster's upgrade preparation failed",
    58: "the virtual-machine cluster's upgrade preparation refused: guests still run",
    255: 'a hard pre-update hook failed (the failover pair could not prepare its partner, or another hook failed)',
}


def hook_meaning(code):
    """The meaning of an exit code of "updater -k pre"."""
    if code == 0:
        return 'the pre-update hooks let the update go'
    return _HOOK_CODES.get(code, 'a hard pre-update hook failed with %s' % code)


def exit_meaning(code, stage=None):
    """The meaning of an exit code of the updater's full update."""
    if code is None:
        return 'no exit code: the updater did not end by itself'
    if code > 128 and code < 128 + 65:
        return 'the updater was killed by signal %d' % (code - 128)
    if code == 16:
        if stage == 'P':
            return 'installing the new boot images failed'
        return 'refused: not enough space on the system partition or the data volumes'
    if code == 21:
        if stage == 'A':
            return 'mounting the second boot partition to remove old tool packages failed'
        return ('mounting or verifying the second boot partition failed, or the factory partition '
                'or BIOS update failed')
    if code in _UPDATE_CODES:
        return _UPDATE_CODES[code]
    if stage == 'A':
        return 'refused by the space and version check (code %d)' % code
    return 'failed (code %d)' % code


def folders_of(names):
    """The folders that the files of names lie in (relative paths, every
    level), without the top folder itself."""
    folders = set()
    for name in names:
        parts = name.split('/')[:-1]
        for i in range(1, len(parts) + 1):
            folders.add('/'.join(parts[:i]))
    return folders


_CONTROL = re.compile(u'[\x00-\x08\x0b-\x1f\x7f-\x9f\ud800-\udfff]')


def printable(text, limit=None):
    """text from an appliance as it may reach a terminal or a report: every
    control character but the line break (an escape sequence's ESC, a
    carriage return, a bell) and every byte that was not UTF-8 shown as
    \\xNN; at most limit characters."""
    if text is None:
        return ''
    if not isinstance(text, str):
        text = str(text)
    if limit is not None and len(text) > limit:
        text = text[:limit] + '...'
    return _CONTROL.sub(lambda m: '\\x%02x' % (ord(m.group(0)) & 0xff), text)


def precheck_names(names):
    """The files of a patch that its precheck needs: the updater, VERSION and
    the texts."""
    return [n for n in names if n in ('updater', 'VERSION') or n.startswith('texts/')]


# The version gate of the updater's full update: an older or the same build
# is refused before anything else happens (a network installation is not a
# rollout's case).
_MINIMUM_VERSIONS = ((200, 'Please upgrade to GXM 2.1 first.'), (402, 'Please upgrade to GXM 4.3 first.'),
                     (499, 'Please upgrade to GXM 5.0 first.'))


def version_gate(system, patch):
    """None when the updater's version gate lets the running system take the
    patch; else (exit code, why) as the updater refuses it."""
    if system.get('major', 0) <= 1 or patch.get('major', 0) <= 1:
        return 13, 'a major version below 2 (system %s, patch %s)' % (system.get('major'), patch.get('major'))
    build = system.get('buildnumber', 0)
    if build <= 7320:
        number = system.get('major', 0) * 100 + system.get('minor', 0)
        text = next((t for limit, t in _MINIMUM_VERSIONS if number <= limit), None)
        if text is None:
            text = 'Please upgrade to GXM 5.2-5565 first.' if build <= 5564 else 'Please upgrade to GXM 6.0-7321 first.'
        return 20, 'the system %s is too old for this patch: %s' % (version_text(system), text)
    if patch.get('buildnumber', 0) <= build:
        return 10, 'the patch %s is not newer than the system %s' % (version_text(patch), version_text(system))
    return None


def sha256_of(fd):
    """SHA-256 (hex) of what is left to read from the file descriptor fd."""
    h = hashlib.sha256()
    while True:
        chunk = os.read(fd, 1 << 20)
        if not chunk:
            return h.hexdigest()
        h.update(chunk)


def parse_key_values(text):
    """key=value lines, the value optionally in double quotes; later lines win."""
    values = {}
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith('#') or line.startswith('[') or '=' not in line:
            continue
        key, value = line.split('=', 1)
        key = key.strip()
        value = value.strip()
        if len(value) >= 2 and value[0] == '"' and value[-1] == '"':
            value = value[1:-1]
        values[key] = value
    return values


def _number(text):
    m = re.match(r'\s*[-+]?\d+', text or '')
    return int(m.group(0)) if m else 0


def version_record(values):
    """The version fields of a VERSION file (system or patch) as a dict."""
    return {
        'unique': values.get('unique', ''),
        'major': _number(values.get('majorversion')),
        'minor': _number(values.get('minorversion')),
        'buildphase': values.get('buildphase', ''),
        'buildnumber': _number(values.get('buildnumber')),
        'productversion': values.get('productversion', ''),
    }


# The files that say which system the appliance runs; the values of a later
# one win.
SYSTEM_VERSION_FILES = ('/etc.defaults/VERSION', '/etc.defaults/orvainfo.conf')


def installed_record(texts):
    """The version record of the installed system from the texts of
    SYSTEM_VERSION_FILES (None for a file that is not there); None when
    they name no build."""
    values = {}
    for text in texts:
        if text is not None:
            values.update(parse_key_values(text))
    if 'buildnumber' not in values:
        return None
    return version_record(values)


def version_text(record):
    """'7.2.1-64571' (product version and build number)."""
    if not record:
        return ''
    product = record.get('productversion') or '%s.%s' % (record.get('major'), record.get('minor'))
    return '%s-%s' % (product, record.get('buildnumber'))


def same_build(system, patch):
    return (system.get('buildnumber') == patch.get('buildnumber') and
            system.get('major') == patch.get('major') and
            system.get('minor') == patch.get('minor'))


class ChecksumError(ValueError):
    pass


def parse_checksum_file(text):
    """Data lines of a checksum file: dicts with crc, size, name, position and
    sample (texts). The trailer ("#Orvacksum ...") ends the data lines."""
    lines = []
    for number, raw in enumerate(text.split('\n'), 1):
        if raw == '' and number == len(text.split('\n')):
            break
        stripped = raw.strip(' \t')
        if stripped.startswith('#'):
            if not re.match(r'#[ \t]*Orvacksum', stripped):
                raise ChecksumError('line %d: not a data line and not the trailer: %r' % (number, raw))
            break
        fields = stripped.split()
        if len(fields) < 5:
            raise ChecksumError('line %d: %d fields, 5 expected: %r' % (number, len(fields), raw))
        crc, size, name, position, sample = fields[:5]
        for label, value in (('CRC', crc), ('size', size)):
            if not value.isdigit():
                raise ChecksumError('line %d: %s is not a number: %r' % (number, label, value))
        if name.startswith('/') or '..' in name.split('/'):
            raise ChecksumError('line %d: name outside the patch folder: %r' % (number, name))
        lines.append({'crc': crc, 'size': size, 'name': name, 'position': position, 'sample': sample})
    if not lines:
        raise ChecksumError('no data line')
    return lines


def parse_cksum_output(text):
    """Lines of "cksum -o 3 a b ...": {name: (crc, size)}."""
    result = {}
    for line in text.splitlines():
        fields = line.split(None, 2)
        if len(fields) == 3:
            result[fields[2]] = (fields[0], fields[1])
    return result


def parse_progress(text):
    """(stage letter, value) of a progress record "%c:%d:", or None."""
    m = re.match(r'([A-Z]):(-?\d+):', text or '')
    if not m:
        return None
    return m.group(1), int(m.group(2))


def progress_text(record):
    if not record:
        return 'no progress record'
    stage, value = record[0], record[1]
    meaning = STAGES.get(stage, 'unknown stage')
    if value < 0:
        return '%s:%d (%s failed with %d)' % (stage, value, meaning, -value)
    if stage in ('R', 'S'):
        return '%s:%d (%s)' % (stage, value, meaning)
    return '%s:%d (%s, %d%%)' % (stage, value, meaning, value)


_BREAK = re.compile(r'<\s*(br|/p|/div|/ul|/ol)\s*/?\s*>', re.IGNORECASE)
_ITEM = re.compile(r'<\s*li(\s[^>]*)?>', re.IGNORECASE)
_TAG = re.compile(r'<[^<>]*>')


def plain_text(html):
    """The web page's text of a precheck answer as plain text: line breaks
    stay line breaks, list items become lines that start with "- ", other
    markup goes, entities are resolved."""
    text = _ITEM.sub('\n- ', html or '')
    text = _BREAK.sub('\n', text)
    text = _unescape(_TAG.sub('', text))
    lines = [' '.join(line.split()) for line in text.split('\n')]
    out = []
    for line in lines:
        if line or (out and out[-1]):
            out.append(line)
    return '\n'.join(out).strip('\n')


_RATE = re.compile(r'^\s*(\d+(?:\.\d+)?)\s*([kmg]?)(bit|b|)\s*$', re.IGNORECASE)


def parse_bandwidth(text):
    """KiB per second from "2mbit", "500kbit", "250k" or "250KB" (bytes),
    or a plain number of KiB per second; None for no limit (empty, 0)."""
    if text is None or str(text).strip() in ('', '0'):
        return None
    m = _RATE.match(str(text))
    if not m:
        raise ValueError('bandwidth: a rate such as 2mbit, 500kbit or 250k (KiB/s), not %r' % (text,))
    number, prefix, unit = float(m.group(1)), m.group(2).lower(), m.group(3).lower()
    if unit == 'bit':
        scale = {'': 1, 'k': 1000, 'm': 1000 ** 2, 'g': 1000 ** 3}[prefix] / 8.0 / 1024.0
    elif unit == 'b' or prefix:
        scale = {'': 1.0 / 1024, 'k': 1, 'm': 1024, 'g': 1024 ** 2}[prefix]
    else:
        scale = 1
    kib = int(number * scale)
    if kib < 1:
        raise ValueError('bandwidth %r is below 1 KiB/s' % (text,))
    return kib


# The appliance's side of a copy: it takes the appliance's lock for rollouts
# (waiting for a copy cut off a moment ago, whose side holds it until it
# times out; giving up when an update or another rollout keeps it), makes the
# folder the copy goes to root's alone (kept when it is so already: a copy
# cut off before goes on there; anything else at its name goes), and then,
# with the lock held, either runs the appliance's rsync (rsync starts it as
# its remote command and appends its own arguments), or unpacks a tar stream
# of the patch's files from its standard input: folders and regular files
# only, each opened without following links, written root's alone and given
# its time from the stream once it is complete. An unpacked copy that is cut
# off keeps what arrived; rsync completes it. A stream that brings no data
# for the idle time is given up (exit 30, as rsync's timeout).
# What the unpacking side of a copy says once it holds the lock.
COPY_READY = b'gxm: ready\n'

_COPY_MAIN = r'''
import fcntl, os, shutil, stat, sys, time
lock, folder, wait, mode = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4]
fd = os.open(lock, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW, 0o600)
st = os.fstat(fd)
if not stat.S_ISREG(st.st_mode) or st.st_uid != 0:
    sys.stderr.write('gxm: %s is not a file of root\n' % lock)
    raise SystemExit(77)
end = time.time() + wait
while True:
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        break
    except OSError:
        if time.time() > end:
            sys.stderr.write('gxm: another rollout or an update holds this appliance (%s)\n' % lock)
            raise SystemExit(75)
        time.sleep(0.5)
try:
    st = os.lstat(folder)
except FileNotFoundError:
    st = None
if st is not None and not (stat.S_ISDIR(st.st_mode) and st.st_uid == 0 and not st.st_mode & 0o7022):
    if stat.S_ISDIR(st.st_mode):
        shutil.rmtree(folder)
    else:
        os.unlink(folder)
    st = None
if st is None:
    os.mkdir(folder, 0o700)
if mode == 'rsync':
    os.set_inheritable(fd, True)
    os.execv('/usr/bin/rsync', ['/usr/bin/rsync'] + sys.argv[5:])
unpack(Stream(0, float(sys.argv[5])), folder)
'''

# The tar reader of the copy's unpacking side; it runs on its own, with
# nothing but Python's standard library, as the copy server's first part.
# It reads strictly: every member's data and padding accounted for, only
# regular files and folders (a GNU long name before one), no sparse or
# other members, names of the patch folder only, nothing but zeros after
# the end.
_UNPACKER = r'''
import os, select, stat, sys, tarfile

FOLDER = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC
# A long name longer than this is no name of a patch.
LONG_NAME_MAX = 4096
MEMBER_TYPES = (tarfile.REGTYPE, tarfile.AREGTYPE, tarfile.DIRTYPE)


def give_up(why, code=65):
    sys.stderr.write('gxm: %s: the copy is given up\n' % why)
    raise SystemExit(code)


class Stream(object):
    # The copy's input: a stream that brings no data for idle seconds is
    # given up.
    def __init__(self, fd, idle):
        self.fd, self.idle, self.received = fd, idle, 0

    def read(self, size):
        # Up to size bytes (b'' at the end).
        if not select.select([self.fd], [], [], self.idle)[0]:
            give_up('no data for %d s after %d bytes' % (self.idle, self.received), 30)
        data = os.read(self.fd, size)
        self.received += len(data)
        return data

    def exactly(self, size, out=None):
        # size bytes, kept (or written to out).
        kept = []
        while size:
            data = self.read(min(size, 1 << 16))
            if not data:
                give_up('the stream broke off after %d bytes' % self.received)
            size -= len(data)
            if out is None:
                kept.append(data)
            else:
                view = memoryview(data)
                while view:
                    view = view[os.write(out, view):]
        return b''.join(kept)


def parse_header(stream):
    block = stream.exactly(512)
    if block == bytes(512):
        return None
    try:
        member = tarfile.TarInfo.frombuf(block, 'utf-8', 'strict')
    except (tarfile.TarError, UnicodeDecodeError, ValueError) as e:
        give_up('the stream holds a bad header after %d bytes (%s)' % (stream.received, e))
    return member


def header(stream):
    # The next member's header, its long name read; None at the end.
    member = parse_header(stream)
    if member is None or member.type != tarfile.GNUTYPE_LONGNAME:
        return member
    if not 0 < member.size <= LONG_NAME_MAX:
        give_up('the stream holds a long name of %d bytes' % member.size)
    data = stream.exactly(-(-member.size // 512) * 512)
    # The name and one NUL, as long as the header says, then zeros.
    raw, rest = data[:member.size], data[member.size:]
    if not raw.endswith(b'\0') or b'\0' in raw[:-1] or rest.count(0) != len(rest):
        give_up('the stream holds a long name whose length is not its size after %d bytes' % stream.received)
    raw = raw[:-1]
    member = parse_header(stream)
    if member is None or member.type == tarfile.GNUTYPE_LONGNAME:
        give_up('the stream holds a long name that no member follows')
    try:
        member.name = raw.decode('utf-8')
    except UnicodeDecodeError:
        give_up('the stream holds a name that is not UTF-8 after %d bytes' % stream.received)
    return member


def member_parts(member):
    # The folders and name of a member inside the patch folder; refuses
    # anything else.
    name = member.name
    if member.type == tarfile.DIRTYPE:
        name = name[:-1] if name.endswith('/') else name
    parts = name.split('/')
    if (member.type not in MEMBER_TYPES or name.startswith('/') or '\\' in name or
            any(p in ('', '.', '..') for p in parts) or
            any(ord(c) < 0x20 or 0x7f <= ord(c) < 0xa0 for c in name)):
        give_up('the stream holds %r, not a file or folder inside the patch folder' % member.name)
    if member.size < 0:
        give_up('the stream holds %r with a size of %d' % (member.name, member.size))
    if member.type == tarfile.DIRTYPE and member.size:
        give_up('the stream holds a folder %r with %d bytes of data' % (member.name, member.size))
    return parts


def enter(parent, name):
    try:
        os.mkdir(name, 0o700, dir_fd=parent)
    except FileExistsError:
        pass
    return os.open(name, FOLDER, dir_fd=parent)


def unpack(stream, folder):
    top = os.open(folder, FOLDER)
    try:
        unpack_into(stream, folder, top)
    finally:
        os.close(top)
    sys.stderr.write('gxm: %d bytes arrived\n' % stream.received)


def unpack_into(stream, folder, top):
    st = os.fstat(top)
    if st.st_uid != 0 or st.st_mode & 0o7022:
        give_up('%s is not a folder of root\'s alone' % folder)
    # The lock is held and the folder is ready: a module run started now
    # waits for this copy behind the lock.
    sys.stdout.write('gxm: ready\n')
    sys.stdout.flush()
    while True:
        member = header(stream)
        if member is None:
            break
        parts = member_parts(member)
        at = os.dup(top)
        try:
            for name in parts if member.type == tarfile.DIRTYPE else parts[:-1]:
                up, at = at, enter(at, name)
                os.close(up)
            if member.type != tarfile.DIRTYPE:
                out = os.open(parts[-1], os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW | os.O_CLOEXEC,
                              0o600, dir_fd=at)
                try:
                    stream.exactly(member.size, out)
                    # Its time only once it is whole: rsync completes a file
                    # cut off.
                    os.utime(out, (member.mtime, member.mtime))
                finally:
                    os.close(out)
                stream.exactly(-member.size % 512)
        except (OSError, OverflowError, ValueError) as e:
            give_up('%r cannot be written (%s)' % (member.name, e))
        finally:
            os.close(at)
    # The rest is the end's padding: zeros to its end, read for the sender
    # to end well.
    while True:
        data = stream.read(1 << 16)
        if not data:
            break
        if data.count(0) != len(data):
            give_up('the stream holds data after its end')
'''

# The copy's appliance side: the reader, then the lock and the folder.
_COPY_SERVER = _UNPACKER + _COPY_MAIN


def copy_server_command(folder, wait, mode, *args):
    """The appliance's side of a copy into folder, as a shell command line:
    mode "rsync" (rsync's --rsync-path; rsync appends its own arguments), or
    "unpack" and the idle time in seconds (the tar stream on its input;
    COPY_READY on its output once it holds the lock and the folder is
    ready)."""
    return '/usr/bin/python3 -c %s %s' % (shlex.quote(_COPY_SERVER), ' '.join(
        shlex.quote(str(a)) for a in (LOCK_FILE, folder, int(wait), mode) + args))
