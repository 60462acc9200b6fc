#!/usr/bin/env bash
# Prints what tests could leave behind on the host: loop devices, mounts,
# System V semaphores and the tests' temporary directories.
losetup -a 2>/dev/null | sort
awk '{print $2, $3}' /proc/self/mounts | sort
ipcs -s 2>/dev/null | awk 'NR>3 && NF {print "sem", $1, $2}' | sort
ls -d /tmp/orva-test.* /tmp/orva-sandbox.* 2>/dev/null | sort
exit 0
