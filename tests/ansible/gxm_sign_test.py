# The controller's signature check (module_utils/gxm_sign.py) against
# signatures made by Debian's minisign and by mkpatch, and the one line it
# gives for every way a signed patch can be wrong.
import importlib
import importlib.util
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.environ.get('GXM_COLLECTION_SOURCE',
                        os.path.join(os.path.dirname(__file__), '..', '..', 'ansible', 'gxm', 'appliance'))
spec = importlib.util.spec_from_file_location(
    'gxm_sign', os.path.join(SOURCE, 'plugins', 'module_utils', 'gxm_sign.py'))
gxm = importlib.util.module_from_spec(spec)
spec.loader.exec_module(gxm)

MINISIGN = '/usr/bin/minisign'
MKPATCH = os.environ.get('MKPATCH_BINARY', '')
IDENTITY = 'file:SHA256SUMS\tunique:gxm_test\tbuildnumber:64571\tproductversion:7.2.1'
VERSION = {'unique': 'gxm_test', 'buildnumber': '64571', 'productversion': '7.2.1', 'majorversion': '7'}
MANIFEST = (b'1111111111111111111111111111111111111111111111111111111111111111  VERSION\n'
            b'2222222222222222222222222222222222222222222222222222222222222222  texts/enu/strings\n'
            b'3333333333333333333333333333333333333333333333333333333333333333  zImage\n')


def run(args, stdin=''):
    return subprocess.run(args, input=stdin, capture_output=True, text=True, check=True, timeout=300)


class Keys(unittest.TestCase):
    """Two minisign key pairs and a manifest in a scratch folder."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix='gxm_sign_test.')
        cls.ids = {}
        for name in ('a', 'b'):
            run([MINISIGN, '-G', '-W', '-p', cls.path(name + '.pub'), '-s', cls.path(name + '.key')])
            with open(cls.path(name + '.pub')) as f:
                cls.ids[name] = f.readline().split()[-1]
        with open(cls.path('SHA256SUMS'), 'wb') as f:
            f.write(MANIFEST)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    @classmethod
    def path(cls, name):
        return os.path.join(cls.dir, name)

    def read(self, name):
        with open(self.path(name)) as f:
            return f.read()

    def minisign(self, key='a', comment='timestamp:1\t' + IDENTITY, legacy=False):
        """The signature minisign makes of the manifest."""
        args = [MINISIGN, '-S', '-s', self.path(key + '.key'), '-m', self.path('SHA256SUMS'), '-t', comment]
        run(args + (['-l'] if legacy else []))
        return self.read('SHA256SUMS.minisig')


class Manifest(unittest.TestCase):
    def test_entries_come_back_sorted_and_bytes_or_text_alike(self):
        expected = [('1' * 64, 'VERSION'), ('2' * 64, 'texts/enu/strings'), ('3' * 64, 'zImage')]
        self.assertEqual(gxm.parse_manifest(MANIFEST), expected)
        self.assertEqual(gxm.parse_manifest(MANIFEST.decode()), expected)
        self.assertEqual(gxm.parse_manifest(''), [])

    def test_bad_manifests_are_refused_with_the_line(self):
        h = 'a' * 64
        for text, words in (
                (h + '  VERSION', 'line 1: no newline at its end'),
                (h + ' VERSION\n', 'line 1: not "<64 lowercase hex digits>  <name>"'),
                (h.upper() + '  VERSION\n', 'line 1: not'),
                (h[:63] + '  VERSION\n', 'line 1: not'),
                (h + '  \n', 'line 1: not'),
                (h + '  VERSION\n' + h + '  ../etc/passwd\n', 'line 2: the name is not a safe relative path'),
                (h + '  /etc/passwd\n', 'line 1: the name is not a safe'),
                (h + '  texts/./enu\n', 'line 1: the name is not a safe'),
                (h + '  texts//enu\n', 'line 1: the name is not a safe'),
                (h + '  a\\b\n', 'line 1: the name is not a safe'),
                (h + '  a\tb\n', 'line 1: the name is not a safe'),
                (h + '  zImage\n' + h + '  VERSION\n', 'line 2: the names are not sorted'),
                (h + '  rd.gz\n' + h + '  rd.gz\n', 'line 2: rd.gz is listed twice'),
                # A name that is not UTF-8 (as bytes, and as Python reads it
                # from a file system, with surrogates), and control characters
                # a terminal would act on.
                ((h + '  VERSION\n' + h + '  texts/').encode() + b'\xff\xfe\n', 'line 2: the name is not UTF-8'),
                (h + '  texts/\udcff\n', 'line 1: the name is not UTF-8'),
                (h + '  a\x1b[2Jb\n', 'line 1: the name is not a safe'),
                (h + '  a\u009bb\n', 'line 1: the name is not a safe'),
        ):
            with self.subTest(text=text):
                with self.assertRaises(gxm.SignError) as caught:
                    gxm.parse_manifest(text)
                self.assertIn('SHA256SUMS ' + words, str(caught.exception))

    def test_byte_order_puts_capitals_first(self):
        h = 'b' * 64
        self.assertEqual(len(gxm.parse_manifest(h + '  Z\n' + h + '  a\n')), 2)
        with self.assertRaises(gxm.SignError):
            gxm.parse_manifest(h + '  a\n' + h + '  Z\n')


class PublicKeys(Keys):
    def test_file_and_bare_line_read_alike_with_minisigns_key_id(self):
        text = self.read('a.pub')
        key_id, key = gxm.read_public_key(text)
        self.assertEqual(len(key), 32)
        self.assertEqual(gxm.key_id_text(key_id), self.ids['a'])
        self.assertEqual(gxm.read_public_key(text.splitlines()[1]), (key_id, key))
        self.assertEqual(gxm.read_public_key(text.encode()), (key_id, key))

    def test_key_ids_are_printed_without_leading_zeros(self):
        self.assertEqual(gxm.key_id_text(b'\x81\xba\x3c\xd5\x39\xfa\x45\x0d'), 'D45FA39D53CBA81')
        self.assertEqual(gxm.key_id_text(b'\x6c\xa2\xd0\x1b\x46\xca\x07\x3b'), '3B07CA461BD0A26C')

    def test_other_texts_are_not_keys(self):
        secret = self.read('a.key')
        for text in ('', 'untrusted comment: x\n', 'RWQ=\n', 'not base64!\n', secret):
            with self.subTest(text=text[:40]):
                with self.assertRaises(gxm.SignError):
                    gxm.read_public_key(text)


class KeyTexts(Keys):
    """The rollout's public_keys as the action plugin reads them: a key
    file's path, or the key itself."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        from ansible.utils.collection_loader._collection_finder import _AnsibleCollectionFinder
        collections = os.path.join(cls.dir, 'collections')
        os.makedirs(os.path.join(collections, 'ansible_collections', 'gxm'))
        os.symlink(os.path.abspath(SOURCE), os.path.join(collections, 'ansible_collections', 'gxm', 'appliance'))
        _AnsibleCollectionFinder(paths=[collections])._install()
        cls.action = importlib.import_module('ansible_collections.gxm.appliance.plugins.action.update')

    def test_a_path_or_the_key_itself(self):
        line = self.read('a.pub').splitlines()[1]
        # A key line is base64, '/' among its letters as often as not.
        slashed = 'RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0Q/aLn73Y7GFO3'
        texts = self.action.key_texts([self.path('a.pub'), line, slashed, self.read('b.pub')])
        self.assertEqual(texts, [self.read('a.pub'), line, slashed, self.read('b.pub').strip()])
        self.assertEqual(gxm.read_public_key(texts[1]), gxm.read_public_key(texts[0]))

    def test_a_key_file_that_is_not_there_is_named(self):
        for path in ('/nonexistent/team.pub', 'team.pub', os.path.join(self.dir, 'gone')):
            with self.subTest(path=path):
                with self.assertRaises(self.action.PatchError) as caught:
                    self.action.key_texts([path])
                self.assertTrue(str(caught.exception).startswith('the public key file %s ' % path),
                                str(caught.exception))


class Verify(Keys):
    def test_minisigns_signatures_verify_both_kinds(self):
        for legacy in (False, True):
            with self.subTest(legacy=legacy):
                result = gxm.verify(MANIFEST, self.minisign(legacy=legacy), [self.read('b.pub'), self.read('a.pub')])
                self.assertEqual(result, dict(key_id=self.ids['a'], trusted_comment='timestamp:1\t' + IDENTITY))
                self.assertEqual(gxm.check_identity(result['trusted_comment'], VERSION),
                                 dict(unique='gxm_test', buildnumber='64571', productversion='7.2.1'))

    def test_each_fault_gives_its_line(self):
        good = self.minisign()
        lines = good.split('\n')
        other = self.minisign(key='b')
        edited_comment = '\n'.join(lines[:2] + [lines[2].replace('64571', '64572')] + lines[3:])
        legacy_alg = self.minisign(legacy=True)
        for what, manifest, signature, keys, words in (
                ('unsigned', MANIFEST, '', ['a'], 'the patch is not signed (no SHA256SUMS.minisig)'),
                ('another key', MANIFEST, other, ['a'],
                 'the patch is signed by another key (key id %s), not by any key given' % self.ids['b']),
                ('no keys', MANIFEST, good, [],
                 'the patch is signed by another key (key id %s), not by any key given' % self.ids['a']),
                ('manifest edited', MANIFEST.replace(b'1111', b'1112', 1), good, ['a'],
                 'the signature does not match SHA256SUMS'),
                ('legacy, manifest edited', MANIFEST + b'\n', legacy_alg, ['a'], 'the signature does not match SHA256SUMS'),
                ('trusted comment edited', MANIFEST, edited_comment, ['a'],
                 "the signature's trusted comment was altered (its global signature does not match)"),
                ('garbled', MANIFEST, good.replace(lines[1], lines[1][:-8]), ['a'],
                 'SHA256SUMS.minisig is not a minisign signature (garbled)'),
                ('no trusted comment', MANIFEST, '\n'.join(lines[:2]) + '\n', ['a'],
                 'SHA256SUMS.minisig is not a minisign signature'),
                ('unknown algorithm', MANIFEST, good.replace(lines[1], 'AAAA' + lines[1][4:]), ['a'],
                 'SHA256SUMS.minisig has an unsupported signature algorithm'),
        ):
            with self.subTest(what):
                with self.assertRaises(gxm.SignError) as caught:
                    gxm.verify(manifest, signature, [self.read(k + '.pub') for k in keys])
                self.assertEqual(str(caught.exception), words)

    def test_trusted_comment_must_name_this_patch(self):
        for comment, words in (
                ('timestamp:1\t' + IDENTITY, None),
                ('unique:gxm_test\tbuildnumber:64571\tproductversion:7.2.1\textra:x', None),
                ('timestamp:1\tfile:SHA256SUMS', "the signature's trusted comment names no patch"),
                ('unique:gxm_test\tbuildnumber:64571', "the signature's trusted comment names no patch"),
                ('timestamp:1\t' + IDENTITY.replace('64571', '64570'),
                 'the signature is for another patch (buildnumber 64570, VERSION says 64571)'),
                ('timestamp:1\t' + IDENTITY.replace('gxm_test', 'other'),
                 'the signature is for another patch (unique other, VERSION says gxm_test)'),
                ('timestamp:1\t' + IDENTITY.replace('7.2.1', ''),
                 'the signature is for another patch (productversion , VERSION says 7.2.1)'),
        ):
            with self.subTest(comment=comment):
                if words is None:
                    self.assertEqual(gxm.check_identity(comment, VERSION)['buildnumber'], '64571')
                    continue
                with self.assertRaises(gxm.SignError) as caught:
                    gxm.check_identity(comment, VERSION)
                self.assertEqual(str(caught.exception), words)
        # A VERSION without productversion matches an empty one.
        self.assertEqual(gxm.check_identity('unique:u\tbuildnumber:1\tproductversion:', {'unique': 'u', 'buildnumber': '1'}),
                         dict(unique='u', buildnumber='1', productversion=''))

    def test_without_pynacl_the_error_says_what_to_install(self):
        saved = {name: module for name, module in sys.modules.items() if name == 'nacl' or name.startswith('nacl.')}
        try:
            for name in saved:
                del sys.modules[name]
            sys.modules['nacl'] = None
            with self.assertRaises(gxm.SignError) as caught:
                gxm.verify(MANIFEST, self.minisign(), [self.read('a.pub')])
            self.assertEqual(str(caught.exception),
                             'the controller needs PyNaCl (Debian: python3-nacl) to check signatures')
        finally:
            del sys.modules['nacl']
            sys.modules.update(saved)


@unittest.skipUnless(MKPATCH and os.access(MKPATCH, os.X_OK), 'MKPATCH_BINARY is not given')
class Mkpatch(Keys):
    def test_a_patch_mkpatch_signs_verifies_and_names_itself(self):
        inputs = self.path('in')
        os.makedirs(os.path.join(inputs, 'images'))
        os.makedirs(os.path.join(inputs, 'payload', 'etc'))
        for name, text in (('images/zImage', 'Z' * 3000), ('images/rd.gz', 'R' * 500), ('images/grub_cksum.orva', 'g\n'),
                           ('payload/etc/orva-release', 'gxm 7.2.1\n'),
                           ('VERSION', 'unique="gxm_test"\nmajorversion="7"\nminorversion="2"\nbuildphase="3"\n'
                                       'productversion="7.2.1"\nbuildnumber="64571"\n')):
            with open(os.path.join(inputs, name), 'w') as f:
                f.write(text)
        shutil.copy('/bin/true', os.path.join(inputs, 'updater'))
        patch = self.path('patch')
        run([MKPATCH, '--version-file', os.path.join(inputs, 'VERSION'), '--images', os.path.join(inputs, 'images'),
             '--payload', os.path.join(inputs, 'payload'), '--updater', os.path.join(inputs, 'updater'),
             '--out', patch, '--xz-level', '0', '--sign', self.path('b.key')])
        with open(os.path.join(patch, gxm.MANIFEST), 'rb') as f:
            manifest = f.read()
        with open(os.path.join(patch, gxm.SIGNATURE)) as f:
            signature = f.read()
        names = [name for _, name in gxm.parse_manifest(manifest)]
        self.assertEqual(names, ['VERSION', 'checksum.orva', 'grub_cksum.orva', 'hda1.tgz', 'rd.gz',
                                 'texts/enu/strings', 'updater', 'zImage'])
        result = gxm.verify(manifest, signature, [self.read('a.pub'), self.read('b.pub')])
        self.assertEqual(result['key_id'], self.ids['b'])
        self.assertEqual(gxm.check_identity(result['trusted_comment'], VERSION)['unique'], 'gxm_test')
        with self.assertRaises(gxm.SignError):
            gxm.verify(manifest, signature, [self.read('a.pub')])


if __name__ == '__main__':
    unittest.main()
