#!/usr/bin/python3
"""Feeds the tar reader of a streamed copy's appliance side (the collection's
copy server) with streams for a fixed time: tar streams made here, then
mutations of them that rewrite header fields with a good checksum (types,
names, sizes), flip bytes, cut, repeat, drop or splice blocks.

A finding is a stream on which the reader raises anything but its own
refusal (exit 65, or 30 for a stream that stops), writes anything outside
its folder, or accepts a stream whose files Python's tarfile reads
differently. Findings are written to the findings folder; the exit code is
1 then. Runs as root (the reader takes only a folder of root's).

    copy_stream_fuzz.py SECONDS CORPUS_DIR FINDINGS_PREFIX
"""
import contextlib
import hashlib
import importlib.util
import io
import os
import random
import shutil
import sys
import tarfile
import tempfile
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
MODULE = os.path.join(HERE, '..', 'ansible', 'gxm', 'appliance', 'plugins', 'module_utils', 'gxm_update.py')

NAMES = ['VERSION', 'updater', 'texts/enu/strings', 'texts', 'texts/', '.', '..', './VERSION', '../x', '/etc/x',
         'a/../b', 'a//b', 'a\\b', 'a\x1bb', 'x' * 99, 'hidden', 'VERSION/x']
TYPES = [b'0', b'\0', b'5', b'1', b'2', b'3', b'4', b'6', b'7', b'S', b'x', b'g', b'L', b'K', b'V', b'M', b'Z']


def load_reader():
    spec = importlib.util.spec_from_file_location('gxm_update', MODULE)
    gxm = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(gxm)
    names = {'__name__': 'copy_stream'}
    exec(compile(gxm._UNPACKER, 'copy_server', 'exec'), names)  # pylint: disable=exec-used
    return names


def seeds(rng):
    """A few streams as the controller's tar makes them."""
    out = []
    for members in ([('VERSION', b'unique="x"\n')],
                    [('VERSION', b'v'), ('texts/enu/strings', b'hello\n' * 200), ('updater', os.urandom(3000))],
                    [('texts/' + 'l' * 150 + '/strings', b'long\n'), ('zImage', b'')]):
        buf = io.BytesIO()
        with tarfile.open(fileobj=buf, mode='w', format=tarfile.GNU_FORMAT) as tar:
            for name, data in members:
                info = tarfile.TarInfo(name)
                info.size, info.mtime = len(data), 1500000000
                tar.addfile(info, io.BytesIO(data))
        out.append(buf.getvalue())
    return out


def fix_checksum(block):
    block[148:156] = b'        '
    block[148:156] = b'%06o\0 ' % sum(block)


def mutate(data, corpus, rng):
    blocks = [bytearray(data[i:i + 512]) for i in range(0, len(data), 512)] or [bytearray(512)]
    for _ in range(rng.randint(1, 3)):
        kind = rng.randrange(8)
        i = rng.randrange(len(blocks))
        b = blocks[i]
        if kind == 0 and len(b) == 512:
            b[156:157] = rng.choice(TYPES)
            fix_checksum(b)
        elif kind == 1 and len(b) == 512:
            name = rng.choice(NAMES).encode('utf-8') if rng.random() < 0.9 else os.urandom(rng.randint(1, 20))
            b[0:100] = name.ljust(100, b'\0')[:100]
            fix_checksum(b)
        elif kind == 2 and len(b) == 512:
            size = rng.choice([0, 1, 511, 512, 513, 5000, -1, -512, 1 << 40, rng.randint(0, 4096)])
            if 0 <= size < 8 ** 11:
                b[124:136] = b'%011o\0' % size
            else:
                b[124:136] = (b'\x80' if size >= 0 else b'\xff') + size.to_bytes(11, 'big', signed=True)
            fix_checksum(b)
        elif kind == 3:
            b[rng.randrange(len(b))] ^= 1 << rng.randrange(8)
        elif kind == 4:
            blocks.insert(i, bytearray(blocks[rng.randrange(len(blocks))]))
        elif kind == 5 and len(blocks) > 1:
            del blocks[i]
        elif kind == 6:
            other = rng.choice(corpus)
            j = rng.randrange(0, max(1, len(other) // 512)) * 512
            blocks[i:] = [bytearray(other[j:])]
        else:
            cut = rng.randrange(len(data) + 1)
            return bytes(data[:cut])
    return b''.join(bytes(b) for b in blocks)


def expected_files(data):
    """{name: bytes} of the regular files as tarfile reads the stream."""
    files = {}
    with tarfile.open(fileobj=io.BytesIO(data), mode='r:') as tar:
        for member in tar:
            if member.isreg():
                files[member.name] = tar.extractfile(member).read()
    return files


def files_in(top):
    found = {}
    for root, _, names in os.walk(top):
        for n in names:
            path = os.path.join(root, n)
            with open(path, 'rb') as f:
                found[os.path.relpath(path, top)] = f.read()
    return found


def run_one(reader, data, work):
    """None when the reader did right with data, else what was wrong."""
    top = os.path.join(work, 'volume', 'staging')
    if os.path.lexists(os.path.join(work, 'volume')):
        shutil.rmtree(os.path.join(work, 'volume'))
    os.makedirs(top, 0o700)
    os.chmod(top, 0o700)
    stream_path = os.path.join(work, 'stream')
    with open(stream_path, 'wb') as f:
        f.write(data)
    fd = os.open(stream_path, os.O_RDONLY)
    accepted = False
    try:
        with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
            reader['unpack'](reader['Stream'](fd, 5), top)
        accepted = True
    except SystemExit as e:
        if e.code not in (30, 65):
            return 'the reader ended with %r' % (e.code,)
    except Exception:  # pylint: disable=broad-except
        return 'the reader raised:\n' + traceback.format_exc()
    finally:
        os.close(fd)
    if os.listdir(os.path.join(work, 'volume')) != ['staging']:
        return 'the reader wrote outside its folder: %r' % os.listdir(os.path.join(work, 'volume'))
    if accepted:
        try:
            want = expected_files(data)
        except (tarfile.TarError, UnicodeDecodeError) as e:
            return 'the reader took a stream that tarfile refuses: %s' % e
        got = files_in(top)
        if got != want:
            return 'the reader took other files than tarfile reads: %r against %r' % (sorted(got), sorted(want))
    return None


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    if os.getuid() != 0:
        sys.exit('copy_stream_fuzz: runs as root (the reader takes only a folder of root\'s)')
    seconds, corpus_dir, findings = float(sys.argv[1]), sys.argv[2], sys.argv[3]
    rng = random.Random(int(os.environ.get('FUZZ_SEED', time.time())))
    reader = load_reader()
    corpus = seeds(rng)
    if os.path.isdir(corpus_dir):
        for n in sorted(os.listdir(corpus_dir)):
            with open(os.path.join(corpus_dir, n), 'rb') as f:
                corpus.append(f.read())
    seen = set()
    runs = failures = 0
    start = time.time()
    work = tempfile.mkdtemp(prefix='copy-stream-fuzz.')
    try:
        while time.time() - start < seconds:
            data = mutate(rng.choice(corpus), corpus, rng) if runs >= len(corpus) else corpus[runs]
            runs += 1
            problem = run_one(reader, data, work)
            if problem:
                failures += 1
                name = findings + 'crash-' + hashlib.sha1(data).hexdigest()
                with open(name, 'wb') as f:
                    f.write(data)
                print('finding: %s\n  input: %s' % (problem, name))
                if failures >= 5:
                    break
            # A stream that ends in a way not seen before joins the corpus.
            shape = (len(data) // 512, problem is None, data[156:157])
            if shape not in seen and len(corpus) < 2000:
                seen.add(shape)
                corpus.append(data)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    elapsed = max(time.time() - start, 1e-6)
    print('stat::number_of_executed_units: %d' % runs)
    print('stat::average_exec_per_sec: %d' % (runs / elapsed))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
