// Offline check of a patch folder: its "checksum.orva", and its manifest
// and signature when it has them or when keys are given.
#pragma once

#include <string>
#include <vector>

#include "digest.h"
#include "minisign.h"

namespace mkpatch {

struct CheckOutcome {
    int files = 0;      // files verified (by the manifest when there is one)
    std::string keyId;  // the key that signed it, when keys were given
};

// Verifies dir against its checksum.orva as the appliance's recovery check
// does, with the CRC computed here instead of by the appliance's cksum:
// taken from *digests where they hold the file's, else from one reading of
// each file the lines name (added to *digests). True when sound (*files:
// data lines verified); else *error says which line and file failed and
// why.
bool CheckPatch(const std::string& dir, Digests* digests, int* files, std::string* error);

// The manifest's bytes (read once by the caller) against the folder dirfd
// (dir names it): with keys, first the signature over those very bytes;
// then the folder holds exactly the files they list, with their SHA-256
// (see VerifyManifest for *digests), and no folder without a listed file. *outcome: the files listed and the
// key; *trustedComment: the signature's. *error is one line.
bool CheckManifest(int dirfd, const std::string& dir, const std::string& manifest,
                   const std::vector<PublicKey>& keys, Digests* digests, CheckOutcome* outcome,
                   std::string* trustedComment, std::string* error);

// The full check: with keys, the patch must be signed by one of them with
// a trusted comment naming this patch; the manifest (required with keys,
// read once for the signature and the files, see CheckManifest) must list
// exactly the folder's files with their SHA-256; checksum.orva must
// verify. *error is one line naming the first fault.
bool CheckPatchFolder(const std::string& dir, const std::vector<PublicKey>& keys, CheckOutcome* outcome,
                      std::string* error);
// The same for a folder whose files were just read (by the builder or the
// signer): their digests are taken from known, only what known lacks is
// read.
bool CheckPatchFolder(const std::string& dir, const std::vector<PublicKey>& keys, const Digests& known,
                      CheckOutcome* outcome, std::string* error);

}  // namespace mkpatch
