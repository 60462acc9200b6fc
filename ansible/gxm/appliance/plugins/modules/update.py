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
    C(VERSION), C(updater), C(checksum.orva) or a boot image, or that holds links or special files. Takes
    the SHA-256 of every file (once per playbook run, shared by its hosts).
  - With C(public_keys), the patch must be signed by one of them before anything is sent, checked on the
    controller, where C(SHA256SUMS.minisig) a good minisign signature of C(SHA256SUMS) by one of the keys, its
    trusted comment naming this patch (C(unique), build number and product version of its C(VERSION)),
    and the folder holding exactly the files C(SHA256SUMS) lists, each with its SHA-256. A patch that fails
    fails the host with state C(bad_signature), and nothing is copied; so does a signed patch folder that
    holds a folder with no listed file in it, or a manifest name that is not UTF-8 or that a patch cannot
    hold. Without C(public_keys) the patch goes only with C(allow_unsigned), taken as it is and reported as
    unsigned. Either way only the
    patch's files (and the folders they lie in) are ever copied.
  - Everything the appliance answers is input from outside. Every answer's shape is checked before it is
    used (a host whose answer does not fit fails with state C(bad_answer), and nothing is acted on), texts
    from the appliance lose their control characters before they are printed or reported, and the copies
    go to the controller's own paths with the controller's own list of files.
  - A patch that the updater's version gate would refuse (not newer than the installed build, a major
    version below 2, or an installed system too old for it) fails the host as C(refused) with the gate's
    exit code before anything is copied, in check mode too. An update of another patch that is staged and
    waits for the reboot is not replaced by an older or unknown one unless C(allow_downgrade) is set (state
    C(staged_newer)); one that is replaced is named in C(replaces_staged).
  - Then a plain command (no Python) takes a first look at the appliance (which system it runs, whether
    C(volume) is mounted, and whether a patch folder, a copy on its way or the record of an update started
    before is there). When nothing is there, the copy goes first and one module run checks it, prechecks
    and starts the update (it starts while the files flow and waits for the copy behind the appliance's
    lock); otherwise one module run looks at the appliance under its lock and goes as far as it may. A
    patch for another model, an appliance without a data volume at C(volume), or an appliance busy with
    another update or another rollout fails the host before anything is copied (an update started on the
    appliance itself while nothing of a rollout is there is found after the copy, which stays for the next
    run). An appliance that runs the patch's build, or whose update of this patch waits for its reboot, is
    ok and unchanged; an update of this patch that an earlier task started and that still runs is followed
    to its end.
  - On the appliance the module trusts nothing a local user can make or change. It holds the appliance's
    lock (an flock on C(/run/gxm-update.lock)) while it copies, checks, prechecks and starts, and the
    update keeps it while it runs, so a second rollout is kept out. It reads its status and answer files
    only when they are regular files of root's. It runs only a patch folder of root's alone (owned by root,
    no write for group or others, no set-id bits) that holds exactly the patch's files, each checked
    against the SHA-256 the controller sent (from the checked manifest when signed) in the same module run
    that runs it; an unsigned patch's files must also pass the appliance's own C(cksum -o 3) against
    C(checksum.orva). A folder in place that is not so is copied again, never run.
  - The copy goes over ssh into C(<volume>/.upd@te.partial). Into an empty folder it goes as one tar stream
    that the appliance unpacks as it arrives (regular files and folders only, written root's alone); it
    goes with rsync (the appliance's C(/usr/bin/rsync)) when it is limited to C(bandwidth) or completes a
    copy cut off before. A copy cut off is kept there and completed by the next run, which sends only what
    is missing. Only a whole, checked copy is renamed to C(<volume>/upd@te).
  - Runs the updater's compatibility precheck (C(updater -p -l <language>)) and reads its answer
    C(/tmp/customized_reason). A refusal (a non-zero exit code without an answer of root's own saying
    C(can_continue=yes)) fails the host with the precheck's exit code and reason, as plain text. When the
    patch has to be copied, the precheck runs first from a private copy of its few files (as in check
    mode), so that a refusal costs no copy of the patch; a patch folder in place is prechecked where it is,
    and removed when the precheck refuses it. A non-zero exit code with C(can_continue=yes) only informs;
    its reason is shown and the update runs.
  - Right before the update it runs the patch's pre-update hooks (C(updater -k pre)) once per patch; a
    non-zero answer (56, 57 or 58 from the virtual-machine cluster's preparation, 255 for another hard
    hook such as the failover pair's) fails the host with state C(pre_hook_refused), its code and meaning;
    the update is not started and the patch stays for the next run. A later run does not run them again,
    nor after the update started (the record in C(<volume>/.gxm-update), root's alone, survives reboots).
  - Runs the full update (C(updater -v <volume>)) in the background and follows it with plain commands
    over ssh that wait on the appliance for its progress record to change, printing the stage and percent
    whenever it does. A connection lost meanwhile is tried again with backoff; the host fails only when it
    stays lost for longer than C(stall_timeout) (state C(connection_lost); the update may go on, and the
    next run follows it). A run whose updater is gone without an exit code, whose progress does not change
    for C(stall_timeout) seconds, or that takes longer than C(timeout) seconds fails the host instead of
    being waited on forever.
version_added: 1.0.0
author: GXM update team (@gxm-update)
options:
  patch:
    description:
      - Path of the patch folder on the controller (C(VERSION), the boot images C(zImage), C(rd.gz) and
        C(grub_cksum.orva), C(hda1.tgz), C(updater), C(checksum.orva), the precheck's C(texts/), and when
        signed C(SHA256SUMS) and C(SHA256SUMS.minisig)).
    type: path
    required: true
  public_keys:
    description:
      - Trusted minisign public keys (as C(minisign -G) writes them), each the path of a key file on the
        controller or the key itself. With keys, only a patch signed by one of them is sent.
    type: list
    elements: str
  bandwidth:
    description:
      - Highest rate of the copy, so that a rollout does not take a shared link for itself; for example
        C(2mbit), C(500kbit), or C(250k) (KiB per second, as a plain number). No limit when unset.
    type: str
  volume:
    description: Mount point of the data volume that takes the patch folder and the staged payload.
    type: str
    default: /volume1
  language:
    description: Language code of the precheck's texts (C(updater -l)).
    type: str
    default: enu
  allow_unsigned:
    description:
      - Send a patch that is not checked against any key when C(public_keys) is empty. Without it (the
        default) such a patch fails every host with state C(unsigned_refused) before anything is copied,
        in check mode too.
    type: bool
    default: false
  allow_downgrade:
    description:
      - Replace an update of another patch that is staged and waits for the reboot even when it is newer
        than this patch (or its version is not known). The updater's own version gate still refuses a
        patch that is not newer than the running system.
    type: bool
    default: false
  reboot:
    description:
      - After the update (or for one found staged and waiting for its reboot), reboot the appliance with
        M(ansible.builtin.reboot) over the task's connection, run the patch's post-update hooks
        (C(updater -k post), with the patch's updater kept on the volume until then) in the new system once,
        and read the installed version back; the host ends C(updated) only when it runs the patch's build.
      - A post-update hook that fails is reported (C(post_hooks)) and does not fail the host.
    type: bool
    default: false
  reboot_timeout:
    description: Seconds the reboot may take before the host fails with state C(reboot_failed).
    type: int
    default: 900
  pair_partner:
    description:
      - The inventory name of this appliance's failover-pair partner. While this appliance goes through its
        pre-update hooks, update and reboot, its partner (in the same playbook run) waits, so the two are
        never down at the same time and the active node's hooks run with the partner up.
    type: str
  poll_interval:
    description:
      - Seconds one look at the running update waits on the appliance for its progress to change; a change
        or the end is seen within a quarter of a second.
    type: float
    default: 2
  stall_timeout:
    description:
      - A running update whose progress record has not changed for this many seconds, or whose appliance
        cannot be reached for this long, fails the host.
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
    description: Can run in check mode and report what would happen.
    support: full
    details:
      - Looks at each appliance as a run would, and where the update would run, runs the patch's precheck
        from a private copy of its files (C(updater), C(VERSION), C(texts/)) in C(/run/gxm-update/precheck),
        which is removed afterwards, and reports C(would_update) or C(refused) with the precheck's code and
        reason. Nothing is copied to the volume, the boot partitions are only looked at (mounted read-only
        under the boot lock), nothing is installed, removed or started.
      - What may change on the appliance is what the precheck itself writes (its answer file
        C(/tmp/customized_reason), a line in C(/var/log/orvaupdate.log), its system log records) and the
        lock file C(/run/gxm-update.lock).
  diff_mode:
    description: Reports no differences.
    support: none
notes:
  - The appliance needs C(/usr/bin/python3) and C(/usr/bin/rsync), the controller C(tar) and C(rsync); set
    C(ansible_python_interpreter) in the inventory. The connection must be Ansible's ssh connection with
    keys. The copy and the polls go over the control connection that the task's first command started (the
    task gives it keep-alives every 5 seconds); when one was up before the task, and after a command over
    it failed, over a connection of their own (its control socket beside Ansible's), with the same
    keep-alives.
  - Signing needs PyNaCl on the controller (Debian's python3-nacl); the appliance needs nothing for it.
  - The check of a waiting update mounts the second boot partition read-only for a moment, under the
    appliance's boot partition lock. It is made only while no update runs.
  - The playbook C(gxm.appliance.rollout) runs this module in batches with a failure threshold.
'''

EXAMPLES = r'''
- name: Update the appliance from a patch signed with the team's key
  gxm.appliance.update:
    patch: /srv/patches/7.2.1-64571/upd@te
    public_keys:
      - /etc/gxm/patch-signing.pub
  register: update

- name: Show what would happen, with each appliance's precheck
  gxm.appliance.update:
    patch: /srv/patches/7.2.1-64571/upd@te
    public_keys: [/etc/gxm/patch-signing.pub]
  check_mode: true

- name: A branch office behind a slow link, staged on the second volume
  gxm.appliance.update:
    patch: /srv/patches/7.2.1-64571/upd@te
    volume: /volume2
    bandwidth: 2mbit
    stall_timeout: 3600
'''

RETURN = r'''
state:
  description:
    - What the appliance is now, or would be in check mode.
    - C(updated) the appliance runs the patch's build, read back after its reboot (with C(reboot));
      C(already_installed) the appliance runs the patch's build already; C(pending_reboot) the update is staged
      and waits for the reboot (without C(reboot)); C(old_system) the appliance came back on its old system
      after the reboot (the reason from its boot log, C(boot_log)); C(reboot_failed) it did not come back
      within C(reboot_timeout); C(would_update) check mode, an update would run
      (or one runs and would be followed);
      C(refused) the precheck or the version gate refused the update (or, in check mode, would refuse it);
      C(staged_newer) a newer update of another patch is staged and waits for the reboot; C(pre_hook_refused) the
      pre-update hooks refused the update; C(unsigned_refused)
      no C(public_keys) were given and C(allow_unsigned) is not set; C(bad_answer) the
      appliance's answer did not have the shape it must have (nothing of it was acted on); C(wrong_model) the patch
      is for another model; C(no_volume) no data volume at C(volume); C(bad_signature) the patch is not
      signed by a trusted key or does not match its signed manifest; C(busy) another update or rollout
      works on the appliance; C(copy_failed) the copy was cut off (the next run completes it);
      C(connection_lost) the appliance could not be reached for longer than C(stall_timeout) while the
      update ran; C(stalled) the progress stopped changing; C(timed_out) the update did not end within
      C(timeout); C(failed) any other failure (a patch folder on the controller that is not one
      included).
  returned: unless the host was unreachable
  type: str
  sample: updated
rc:
  description: Exit code of the updater's full update, or of the precheck or the version gate (the exit code
    the updater gives for it) when it refused the update.
  returned: when the update ran to its end or the precheck or the version gate refused it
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
  sample: {stage: R, value: 0, text: "R:0 (finished)"}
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
  description: The precheck's exit code, its C(can_continue), its reason as plain text and as the web page
    shows it (C(reason_html)), and the seconds it ran on the appliance.
  returned: when the precheck ran
  type: dict
  sample: {rc: 62, can_continue: "no", reason: "Disaster recovery runs.", reason_html: "Disaster recovery runs.<br>",
           seconds: 0.4}
signed:
  description: Whether the patch was checked against C(public_keys) (false without keys).
  returned: always
  type: bool
  sample: true
signed_by:
  description: Key id of the trusted key that signed the patch, as minisign prints it.
  returned: when the patch was signed by one of C(public_keys)
  type: str
  sample: 9F2D6C1E0A3B4D57
copy_bytes:
  description: Bytes the copy sent over the connection (the tar stream's size as the appliance counted it,
    or rsync's count), less than the patch when a copy cut off earlier was completed. When the precheck's
    files went first (to precheck before the copy), their bytes are counted here too, and apart in
    C(precheck_copy_bytes).
  returned: when the patch folder was copied (null when the copy was cut off)
  type: int
  sample: 4718592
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
precheck_copy_bytes:
  description: Bytes the copy of the precheck's files sent (before the patch's copy, or in check mode).
  returned: when they were copied
  type: int
  sample: 3801088
precheck_copy_seconds:
  description: Seconds the copy of the precheck's files took.
  returned: when they were copied
  type: float
  sample: 0.4
copied:
  description: Whether the patch folder was copied to the appliance.
  returned: always
  type: bool
  sample: true
copy_seconds:
  description: Seconds the copy of the patch folder took (also a copy that was cut off).
  returned: when the patch folder was copied, or its copy was cut off
  type: float
  sample: 1.2
elapsed:
  description: Seconds the whole task took, copy and precheck included.
  returned: unless the host was unreachable
  type: float
  sample: 11.0
replaces_staged:
  description: The version of another patch's update that was staged and waited for the reboot, and that
    this update replaces (or would replace, in check mode).
  returned: when there was one
  type: str
  sample: 7.2.1-64570
staged_version:
  description: The version of the newer update that is staged and waits for the reboot.
  returned: state staged_newer
  type: str
  sample: 7.2.1-64572
pre_hooks:
  description: The exit code and seconds of the pre-update hooks (C(updater -k pre)) when this run ran them.
  returned: when they ran
  type: dict
  sample: {rc: 0, seconds: 0.3}
post_hooks:
  description: What the post-update hooks answered in the new system (C(rc), the end of their C(output)).
  returned: when they ran
  type: dict
reboot_seconds:
  description: Seconds the reboot took, until the appliance answered again.
  returned: when the appliance was rebooted
  type: float
boot_log:
  description: The last lines of the appliance's boot log.
  returned: state old_system
  type: list
  elements: str
output:
  description: The end of what the updater printed (at most 4000 characters).
  returned: when the update failed
  type: str
  sample: ""
'''
