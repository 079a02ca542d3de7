// Scratch file systems of each kind a station may live on, and what the one
// under a directory grants, asked of it: kernels differ (a ramfs that gives
// leases on one gives none on the next), so a test expects what it finds.
#pragma once

#include <filesystem>
#include <string>

#include "support/scratch_mount.h"

namespace bidclean::testing {

enum class fs_kind { ramfs, tmpfs, ext4 };
const char *name_of(fs_kind k);

// Mounts a fresh file system of kind `k` on `m.at`, which must exist; ext4 on
// a loop device whose image lies in `image_dir`; ramfs and tmpfs with
// `options` as mount(8) takes them ("size=64k"). Root only. False with `why`
// when this machine cannot.
bool mount_scratch(scratch_mount &m, fs_kind k, const std::filesystem::path &image_dir,
                   std::string &why, const char *options = nullptr);

struct fs_grants {
  bool leases = false;        // a write lease on a file nobody else has open
  bool user_xattrs = false;   // "user." extended attributes kept
  bool acls = false;          // POSIX ACLs kept
  bool exchange = false;      // two names swapped in one step (RENAME_EXCHANGE)
  bool tmpfile = false;       // a file made without a name (O_TMPFILE)
  bool whole_seconds = false; // file times kept to the second only
};

// What the file system under `dir` grants this process, tried on files of
// its own made there and removed again.
fs_grants probe_grants(const std::filesystem::path &dir);

} // namespace bidclean::testing
