# No interpreter line: the task runs in the action plugin on the controller.
# -*- coding: utf-8 -*-
# GNU General Public License v3.0+ (see COPYING or https://www.gnu.org/licenses/gpl-3.0.txt)
# The documentation of gxm.appliance.update. The task runs in its action
# plugin on the controller (plugins/action/update.py), which drives the
# appliance side, gxm.appliance.update_step, one step at a time.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
---
module: update
short_description: Update a GXM appliance from a patch folder built by mkpatch
description:
  - Reads the patch folder (as C(mkpatch) builds it) on the controller and refuses one that lacks
    C(VERSION), C(updater), C(checksum.orva) or a boot image, or that holds links or special files.
  - Inspects the appliance first. A patch for another model (its C(unique) differs from the
    appliance's) or an appliance without a data volume at C(volume) fails the host before anything is
    copied.
  - Copies the patch folder as one archive under a temporary name on the data volume, unpacks it there
    into a temporary folder, checks every file against the patch's C(checksum.orva) with the
    appliance's own C(cksum -o 3), and only then renames the folder to C(<volume>/upd@te). A failed
    copy or check leaves nothing behind. A patch folder already in place that passes the same check is
    not copied again; one that fails it is copied anew.
  - Runs the updater's compatibility precheck (C(updater -p -l <language>)) and reads its answer
    C(/tmp/customized_reason). A refusal (a non-zero exit code without C(can_continue=yes)) fails the
    host with the precheck's exit code and reason, and the patch folder is removed from the volume. A
    non-zero exit code with C(can_continue=yes) only informs; its reason is shown and the update runs.
  - Runs the full update (C(updater -v <volume>)) in the background and polls C(/tmp/update.progress),
    printing the stage and percent whenever the record changes. A run whose updater is gone without an
    exit code, whose progress does not change for C(stall_timeout) seconds, or that takes longer than
    C(timeout) seconds fails the host instead of being waited on forever.
  - Idempotent. An appliance that already runs the patch's build, or whose update waits for its reboot
    (the second boot partition holds the patch's boot images, verified against the partition's checksum
    file, and the volume holds the staged payload with a matching C(checksum.orva) record), is ok and
    unchanged. An update that an earlier task started and that still runs is followed to its end.
    Running the task again after an update that was cut off completes the update.
version_added: 1.0.0
author: GXM update team (@gxm-update)
options:
  patch:
    description:
      - Path of the patch folder on the controller (C(VERSION), the boot images C(zImage), C(rd.gz) and
        C(grub_cksum.orva), C(hda1.tgz), C(updater), C(checksum.orva), and for the precheck
        C(texts/<language>/strings)).
    type: path
    required: true
  volume:
    description: Mount point of the data volume that takes the patch folder and the staged payload.
    type: str
    default: /volume1
  language:
    description: Language code of the precheck's texts (C(updater -l)).
    type: str
    default: enu
  poll_interval:
    description: Seconds between two looks at the progress record while the update runs.
    type: float
    default: 2
  stall_timeout:
    description:
      - A running update whose progress record has not changed for this many seconds fails the host.
      - The updater is left running; the next run of the task follows it.
    type: int
    default: 900
  timeout:
    description:
      - Longest time in seconds to wait for the update as a whole.
      - The updater is left running; the next run of the task follows it.
    type: int
    default: 7200
attributes:
  action:
    description: The task runs in an action plugin on the controller.
    support: full
  check_mode:
    description: Can run in check mode and report what would happen without writing anything.
    support: full
    details:
      - Reports the versions and whether the patch would be copied and the update run.
      - When the same patch folder is already in place, its precheck runs and its answer is reported;
        the precheck's answer file is put back as it was.
  diff_mode:
    description: Reports no differences.
    support: none
notes:
  - The appliance needs C(/usr/bin/python3); set C(ansible_python_interpreter) in the inventory.
  - The check of a waiting update mounts the second boot partition read-only for a moment, under the
    appliance's boot partition lock. It is made only while no update runs.
  - mkpatch does not put the precheck's texts into a patch; add C(texts/<language>/strings) to the patch
    folder, or the precheck ends without an answer and the host fails.
  - The playbook C(gxm.appliance.rollout) runs this module in batches with a failure threshold.
'''

EXAMPLES = r'''
- name: Update the appliance from the patch folder built by mkpatch
  gxm.appliance.update:
    patch: /srv/patches/7.2.1-64571/upd@te
  register: update

- name: Show what would happen, without writing anything
  gxm.appliance.update:
    patch: /srv/patches/7.2.1-64571/upd@te
  check_mode: true

- name: A slow payload on a busy appliance, staged on the second volume
  gxm.appliance.update:
    patch: /srv/patches/7.2.1-64571/upd@te
    volume: /volume2
    stall_timeout: 3600
'''

RETURN = r'''
state:
  description:
    - What the appliance is now, or would be in check mode.
    - C(updated) the update ran and completed; C(already_installed) the appliance runs the patch's build;
      C(pending_reboot) the update waits for the reboot; C(would_update) check mode, an update would run
      (or one runs and would be followed);
      C(refused) the precheck refused the update; C(wrong_model) the patch is for another model;
      C(no_volume) no data volume at C(volume); C(stalled) the progress stopped changing;
      C(timed_out) the update did not end within C(timeout); C(failed) any other failure (a patch folder
      on the controller that is not one included).
  returned: unless the host was unreachable
  type: str
  sample: updated
rc:
  description: Exit code of the updater's full update, or of the precheck when it refused the update.
  returned: when the update ran to its end or the precheck refused it
  type: int
  sample: 0
rc_meaning:
  description: What the exit code means (for a precheck refusal, the precheck's reason).
  returned: when rc is returned
  type: str
  sample: the update completed
record:
  description: The last progress record read from C(/tmp/update.progress).
  returned: when the appliance had one or the update ran
  type: dict
  contains:
    stage:
      description: The state letter (C(A), C(P), C(C), C(R) or C(S)).
      type: str
    value:
      description: The percent, or the negated exit code of a failure.
      type: int
    text:
      description: The record as the task printed it.
      type: str
  sample: {stage: R, value: 0, text: "R:0 (finished, 0%)"}
version_before:
  description: The version the appliance runs (product version and build number).
  returned: when the appliance could be inspected
  type: str
  sample: 7.2.1-64570
version_after:
  description: The version the appliance runs after its next reboot.
  returned: when the appliance could be inspected
  type: str
  sample: 7.2.1-64571
patch_version:
  description: Version of the patch (product version and build number).
  returned: always
  type: str
  sample: 7.2.1-64571
precheck:
  description: The precheck's exit code, its C(can_continue) and its reason.
  returned: when the precheck ran
  type: dict
  sample: {rc: 0, can_continue: "yes", reason: ""}
duration:
  description: Seconds from the start of the update until its end was seen (0 when no update ran).
  returned: always
  type: float
  sample: 8.3
updater_seconds:
  description: Seconds the updater itself ran, as timed on the appliance.
  returned: when the update ran to its end
  type: float
  sample: 7.1
polls:
  description: How many times the progress was read while the update ran.
  returned: when the update ran
  type: int
  sample: 5
copied:
  description: Whether the patch folder was copied to the appliance.
  returned: always
  type: bool
  sample: true
copy_seconds:
  description: Seconds the copy of the patch folder and its check on the appliance took.
  returned: when the patch folder was copied
  type: float
  sample: 1.2
elapsed:
  description: Seconds the whole task took, copy and precheck included.
  returned: unless the host was unreachable
  type: float
  sample: 11.0
output:
  description: The end of what the updater printed (at most 4000 characters).
  returned: when the update failed
  type: str
  sample: ""
'''
