# The collection's documentation against its code: every option the action
# plugin of gxm.appliance.update takes and every key it returns is in the
# module's DOCUMENTATION and RETURN, and every key that the appliance side,
# gxm.appliance.update_step, returns (and that the action plugin reads from
# it) is in that module's RETURN. ansible-test checks the options of a module
# against its argument_spec, but not what a module returns, nor an action
# plugin at all.
import ast
import os
import unittest

import yaml

SOURCE = os.environ.get('GXM_COLLECTION_SOURCE',
                        os.path.join(os.path.dirname(__file__), '..', '..', 'ansible', 'gxm', 'appliance'))
# Keys every module and action result may carry without documenting them.
COMMON = {'changed', 'failed', 'msg', 'skipped', 'unreachable', 'invocation'}


def parse(*parts):
    with open(os.path.join(SOURCE, *parts)) as f:
        return ast.parse(f.read())


def documented(tree, name):
    for node in tree.body:
        if isinstance(node, ast.Assign) and any(getattr(t, 'id', None) == name for t in node.targets):
            return yaml.safe_load(node.value.value) or {}
    raise AssertionError('no %s' % name)


def string(node):
    return node.value if isinstance(node, ast.Constant) and isinstance(node.value, str) else None


def calls(tree, names):
    """The calls of functions or methods named in names."""
    for node in ast.walk(tree):
        if isinstance(node, ast.Call):
            f = node.func
            if getattr(f, 'attr', None) in names or getattr(f, 'id', None) in names:
                yield node


def assigned_keys(tree, variable):
    """Keys put into variable: its dict literals and variable['key'] = ..."""
    keys = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Assign):
            targets = []
            for target in node.targets:
                targets += target.elts if isinstance(target, ast.Tuple) else [target]
            for target in targets:
                if isinstance(target, ast.Subscript) and ast.unparse(target.value) == variable:
                    keys.add(string(target.slice))
                if ast.unparse(target) == variable and isinstance(node.value, ast.Dict):
                    keys.update(string(k) for k in node.value.keys)
    keys.discard(None)
    return keys


class ActionPluginTest(unittest.TestCase):
    action = parse('plugins', 'action', 'update.py')
    doc = parse('plugins', 'modules', 'update.py')

    def test_its_options_are_the_documented_ones(self):
        valid = next(n for n in ast.walk(self.action)
                     if isinstance(n, ast.Assign) and getattr(n.targets[0], 'id', None) == '_VALID_ARGS')
        taken = {string(e) for e in valid.value.args[0].elts}
        self.assertEqual(taken, set(documented(self.doc, 'DOCUMENTATION')['options']))

    def test_what_it_returns_is_documented(self):
        returned = assigned_keys(self.action, 'self._result')
        for call in calls(self.action, {'_done', '_fail'}):
            returned.update(k.arg for k in call.keywords if k.arg and k.arg != 'msg')
        self.assertIn('state', returned)
        undocumented = returned - set(documented(self.doc, 'RETURN')) - COMMON
        self.assertEqual(undocumented, set())


class StepModuleTest(unittest.TestCase):
    module = parse('plugins', 'modules', 'update_step.py')
    action = parse('plugins', 'action', 'update.py')

    def returned(self):
        """Keys of the results the steps build: what goes into result and
        what the calls that end a step (end, exit_json) name."""
        keys = assigned_keys(self.module, 'result')
        for call in calls(self.module, {'exit_json', 'end'}):
            keys.update(k.arg for k in call.keywords if k.arg)
        for node in ast.walk(self.module):
            if (isinstance(node, ast.Call) and getattr(node.func, 'attr', None) == 'update' and
                    ast.unparse(node.func.value) == 'result'):
                keys.update(k.arg for k in node.keywords if k.arg)
        return keys

    def read_of(self, names):
        read = set()
        for node in ast.walk(self.action):
            if (isinstance(node, ast.Call) and getattr(node.func, 'attr', None) == 'get' and
                    getattr(node.func.value, 'id', None) in names):
                read.add(string(node.args[0]))
            if isinstance(node, ast.Subscript) and getattr(node.value, 'id', None) in names:
                read.add(string(node.slice))
        read.discard(None)
        return read

    def test_what_each_step_returns_is_documented(self):
        undocumented = self.returned() - set(documented(self.module, 'RETURN')) - COMMON
        self.assertEqual(undocumented, set())

    def test_what_the_action_plugin_reads_of_a_step_is_documented(self):
        # The results of _step(...) go into res in the action plugin.
        read = self.read_of({'res'})
        self.assertIn('outcome', read)
        self.assertIn('update', read)
        documented_keys = set(documented(self.module, 'RETURN'))
        self.assertEqual(read - documented_keys - COMMON, set())
        # And it is what the module returns.
        self.assertEqual(read - self.returned() - COMMON, set())

    def test_what_it_reads_of_the_precheck_is_documented(self):
        read = self.read_of({'pre'})
        self.assertIn('reason', read)
        contains = set(documented(self.module, 'RETURN')['precheck']['contains'])
        self.assertEqual(read - contains, set())
        run_precheck = next(n for n in ast.walk(self.module)
                            if isinstance(n, ast.FunctionDef) and n.name == 'run_precheck')
        built = set()
        for call in calls(run_precheck, {'dict'}):
            built.update(k.arg for k in call.keywords if k.arg)
        self.assertEqual(built, contains)


if __name__ == '__main__':
    unittest.main()
