# Readers of the collection's module_utils (gxm_update.py): the checksum file,
# the progress record, key/value files and the meanings of exit codes, on the
# texts the updater and mkpatch write.
import fcntl
import importlib.util
import os
import select
import shlex
import shutil
import stat
import subprocess
import sys
import tarfile
import tempfile
import unittest

SOURCE = os.environ.get('GXM_COLLECTION_SOURCE',
                        os.path.join(os.path.dirname(__file__), '..', '..', 'ansible', 'gxm', 'appliance'))
spec = importlib.util.spec_from_file_location(
    'gxm_update', os.path.join(SOURCE, 'plugins', 'module_utils', 'gxm_update.py'))
gxm = importlib.util.module_from_spec(spec)
spec.loader.exec_module(gxm)

# A checksum file as mkpatch writes it.
MKPATCH_SUMS = ('1352636104 3300 zImage 6136 344\n'
                '3351043465 3500 rd.gz 5187 362\n'
                '218232758 5 grub_cksum.orva 5 432\n'
                '#Orvacksum 6805 11328 1138\n')


class ChecksumFile(unittest.TestCase):
    def test_data_lines_end_at_the_trailer(self):
        lines = gxm.parse_checksum_file(MKPATCH_SUMS)
        self.assertEqual([l['name'] for l in lines], ['zImage', 'rd.gz', 'grub_cksum.orva'])
        self.assertEqual((lines[0]['crc'], lines[0]['size'], lines[0]['position'], lines[0]['sample']),
                         ('1352636104', '3300', '6136', '344'))

    def test_lines_the_updater_copies_to_a_boot_partition_have_no_trailer(self):
        # Tabs and leading blanks separate fields too; more than five fields is fine.
        lines = gxm.parse_checksum_file(' 1 3300\tzImage 6136 344 extra\n2 5 rd.gz 5 4\n')
        self.assertEqual([(l['crc'], l['name']) for l in lines], [('1', 'zImage'), ('2', 'rd.gz')])

    def test_damaged_files_are_refused_with_the_line(self):
        for text, words in (('', 'no data line'),
                            ('#Orvacksum 1 2 3\n', 'no data line'),
                            ('1 2 zImage 3\n', 'line 1: 4 fields'),
                            ('12x 3300 zImage 1 2\n', 'CRC is not a number'),
                            ('1 2 zImage 3 4\n\n', 'line 2: 0 fields'),
                            ('1 2 zImage 3 4\n# comment\n', 'line 2: not a data line'),
                            ('1 2 ../etc/passwd 3 4\n', 'outside the patch folder'),
                            ('1 2 /etc/passwd 3 4\n', 'outside the patch folder')):
            with self.assertRaises(gxm.ChecksumError, msg=repr(text)) as e:
                gxm.parse_checksum_file(text)
            self.assertIn(words, str(e.exception))

    def test_cksum_output_is_read_by_name(self):
        out = '1352636104 3300 zImage\n3351043465 3500 rd.gz\n'
        self.assertEqual(gxm.parse_cksum_output(out),
                         {'zImage': ('1352636104', '3300'), 'rd.gz': ('3351043465', '3500')})


class Progress(unittest.TestCase):
    def test_records_with_blanks_and_older_bytes_behind_them(self):
        self.assertEqual(gxm.parse_progress('C:35:      '), ('C', 35))
        # "R:0:" written over "C:100:": the older record's tail stays.
        self.assertEqual(gxm.parse_progress('R:0:        '), ('R', 0))
        self.assertEqual(gxm.parse_progress('P:-21:      0:  '), ('P', -21))

    def test_no_record(self):
        for text in ('', 'R:', 'R:x:', ':0:', 'r:0:'):
            self.assertIsNone(gxm.parse_progress(text), repr(text))

    def test_text_of_a_record(self):
        self.assertEqual(gxm.progress_text(('C', 35)), 'C:35 (payload staging, 35%)')
        self.assertEqual(gxm.progress_text(('P', -21)), 'P:-21 (boot partition update failed with 21)')


class Meanings(unittest.TestCase):
    def test_codes_that_depend_on_the_stage(self):
        self.assertEqual(gxm.exit_meaning(16, 'P'), 'installing the new boot images failed')
        self.assertIn('not enough space', gxm.exit_meaning(16, 'A'))
        self.assertIn('old tool packages', gxm.exit_meaning(21, 'A'))
        self.assertIn('verifying', gxm.exit_meaning(21, 'P'))

    def test_a_killed_updater_and_no_code(self):
        self.assertEqual(gxm.exit_meaning(137), 'the updater was killed by signal 9')
        self.assertIn('did not end', gxm.exit_meaning(None))
        self.assertEqual(gxm.exit_meaning(0), 'the update completed')
        self.assertEqual(gxm.exit_meaning(255), 'option error')


class Versions(unittest.TestCase):
    def test_version_file_with_quotes_and_comments(self):
        values = gxm.parse_key_values('# comment\nmajorversion="7"\nminorversion=2\nbuildnumber="64571"\n'
                                      'productversion="7.2.1"\nunique="orvanas_x86_64_gxm4"\n[section]\n')
        record = gxm.version_record(values)
        self.assertEqual(gxm.version_text(record), '7.2.1-64571')
        self.assertEqual(record['unique'], 'orvanas_x86_64_gxm4')
        self.assertTrue(gxm.same_build(record, dict(record)))
        self.assertFalse(gxm.same_build(record, dict(record, buildnumber=64570)))

    def test_installed_system_from_its_version_files(self):
        # orvainfo.conf's values win over VERSION's; a missing file is None.
        record = gxm.installed_record(['unique="orvanas_x86_64_gxm4"\nbuildnumber="64570"\nmajorversion=7\n',
                                       'buildnumber=64571\n'])
        self.assertEqual((record['unique'], record['buildnumber'], record['major']), ('orvanas_x86_64_gxm4', 64571, 7))
        self.assertEqual(gxm.installed_record([None, 'buildnumber=1\n'])['buildnumber'], 1)
        self.assertIsNone(gxm.installed_record([None, None]))
        self.assertIsNone(gxm.installed_record(['unique=x\n', None]))

    def test_numbers_as_the_updater_reads_them(self):
        self.assertEqual(gxm.version_record({'buildnumber': ' 64571abc', 'majorversion': 'x'})['buildnumber'], 64571)
        self.assertEqual(gxm.version_record({'majorversion': 'x'})['major'], 0)


class PlainText(unittest.TestCase):
    # The precheck's reasons as the web page shows them, and as a person
    # reads them in a terminal or a report.
    def test_markup_of_the_precheck_becomes_plain_text(self):
        for html, plain in (
                ('Disaster recovery runs.<br>', 'Disaster recovery runs.'),
                ('Full.<br>[/volume1]', 'Full.\n[/volume1]'),
                ('Incompatible:<li style="list-style-position: inside;">MarvelCrate</li>'
                 '<li style="list-style-position: inside;">yNimbus</li><br>'
                 'Never supported:<li style="list-style-position: inside;">Clock Archive</li><br>',
                 'Incompatible:\n- MarvelCrate\n- yNimbus\nNever supported:\n- Clock Archive'),
                ('A &amp; B <b>now</b><BR/>next', 'A & B now\nnext'),
                ('', ''), ('no markup', 'no markup')):
            self.assertEqual(gxm.plain_text(html), plain, repr(html))


class Bandwidth(unittest.TestCase):
    def test_rates_in_kib_per_second(self):
        for text, kib in (('2mbit', 244), ('500kbit', 61), ('1gbit', 122070), ('250k', 250), ('250KB', 250),
                          ('1M', 1024), ('300', 300), ('1.5mbit', 183), (' 2 mbit ', 244)):
            self.assertEqual(gxm.parse_bandwidth(text), kib, text)

    def test_no_limit_and_bad_rates(self):
        for text in (None, '', '0'):
            self.assertIsNone(gxm.parse_bandwidth(text))
        for text in ('fast', '2 mbps', '-1', '100bit', '2mbit/s'):
            with self.assertRaises(ValueError, msg=text):
                gxm.parse_bandwidth(text)


@unittest.skipUnless(os.geteuid() == 0, 'the copy helper trusts only root\'s files: run as root')
class CopyServer(unittest.TestCase):
    """The appliance's side of a copy, here with a lock and a folder in a
    temporary folder: running "rsync --version", or unpacking a tar stream."""

    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.lock = os.path.join(self.dir, 'lock')
        self.folder = os.path.join(self.dir, 'volume', '.upd@te.partial')
        os.mkdir(os.path.dirname(self.folder))

    def tearDown(self):
        shutil.rmtree(self.dir)

    def serve(self, wait=5):
        argv = ['/usr/bin/python3', '-c', gxm._COPY_SERVER, self.lock, self.folder, str(wait), 'rsync', '--version']
        return subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
                              check=False)

    def test_command_lines_for_the_remote_shell(self):
        for args, tail in ((('rsync',), ['rsync']), (('unpack', 30), ['unpack', '30'])):
            with self.subTest(args[0]):
                words = shlex.split(gxm.copy_server_command("/volume 1/it's", 90, *args))
                self.assertEqual(words, ['/usr/bin/python3', '-c', gxm._COPY_SERVER, gxm.LOCK_FILE, "/volume 1/it's",
                                         '90'] + tail)

    def test_what_is_not_root_s_alone_is_replaced_by_a_new_folder(self):
        outside = os.path.join(self.dir, 'outside')

        def link():
            os.mkdir(outside)
            os.symlink(outside, self.folder)

        def open_folder():
            os.mkdir(self.folder)
            os.chmod(self.folder, 0o777)
            open(os.path.join(self.folder, 'planted'), 'w').close()

        def others():
            os.mkdir(self.folder)
            open(os.path.join(self.folder, 'planted'), 'w').close()
            os.chown(self.folder, 1000, 1000)

        def plain_file():
            open(self.folder, 'w').close()

        for name, plant in (('link', link), ('writable by others', open_folder), ("another user's", others),
                            ('a file', plain_file)):
            with self.subTest(name):
                plant()
                r = self.serve()
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn('rsync', r.stdout)
                st = os.lstat(self.folder)
                self.assertTrue(stat.S_ISDIR(st.st_mode))
                self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (0, 0o700))
                self.assertEqual(os.listdir(self.folder), [])
                if os.path.isdir(outside):
                    shutil.rmtree(outside)
                shutil.rmtree(self.folder)

    def test_a_copy_cut_off_before_is_kept(self):
        os.mkdir(self.folder, 0o755)
        with open(os.path.join(self.folder, 'rd.gz'), 'w') as f:
            f.write('part')
        r = self.serve()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(os.listdir(self.folder), ['rd.gz'])

    def test_gives_up_while_another_holds_the_lock(self):
        fd = os.open(self.lock, os.O_RDWR | os.O_CREAT, 0o600)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            r = self.serve(wait=1)
        finally:
            os.close(fd)
        self.assertEqual(r.returncode, 75)
        self.assertIn('another rollout or an update holds this appliance', r.stderr)
        self.assertFalse(os.path.lexists(self.folder))
        # Free again: it goes on.
        self.assertEqual(self.serve().returncode, 0)

    def test_a_lock_file_that_is_not_root_s_is_refused(self):
        open(self.lock, 'w').close()
        os.chown(self.lock, 1000, 1000)
        r = self.serve()
        self.assertEqual(r.returncode, 77)
        self.assertFalse(os.path.lexists(self.folder))



class UnpackServer(unittest.TestCase):
    """The appliance's side of a copy that comes as one tar stream."""

    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.lock = os.path.join(self.dir, 'lock')
        self.folder = os.path.join(self.dir, 'volume', '.upd@te.partial')
        os.mkdir(os.path.dirname(self.folder))
        self.source = os.path.join(self.dir, 'patch')
        self.long = 'texts/' + 'l' * 120 + '/strings'
        self.files = {'VERSION': b'unique="x"\n', 'updater': os.urandom(300000), self.long: b'long name\n',
                      'texts/enu/strings': b''}
        for name, data in self.files.items():
            path = os.path.join(self.source, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, 'wb') as f:
                f.write(data)
            os.utime(path, (1500000000, 1500000000))

    def tearDown(self):
        shutil.rmtree(self.dir)

    def tar(self, *members):
        """A tar stream (GNU format, as the controller makes it) of members
        of the source folder."""
        return subprocess.run(['tar', '--create', '--file=-', '--format=gnu', '--directory=%s' % self.source] +
                              list(members), stdout=subprocess.PIPE, check=True).stdout

    def unpack(self, stream, idle=5):
        argv = ['/usr/bin/python3', '-c', gxm._COPY_SERVER, self.lock, self.folder, '5', 'unpack', str(idle)]
        return subprocess.run(argv, input=stream, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)

    def test_the_files_arrive_whole_root_s_alone_with_their_times(self):
        stream = self.tar(*sorted(self.files))
        r = self.unpack(stream)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b'gxm: %d bytes arrived' % len(stream), r.stderr)
        for name, data in self.files.items():
            path = os.path.join(self.folder, name)
            with open(path, 'rb') as f:
                self.assertEqual(f.read(), data, name)
            st = os.lstat(path)
            self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode), st.st_mtime), (0, 0o600, 1500000000), name)
        for folder in (self.folder, os.path.join(self.folder, 'texts')):
            self.assertEqual(stat.S_IMODE(os.lstat(folder).st_mode), 0o700)

    def test_the_sender_sees_its_whole_stream_read(self):
        # The end of the stream is read too: the controller's tar does not
        # fail writing its padding to an appliance that stopped reading.
        sender = subprocess.Popen(['tar', '--create', '--file=-', '--format=gnu', '--directory=%s' % self.source,
                                   'VERSION'], stdout=subprocess.PIPE)
        r = subprocess.run(['/usr/bin/python3', '-c', gxm._COPY_SERVER, self.lock, self.folder, '5', 'unpack', '5'],
                           stdin=sender.stdout, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
        sender.stdout.close()
        self.assertEqual((sender.wait(), r.returncode), (0, 0), r.stderr)

    def test_anything_but_files_and_folders_inside_is_refused(self):
        os.mkdir(os.path.join(self.dir, 'outside'))
        os.symlink(os.path.join(self.dir, 'outside'), os.path.join(self.source, 'link'))
        os.link(os.path.join(self.source, 'VERSION'), os.path.join(self.source, 'hard'))
        os.mkfifo(os.path.join(self.source, 'fifo'))
        cases = (('a link', self.tar('link')),
                 ('a link, then a file through it', self.tar('link') + self.tar('VERSION')),
                 ('a hard link', self.tar('VERSION', 'hard')),
                 ('a FIFO', self.tar('fifo')),
                 ('a name with ..', self.tar('--transform=s,^,../,', 'VERSION')),
                 ('an absolute name', self.tar('--absolute-names', '--transform=s,^,/%s/,' % self.dir.strip('/'),
                                               'VERSION')))
        for name, stream in cases:
            with self.subTest(name):
                r = self.unpack(stream)
                self.assertEqual(r.returncode, 65, r.stderr)
                self.assertIn(b'not a file or folder inside the patch folder', r.stderr)
                self.assertEqual(os.listdir(os.path.join(self.dir, 'outside')), [])
                self.assertFalse(os.path.lexists(os.path.join(self.dir, 'VERSION')))
                self.assertFalse(os.path.lexists(os.path.join(self.folder, 'link')))
                shutil.rmtree(self.folder)

    def test_a_stream_cut_off_keeps_what_arrived_without_its_time(self):
        stream = self.tar('VERSION', 'updater')
        r = self.unpack(stream[:200000])
        self.assertEqual(r.returncode, 65)
        self.assertIn(b'the stream broke off after 200000 bytes', r.stderr)
        with open(os.path.join(self.folder, 'VERSION'), 'rb') as f:
            self.assertEqual(f.read(), self.files['VERSION'])
        self.assertEqual(os.lstat(os.path.join(self.folder, 'VERSION')).st_mtime, 1500000000)
        st = os.lstat(os.path.join(self.folder, 'updater'))
        self.assertLess(st.st_size, len(self.files['updater']))
        self.assertNotEqual(st.st_mtime, 1500000000)

    def test_a_stream_that_stops_bringing_data_is_given_up(self):
        reader, writer = os.pipe()
        try:
            r = subprocess.run(['/usr/bin/python3', '-c', gxm._COPY_SERVER, self.lock, self.folder, '5', 'unpack',
                                '1'], stdin=reader, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
        finally:
            os.close(reader)
            os.close(writer)
        self.assertEqual(r.returncode, 30)
        self.assertIn(b'no data for 1 s', r.stderr)

    def test_it_says_it_is_ready_once_it_holds_the_lock_and_the_folder(self):
        # The controller starts the module run that waits for the copy only
        # after this line: the module must not take the lock first.
        fd = os.open(self.lock, os.O_RDWR | os.O_CREAT, 0o600)
        fcntl.flock(fd, fcntl.LOCK_EX)
        server = subprocess.Popen(['/usr/bin/python3', '-c', gxm._COPY_SERVER, self.lock, self.folder, '5', 'unpack',
                                   '5'], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            # Held by another: nothing said, no folder yet.
            self.assertEqual(select.select([server.stdout], [], [], 1.5)[0], [])
            self.assertFalse(os.path.lexists(self.folder))
            os.close(fd)
            fd = -1
            # Free: said before any of the stream came.
            self.assertEqual(server.stdout.readline(), gxm.COPY_READY)
            self.assertEqual(os.listdir(self.folder), [])
            probe = os.open(self.lock, os.O_RDWR)
            try:
                with self.assertRaises(BlockingIOError):
                    fcntl.flock(probe, fcntl.LOCK_EX | fcntl.LOCK_NB)
            finally:
                os.close(probe)
            out, err = server.communicate(self.tar('VERSION'), timeout=30)
        finally:
            if fd >= 0:
                os.close(fd)
            if server.poll() is None:
                server.kill()
                server.wait()
        self.assertEqual((server.returncode, out), (0, b''), err)
        self.assertEqual(os.listdir(self.folder), ['VERSION'])

    def test_a_folder_that_is_not_root_s_alone_is_replaced_first(self):
        os.mkdir(self.folder)
        open(os.path.join(self.folder, 'planted'), 'w').close()
        os.chmod(self.folder, 0o777)
        r = self.unpack(self.tar('VERSION'))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(os.listdir(self.folder), ['VERSION'])


    @staticmethod
    def member(name, data=b'', kind=tarfile.REGTYPE, size=None, raw_name=None):
        """A member's header and padded data as GNU tar writes them; with
        size, the header says that size whatever data holds; with raw_name,
        those bytes stand as the name."""
        info = tarfile.TarInfo(name)
        info.type = kind
        info.size = len(data)
        info.mtime = 1500000000
        block = bytearray(info.tobuf(format=tarfile.GNU_FORMAT))
        if raw_name is not None:
            block[0:100] = raw_name.ljust(100, b'\0')[:100]
        if size is not None:
            # Base-256, as GNU tar writes a size that octal cannot hold.
            block[124:136] = b'\x80' + size.to_bytes(11, 'big', signed=True) if size >= 0 else \
                b'\xff' + size.to_bytes(11, 'big', signed=True)
        block[148:156] = b'        '
        block[148:156] = b'%06o\0 ' % sum(block)
        return bytes(block) + data + bytes(-len(data) % 512)

    def test_a_stream_is_read_strictly(self):
        end = bytes(1024)
        hidden = self.member('hidden', b'smuggled\n')
        long_name = self.member('././@LongLink', b'x' * 5000 + b'\0', kind=tarfile.GNUTYPE_LONGNAME)
        twice = (self.member('././@LongLink', b'a\0', kind=tarfile.GNUTYPE_LONGNAME) +
                 self.member('././@LongLink', b'b\0', kind=tarfile.GNUTYPE_LONGNAME) + self.member('VERSION', b'v'))
        cases = (
            # A member named "." whose data is a header: nothing of it may
            # be taken as a member of its own.
            ('a file named "."', self.member('.', hidden[:512] + b'smuggled\n' + bytes(503)) + end,
             b'not a file or folder inside the patch folder'),
            ('a folder named "."', self.member('.', kind=tarfile.DIRTYPE) + self.member('VERSION', b'v') + end,
             b'not a file or folder inside the patch folder'),
            ('a sparse member', self.member('VERSION', b'v', kind=tarfile.GNUTYPE_SPARSE) + end,
             b'not a file or folder inside the patch folder'),
            ('a pax header', self.member('pax', b'30 path=VERSION\n', kind=tarfile.XHDTYPE) + end,
             b'not a file or folder inside the patch folder'),
            ('a device', self.member('VERSION', kind=tarfile.CHRTYPE) + end,
             b'not a file or folder inside the patch folder'),
            ('a folder with data', self.member('texts', hidden, kind=tarfile.DIRTYPE) + end, b'bytes of data'),
            ('a negative size', self.member('VERSION', size=-512) + end, b'with a size of -512'),
            ('data after the end', self.member('VERSION', b'v') + end + hidden, b'data after its end'),
            ('a long name too long', long_name + self.member('VERSION', b'v') + end, b'long name of 5001 bytes'),
            ('a long name after a long name', twice + end, b'a long name that no member follows'),
            # Its size cuts the name short: tar readers disagree on the name.
            ('a long name longer than its size', self.member('././@LongLink', b'texts/enu/strings\0', size=1,
                                                             kind=tarfile.GNUTYPE_LONGNAME)[:512] +
             b'texts/enu/strings\0'.ljust(512, b'\0') + self.member('VERSION', b'v') + end,
             b'a long name whose length is not its size'),
            ('a name that is not UTF-8', self.member('x', b'v', raw_name=b'texts/\xff\xfe') + end, b'bad header'),
            ('a name with an escape', self.member('a\x1b[2Jb', b'v') + end,
             b'not a file or folder inside the patch folder'),
            ('a bad header checksum', self.member('VERSION', b'v')[:148] + b'0000000\0' +
             self.member('VERSION', b'v')[156:] + end, b'bad header'),
        )
        for name, stream, why in cases:
            with self.subTest(name):
                r = self.unpack(stream)
                self.assertEqual(r.returncode, 65, r.stderr)
                self.assertIn(why, r.stderr)
                self.assertFalse(os.path.lexists(os.path.join(self.folder, 'hidden')))
                if os.path.lexists(self.folder):
                    shutil.rmtree(self.folder)

    def test_a_member_that_cannot_be_written_gives_up_in_one_line(self):
        # A file where the stream then wants a folder of the same name.
        stream = self.member('texts', b'v') + self.member('texts/enu/strings', b's') + bytes(1024)
        r = self.unpack(stream)
        self.assertEqual(r.returncode, 65, r.stderr)
        self.assertIn(b"'texts/enu/strings' cannot be written", r.stderr)
        self.assertNotIn(b'Traceback', r.stderr)

if __name__ == '__main__':
    unittest.main()
