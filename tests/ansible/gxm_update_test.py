# Readers of the collection's module_utils (gxm_update.py): the checksum file,
# the progress record, key/value files and the meanings of exit codes, on the
# texts the updater and mkpatch write.
import importlib.util
import os
import sys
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


if __name__ == '__main__':
    unittest.main()
