#!/usr/bin/python3
"""What the rollout report weighs for a large fleet: a report of --hosts
appliances (records as the callback writes them, with their steps; one in
fifty refused, batches of --batch), split into --slices reports as the slices
of a sliced rollout would write them, merged again by the collection's
tools/rollout_runner.py and rendered as a page by the callback; prints the
JSON and the page's sizes and the seconds each step takes (the median of
--runs runs, CPU time of this process).

    /usr/bin/python3 bench/report_weight_bench.py --hosts 10000 --slices 8
"""
import argparse
import importlib.util
import json
import os
import statistics
import time

SOURCE = os.environ.get('GXM_COLLECTION_SOURCE',
                        os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'ansible', 'gxm', 'appliance'))


def load(name, *path):
    spec = importlib.util.spec_from_file_location(name, os.path.join(SOURCE, *path))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


rr = load('rollout_report', 'plugins', 'callback', 'rollout_report.py')
tool = load('rollout_runner', 'tools', 'rollout_runner.py')


def record(i, batch, start):
    refused = i % 50 == 49
    rec = {'host': 'nas-%05d.site%03d.example' % (i, i % 250), 'result': 'failed' if refused else 'ok',
           'state': 'refused' if refused else 'pending_reboot', 'version_before': '7.2.1-64570',
           'version_after': '7.2.1-64570' if refused else '7.2.1-64571', 'patch_version': '7.2.1-64571',
           'duration': 0.0 if refused else 95.0, 'elapsed': 2.5 if refused else 240.0,
           'updater_seconds': None if refused else 92.0, 'precheck_seconds': 0.6,
           'copy_seconds': None if refused else 110.0, 'copy_bytes': None if refused else 276000000,
           'precheck_copy_bytes': 12000, 'signed': True, 'signed_by': '9F2D6C1E0A3B4D57', 'polls': 30,
           'changed': not refused, 'rc': 10 if refused else None,
           'record': '', 'precheck': {'code': 10, 'reason': 'System disaster recovery is running on this system.',
                                      'seconds': 0.6} if refused else None,
           'reason': 'System disaster recovery is running on this system. Stop it before you update.' if refused
           else 'the update to 7.2.1-64571 is staged; it runs after the reboot',
           'batch': batch, 'task_start': start, 'task_end': start + (2.5 if refused else 240.0)}
    rec['steps'] = rr.task_steps(rec)
    return rec


def timed(runs, fn):
    out, seconds = None, []
    for _ in range(runs):
        t0 = time.process_time()
        out = fn()
        seconds.append(time.process_time() - t0)
    return out, statistics.median(seconds)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n', maxsplit=1)[0])
    parser.add_argument('--hosts', type=int, default=10000)
    parser.add_argument('--slices', type=int, default=8)
    parser.add_argument('--batch', type=int, default=50)
    parser.add_argument('--runs', type=int, default=3)
    args = parser.parse_args()
    t0 = 1700000000.0
    slices = [[] for _ in range(args.slices)]
    for i in range(args.hosts):
        k = i % args.slices
        position = len(slices[k])
        batch = position // args.batch + 1
        slices[k].append(record(i, batch, t0 + (batch - 1) * 250.0))
    reports = [{'started': t0, 'ended': t0 + 250.0 * max(1, len(s) // args.batch + 1), 'hosts': s,
                'summary': rr._summary(s), 'patch': rr.patch_of(s), 'check_mode': False} for s in slices]
    texts, dump = timed(args.runs, lambda: [json.dumps(r, indent=2, sort_keys=True) for r in reports])
    runs = [{'name': 'slice %d of %d' % (i + 1, args.slices), 'report': json.loads(t)} for i, t in enumerate(texts)]
    merged, merge = timed(args.runs, lambda: tool.merge_reports(runs, rr=rr))
    text, dump_merged = timed(args.runs, lambda: json.dumps(merged, indent=2, sort_keys=True))
    page, render = timed(args.runs, lambda: rr.render_html(merged))
    print('%d appliances in %d slices, batches of %d (medians of %d runs, CPU seconds of one Python process)'
          % (args.hosts, args.slices, args.batch, args.runs))
    print('one slice\'s report:   %8.1f KiB JSON, written in %.2f s (all slices)' % (len(texts[0]) / 1024.0, dump))
    print('merged report:        %8.1f KiB JSON (%.0f bytes per appliance), merged in %.2f s, written in %.2f s'
          % (len(text) / 1024.0, len(text) / float(args.hosts), merge, dump_merged))
    print('merged page:          %8.1f KiB HTML (%.0f bytes per appliance), rendered in %.2f s'
          % (len(page.encode('utf-8')) / 1024.0, len(page.encode('utf-8')) / float(args.hosts), render))
    print('summary:', ', '.join('%d %s' % (n, k) for k, n in sorted(merged['summary'].items())))


if __name__ == '__main__':
    main()
