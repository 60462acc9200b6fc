#!/usr/bin/python3
"""Runs ansible-test sanity on the collection gxm.appliance.

ansible-test wants the collection at a path ansible_collections/NAMESPACE/NAME,
so a copy of the sources is laid out that way in a temporary folder, which is
also the home folder of the run (ansible-test keeps its virtual environments
under ~/.ansible). ansible-test would fill each test's virtual environment from
PyPI; here the environments see Debian's packages instead (pylint, pycodestyle,
yamllint, voluptuous, shellcheck, ansible-core's own dependencies) and nothing
is installed. Every test that can run here runs; the exit code is
ansible-test's.

    /usr/bin/python3 tests/ansible/sanity.py [ansible-test sanity options]
"""
import os
import shutil
import subprocess
import sys
import tempfile

SOURCE = os.environ.get(
    'GXM_COLLECTION_SOURCE',
    os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'ansible', 'gxm', 'appliance'))

# Runs ansible-test in this process with the two steps that reach PyPI
# replaced: virtual environments get the system's site packages, and the pip
# runs that would fill them do nothing.
DRIVER = r'''
import sys
from ansible_test._internal import venv
import ansible_test._internal.commands.sanity as sanity

def create_virtual_environment(args, python, path, system_site_packages=False, pip=False):
    return venv.create_virtual_environment(args, python, path, True, pip)

sanity.create_virtual_environment = create_virtual_environment
sanity.run_pip = lambda *args, **kwargs: None

from ansible_test._internal import main
sys.argv[0] = 'ansible-test'
main()
'''


def main():
    python = '%d.%d' % sys.version_info[:2]
    with tempfile.TemporaryDirectory(prefix='gxm-sanity.') as home:
        collection = os.path.join(home, 'ansible_collections', 'gxm', 'appliance')
        shutil.copytree(SOURCE, collection, ignore=shutil.ignore_patterns('__pycache__', '*.pyc'))
        env = dict(os.environ, HOME=home, ANSIBLE_HOME=os.path.join(home, '.ansible'),
                   PYTHONDONTWRITEBYTECODE='1')
        # Debian's Python first: it is the one that has the packages.
        env['PATH'] = '/usr/bin:' + env.get('PATH', '')
        command = [sys.executable, '-c', DRIVER, 'sanity', '--python', python, '--color', 'no'] + sys.argv[1:]
        return subprocess.call(command, cwd=collection, env=env)


if __name__ == '__main__':
    sys.exit(main())
