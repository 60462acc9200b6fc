// Signing a patch folder: its manifest and a minisign signature of it whose
// trusted comment names the patch (unique, buildnumber, productversion of
// its VERSION), and checking that a signature's comment names this patch.
#pragma once

#include <map>
#include <string>

#include "digest.h"
#include "minisign.h"
#include "version_record.h"

namespace mkpatch {

// Loads the secret key file; the password of an encrypted key comes from
// passwordFile, else from the terminal.
bool LoadSigningKey(const std::string& path, const std::string& passwordFile, SecretKey* key, std::string* error);

// The public half of a secret key.
PublicKey PublicKeyOf(const SecretKey& key);

// "timestamp:<t>\tfile:SHA256SUMS\tunique:<u>\tbuildnumber:<n>\tproductversion:<v>".
std::string TrustedComment(long long timestamp, const VersionRecord& version);

// Writes SHA256SUMS and SHA256SUMS.minisig of the folder dirfd, each
// replacing the one there in a single step. The folder must hold only what
// a patch holds (layout.h); the files' SHA-256 come from *digests where it
// has them, else from one reading (added to it).
bool SignPatch(int dirfd, const std::string& dirPath, const SecretKey& key, const VersionRecord& version,
               Digests* digests, std::string* error);

// Signs the existing patch folder dir (after a text was added, say): it
// must hold only what a patch holds, pass its checksum.orva check and its
// texts the checks of a build; afterwards it passes the full check with
// the key. Each file is read once, for its CRC and its SHA-256 together.
bool SignExistingPatch(const std::string& dir, const SecretKey& key, std::string* error);

// The trusted comment against the patch's VERSION values (key -> value).
bool CheckIdentity(const std::string& trustedComment, const std::map<std::string, std::string>& version,
                   std::string* error);

}  // namespace mkpatch
