# The rollout as README.md's quick start and scripts/rollout-demo.sh run it:
# through a playbook file of their own that imports gxm.appliance.rollout.
# ansible-core warns about every playbook run from inside a collection (one
# given by its collection name among them), so no ansible-playbook command
# of theirs names the collection's playbook, and their playbook files load
# (ansible-playbook --syntax-check, against the collection's source) without
# that warning.
import os
import re
import shutil
import subprocess
import tempfile
import unittest

SOURCE = os.environ.get('GXM_COLLECTION_SOURCE',
                        os.path.join(os.path.dirname(__file__), '..', '..', 'ansible', 'gxm', 'appliance'))
ROOT = os.path.abspath(os.path.join(SOURCE, '..', '..', '..'))
WARNING = 'running playbook inside collection'


def read(*path):
    with open(os.path.join(ROOT, *path), encoding='utf-8') as f:
        return f.read()


def readme_code(*path):
    """The lines of a README's code blocks (indented by four spaces), their
    indentation removed; the project's README by default."""
    return [line[4:] for line in read(*(path or ('README.md',))).split('\n') if line.startswith('    ')]


def here_document(lines, opening):
    """The text of the here-document that the line matching opening starts."""
    for i, line in enumerate(lines):
        if re.search(opening, line):
            end = lines.index('END', i + 1)
            return '\n'.join(lines[i + 1:end]) + '\n'
    raise AssertionError('no line matches %r' % opening)


def commands(lines):
    """The command lines, continuation lines joined."""
    joined, out = '', []
    for line in lines:
        if line.rstrip().endswith('\\'):
            joined += line.rstrip()[:-1] + ' '
            continue
        out.append(joined + line)
        joined = ''
    return out


def playbooks_run(lines):
    """What each ansible-playbook command among lines runs (a command
    that starts with ansible-playbook, after variables set for it with or
    without env, or nice): its first argument that is not an option or an
    option's value."""
    runs = []
    for command in commands(lines):
        m = re.match(r'\s*(?:(?:env|nice(?: -n ?-?\d+)?)\s+)*(?:\w+=\S*\s+)*ansible-playbook((?:\s+\S+)+)', command)
        if m:
            words = m.group(1).split()
            i = 0
            while i < len(words) and words[i].startswith('-'):
                i += 2 if words[i] in ('-e', '-i', '-l', '--limit', '--extra-vars', '--inventory') else 1
            runs.append(words[i] if i < len(words) else '')
    return runs


class GuidePlaybooks(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix='gxm-guide-')
        collection = os.path.join(cls.tmp, 'collections', 'ansible_collections', 'gxm')
        os.makedirs(collection)
        os.symlink(os.path.abspath(SOURCE), os.path.join(collection, 'appliance'))
        with open(os.path.join(cls.tmp, 'inventory.yml'), 'w') as f:
            f.write('appliances:\n  hosts:\n    gxm1:\n')
        with open(os.path.join(cls.tmp, 'ansible.cfg'), 'w') as f:
            f.write('[defaults]\n')

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def syntax_check(self, playbook):
        """ansible-playbook --syntax-check of playbook (a path, or a
        collection's playbook by name): (exit code, output)."""
        env = dict(os.environ, ANSIBLE_COLLECTIONS_PATH=os.path.join(self.tmp, 'collections'),
                   ANSIBLE_HOME=os.path.join(self.tmp, 'ansible-home'),
                   ANSIBLE_LOCAL_TEMP=os.path.join(self.tmp, 'ansible-home', 'tmp'),
                   ANSIBLE_CONFIG=os.path.join(self.tmp, 'ansible.cfg'), ANSIBLE_NOCOLOR='1')
        p = subprocess.run(['ansible-playbook', '--syntax-check', '-i', os.path.join(self.tmp, 'inventory.yml'),
                            playbook], cwd=self.tmp, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           universal_newlines=True, check=False)
        return p.returncode, p.stdout

    def test_their_playbooks_load_without_the_warning(self):
        demo = read('scripts', 'rollout-demo.sh').split('\n')
        cases = [
            ('README.md', here_document(readme_code(), r"^cat > rollout\.yml <<'END'$")),
            ('scripts/rollout-demo.sh', here_document(demo, r"""^cat >"\$work/rollout\.yml" <<'END'$""")),
        ]
        for where, text in cases:
            with self.subTest(where=where):
                self.assertIn('import_playbook: gxm.appliance.rollout', text)
                path = os.path.join(self.tmp, where.replace('/', '_') + '.yml')
                with open(path, 'w') as f:
                    f.write(text)
                rc, out = self.syntax_check(path)
                self.assertEqual(rc, 0, out)
                self.assertIn('playbook: ' + path, out)
                self.assertNotIn(WARNING, out)

    def test_the_collections_playbook_by_name_warns(self):
        # What the guide avoids, so that the check above would see it.
        rc, out = self.syntax_check('gxm.appliance.rollout')
        self.assertEqual(rc, 0, out)
        self.assertIn('[WARNING]: ' + WARNING + ' gxm.appliance', out)

    def test_no_command_runs_the_collections_playbook_by_name(self):
        cases = [
            ('README.md', readme_code(), 'rollout.yml'),
            ('scripts/rollout-demo.sh', read('scripts', 'rollout-demo.sh').split('\n'), '"$work/rollout.yml"'),
            ("the collection's README", readme_code('ansible', 'gxm', 'appliance', 'README.md'), 'rollout.yml'),
        ]
        for where, lines, playbook in cases:
            with self.subTest(where=where):
                runs = playbooks_run(lines)
                self.assertTrue(runs)
                self.assertEqual(set(runs), {playbook}, runs)

    def test_playbooks_run_reads_command_lines(self):
        lines = ['ansible-playbook site.yml -e a=1',
                 'ansible-playbook -e "x=1" --check \\', '    gxm.appliance.rollout',
                 'env A=1 ansible-playbook -i inv.yml -l gxm1 pb.yml', 'nice -n 19 ansible-playbook gxm.x.y',
                 'echo "ansible-playbook ended with 2"', 'echo no playbook here']
        self.assertEqual(playbooks_run(lines), ['site.yml', 'gxm.appliance.rollout', 'pb.yml', 'gxm.x.y'])


if __name__ == '__main__':
    unittest.main()
