// What a power loss may leave of a run: the file-system calls of a run, read
// from a trace, replayed on a model of the files under one scratch directory,
// and the states each persistence model allows after every call.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace bidclean::crash {

// One file of the model; a symbolic link when `link` is set.
struct node {
  bool link = false;
  std::string target;
  std::shared_ptr<const std::string> data = std::make_shared<const std::string>();
  std::uint32_t mode = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::map<std::string, std::string> xattrs;
  // The file's device and inode on disk, where known: a value such as the
  // list's mark may name a file by them.
  std::uint64_t dev = 0;
  std::uint64_t disk_ino = 0;
};

// The files under the scratch directory: absolute paths to node numbers, and
// every node the run ever had (those no name leads to are simply not there).
struct image {
  std::set<std::string> dirs;
  std::map<std::string, int> names;
  std::map<int, node> nodes;
};

enum class op_kind {
  create,   // `path` names the new node `ino`
  write,    // `bytes` at `offset` of `ino`
  truncate, // `ino` to `size`
  set_mode,
  set_owner,
  set_xattr,    // `path2` (the name) to `bytes` on `ino`
  remove_xattr, // `path2` (the name) from `ino`
  rename,       // `path`, node `ino`, to `path2`, over whatever `path2` was
  exchange,     // `path` (node `ino`) and `path2` (node `ino2`) swap
  unlink,
  sync_file, // fsync or fdatasync of `ino`
  sync_dir,  // fsync of the directory `path`
  output,    // `bytes` written to standard output (1) or error (2): `ino`
  pause,     // the run held still at a test pause
  lease,     // a lease taken or let go on `ino`: it changes nothing on disk
};

// Whether an op changes what is on disk, and so may persist or be lost.
bool persists(op_kind k);

struct op {
  op_kind kind = op_kind::pause;
  int ino = -1;
  int ino2 = -1; // an exchange's node at `path2`
  std::string path;
  std::string path2;
  std::int64_t offset = 0;
  std::int64_t size = 0;
  std::string bytes;
  std::uint32_t mode = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  bool replaces = false; // a rename onto a name that had a file
  bool station = false;  // done by the station while the run was held
  std::string call;      // the call as the trace shows it, shortened
};

// The run's calls on files under `root`, in the order they finished.
struct trace {
  image start;
  std::vector<op> ops;
  bool exchanges = false;              // the run swapped two names with RENAME_EXCHANGE
  std::vector<std::string> unmodelled; // calls on files under root the model lacks
};

// The scratch tree as it is on disk now.
image scan(const std::string &root);

// Reads the output of `strace -f -qq -xx -y -s BIG` of a run. Calls on files
// outside `root` are left out; `cwd` is the run's working directory.
// `at_pause` gives the ops done while the run was held (the station's), which
// are put in at the pause.
trace read_trace(const std::string &text, const std::string &root, const image &start,
                 const std::function<std::vector<op>(const image &now)> &at_pause);

// Applies one op to an image.
void apply(image &im, const op &o);

// The image after the first `n` ops in order.
image replay(const trace &t, std::size_t n);

// Where `path` leads, through symbolic links; -1 when nowhere.
int resolve(const image &im, const std::string &path);
// The name it leads to.
std::string resolve_path(const image &im, const std::string &path);

// A byte string that is equal for equal states: every name with its node's
// kind, content, mode, owner and xattrs.
std::string state_key(const image &im);

// Gives the nodes of `t` that `real` (the directory scanned after the run)
// still has under the names `end` (the replay's last image) gives them the
// device and inode they had on disk.
void learn_disk_ids(trace &t, const image &end, const image &real);

// Writes the image to disk under `to_root`, which must be empty. An xattr
// whose value begins with a node's "device:inode" (as the list's mark does)
// is written naming the copy of that node instead, or "0:0" when the image
// has no name for it: the copy's files have numbers of their own.
void materialise(const image &im, const std::string &from_root, const std::string &to_root);

// What each model lets a crash keep of the ops before it:
//  unordered  an op persists for certain once an fsync covers it: an fsync (or
//             fdatasync) of a file covers that file's writes, truncations,
//             mode, owner and xattrs (set or removed) before it; an fsync of a directory the
//             creates, renames, exchanges and unlinks of names in it. Nothing
//             else does: not sync_file_range, not an fsync of the file for its
//             name. Every op not covered persists or not on its own; those
//             kept are applied in program order (a write kept after one lost
//             leaves zeros; a rename kept moves the node it moved, whether its
//             creation was kept or not).
//  ordered    ext4 data=ordered: the ops on names and attributes persist as a
//             prefix in program order, and an fsync of anything commits every
//             one before it; each file's writes persist as a prefix of its
//             own, all those before its last fsync at least; a rename over an
//             existing file persists only with every write to the renamed file
//             before it (auto_da_alloc; not an exchange).
//  ordered_no_heuristic  as ordered without that last rule.
enum class model {
  unordered,
  ordered,
  ordered_no_heuristic,
};
inline constexpr model all_models[] = {model::unordered, model::ordered,
                                       model::ordered_no_heuristic};
std::string_view model_name(model m);

// Every state `m` allows after the first `k` ops, given as the ops that
// persisted (indices into t.ops, in order). The unordered model, past 12 ops
// unsynced, takes every choice of at most two persisting or at most two lost.
void crash_states(const trace &t, std::size_t k, model m,
                  const std::function<void(const std::vector<std::size_t> &kept)> &each);

// The image made of these ops.
image build(const trace &t, const std::vector<std::size_t> &kept);

} // namespace bidclean::crash
