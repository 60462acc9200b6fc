# -*- coding: utf-8 -*-
# GNU General Public License v3.0+ (see COPYING or https://www.gnu.org/licenses/gpl-3.0.txt)
# Signed patches, checked on the controller: the manifest "SHA256SUMS" of a
# patch folder (sha256sum's text form, sorted by name), its detached minisign
# signature "SHA256SUMS.minisig" (prehashed "ED", or legacy "Ed"), minisign
# public keys, and the trusted comment that names the patch it was made for
# (unique, buildnumber and productversion of the patch's VERSION).
from __future__ import absolute_import, division, print_function

__metaclass__ = type

import base64
import binascii
import re

MANIFEST = 'SHA256SUMS'
SIGNATURE = 'SHA256SUMS.minisig'

# The fields of a trusted comment that tie a signature to one patch.
IDENTITY_KEYS = ('unique', 'buildnumber', 'productversion')

_UNTRUSTED = 'untrusted comment: '
_TRUSTED = 'trusted comment: '
_MANIFEST_LINE = re.compile(r'^([0-9a-f]{64})  (.+)$')


class SignError(ValueError):
    """A signature, key or manifest that does not hold; the text is one line."""


def _nacl():
    try:
        import nacl.encoding  # pylint: disable=import-outside-toplevel
        import nacl.exceptions  # pylint: disable=import-outside-toplevel
        import nacl.hash  # pylint: disable=import-outside-toplevel
        import nacl.signing  # pylint: disable=import-outside-toplevel
    except ImportError:
        raise SignError('the controller needs PyNaCl (Debian: python3-nacl) to check signatures')
    return nacl


def _text(value):
    if isinstance(value, bytes):
        try:
            return value.decode('utf-8')
        except UnicodeDecodeError:
            raise SignError('not UTF-8 text')
    return value


def _decode(line):
    """Standard base64 with padding, nothing else."""
    if not re.match(r'^[A-Za-z0-9+/]+={0,2}$', line) or len(line) % 4:
        return None
    try:
        return base64.b64decode(line)
    except (binascii.Error, TypeError, ValueError):
        return None


def _lines(text):
    return [line[:-1] if line.endswith('\r') else line for line in _text(text).split('\n')]


def safe_name(name):
    """Whether name may name a file of a patch folder: a relative path of
    components that are not empty, '.' or '..', of Unicode text (no bytes
    that were not UTF-8), without backslash or control characters."""
    if not isinstance(name, type(u'')) or not name or name.startswith('/') or '\\' in name:
        return False
    if any(ord(c) < 0x20 or 0x7f <= ord(c) < 0xa0 or 0xd800 <= ord(c) < 0xe000 for c in name):
        return False
    return all(part not in ('', '.', '..') for part in name.split('/'))


def parse_manifest(text):
    """The manifest's (hexdigest, name) pairs, sorted by name in byte order."""
    if not isinstance(text, bytes):
        text = text.encode('utf-8', 'surrogateescape')
    if text and not text.endswith(b'\n'):
        raise SignError('%s line %d: no newline at its end' % (MANIFEST, text.count(b'\n') + 1))
    entries = []
    for number, raw in enumerate(text.split(b'\n')[:-1], 1):
        try:
            line = raw.decode('utf-8')
        except UnicodeDecodeError:
            raise SignError('%s line %d: the name is not UTF-8' % (MANIFEST, number))
        match = _MANIFEST_LINE.match(line)
        if not match:
            raise SignError('%s line %d: not "<64 lowercase hex digits>  <name>"' % (MANIFEST, number))
        digest, name = match.groups()
        if not safe_name(name):
            raise SignError('%s line %d: the name is not a safe relative path' % (MANIFEST, number))
        if entries:
            previous = entries[-1][1].encode('utf-8')
            if previous == name.encode('utf-8'):
                raise SignError('%s line %d: %s is listed twice' % (MANIFEST, number, name))
            if previous > name.encode('utf-8'):
                raise SignError('%s line %d: the names are not sorted' % (MANIFEST, number))
        entries.append((digest, name))
    return entries


def key_id_text(key_id):
    """The key id as minisign prints it: the little-endian number in
    uppercase hex without leading zeros."""
    text = binascii.hexlify(bytes(bytearray(reversed(bytearray(key_id))))).decode('ascii').upper()
    return text.lstrip('0') or '0'


def read_public_key(text):
    """(key id, Ed25519 public key) of a minisign public key file or its
    bare base64 line."""
    lines = [line for line in _lines(text) if line.strip()]
    if lines and lines[0].startswith(_UNTRUSTED):
        lines = lines[1:]
    raw = _decode(lines[0].strip()) if lines else None
    if raw is None or len(raw) != 42:
        raise SignError('not a minisign public key')
    if raw[:2] != b'Ed':
        raise SignError('the public key is not an Ed25519 minisign key')
    return raw[2:10], raw[10:]


def _parse_signature(text):
    lines = _lines(text)
    if len(lines) < 4 or not lines[0].startswith(_UNTRUSTED) or not lines[2].startswith(_TRUSTED):
        raise SignError('%s is not a minisign signature' % SIGNATURE)
    block = _decode(lines[1])
    global_signature = _decode(lines[3])
    if block is None or len(block) != 74 or global_signature is None or len(global_signature) != 64:
        raise SignError('%s is not a minisign signature (garbled)' % SIGNATURE)
    if block[:2] not in (b'ED', b'Ed'):
        raise SignError('%s has an unsupported signature algorithm' % SIGNATURE)
    return block[:2] == b'ED', block[2:10], block[10:], lines[2][len(_TRUSTED):], global_signature


def verify(manifest_bytes, signature_text, public_key_texts):
    """Checks that signature_text signs manifest_bytes with one of the keys
    and that its trusted comment is the one signed. Returns
    dict(key_id=<hex>, trusted_comment=<text>)."""
    nacl = _nacl()
    if not signature_text:
        raise SignError('the patch is not signed (no %s)' % SIGNATURE)
    prehashed, key_id, signature, comment, global_signature = _parse_signature(signature_text)
    keys = [read_public_key(text) for text in public_key_texts]
    for candidate_id, public_key in keys:
        if candidate_id != key_id:
            continue
        verifier = nacl.signing.VerifyKey(public_key)
        message = manifest_bytes
        if prehashed:
            message = nacl.hash.blake2b(manifest_bytes, digest_size=64, encoder=nacl.encoding.RawEncoder)
        try:
            verifier.verify(message, signature)
        except nacl.exceptions.BadSignatureError:
            raise SignError('the signature does not match %s' % MANIFEST)
        try:
            verifier.verify(signature + comment.encode('utf-8'), global_signature)
        except nacl.exceptions.BadSignatureError:
            raise SignError("the signature's trusted comment was altered (its global signature does not match)")
        return dict(key_id=key_id_text(key_id), trusted_comment=comment)
    raise SignError('the patch is signed by another key (key id %s), not by any key given' % key_id_text(key_id))


def patch_identity(trusted_comment):
    """unique, buildnumber and productversion named by a trusted comment
    (tab-separated key:value fields)."""
    fields = {}
    for field in _text(trusted_comment).split('\t'):
        key, colon, value = field.partition(':')
        if colon and key not in fields:
            fields[key] = value
    if any(key not in fields for key in IDENTITY_KEYS):
        raise SignError("the signature's trusted comment names no patch")
    return dict((key, fields[key]) for key in IDENTITY_KEYS)


def check_identity(trusted_comment, version_values):
    """The trusted comment must name the patch whose VERSION has
    version_values (a missing key counts as empty)."""
    identity = patch_identity(trusted_comment)
    for key in IDENTITY_KEYS:
        expected = version_values.get(key, '') or ''
        if identity[key] != expected:
            raise SignError('the signature is for another patch (%s %s, VERSION says %s)' % (key, identity[key], expected))
    return identity
