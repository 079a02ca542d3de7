/*
 * Turns the text of a system call trace into a list of filesystem operations, then works out which
 * of them may have reached the disk when a crash comes after a given number of them. A scanned
 * image is the starting point: reading the trace applies operations to a running copy of it and
 * records them in order. The crash models then hand out lists of operation indexes, and applying
 * such a list to the trace's start image gives one possible state, which can be compared by key or
 * written out under another root. Names map to node numbers and nodes hold the contents, so a name
 * and its file's data can be lost separately. Nodes of files created during the run are put in the
 * start image too, so an operation still finds its node when the creation of the name was lost.
 */
#include "crash_states/fs_model.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace bidclean::crash {

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string parent_of(const std::string &p) { return fs::path(p).parent_path().string(); }

// The test for a separator keeps "/a/bc" from counting as under "/a". The root has to come without
// a trailing slash: with "/a/" the character tested for "/a/b" would be 'b'.
bool under(const std::string &path, const std::string &root) {
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          path[root.size()] == '/');
}

// Gives -1 for a character that is no hex digit, which callers test for as a negative value.
int hex_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// The bytes of a string as the trace prints it, quotes or not.
std::string unescape(std::string_view s) {
  std::string out;
  // A fully escaped string takes four characters a byte, as in \x41. This is just a first guess,
  // and the string grows if the text is less escaped.
  out.reserve(s.size() / 4 + 1);
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // A backslash with nothing after it is kept as an ordinary character.
    if (c != '\\' || i + 1 == s.size()) {
      out.push_back(c);
      continue;
    }
    char e = s[++i];
    switch (e) {
    case 'x': {
      int hi = i + 1 < s.size() ? hex_value(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? hex_value(s[i + 2]) : -1;
      if (hi < 0 || lo < 0)
        throw std::runtime_error("bad \\x escape in the trace");
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
      break;
    }
    case 'n':
      out.push_back('\n');
      break;
    case 't':
      out.push_back('\t');
      break;
    case 'r':
      out.push_back('\r');
      break;
    case 'v':
      out.push_back('\v');
      break;
    case 'f':
      out.push_back('\f');
      break;
    default:
      // Octal escapes have one to three digits, and e is already the first of them. For \101 the
      // value goes 1, 8, 65, which is 'A'.
      if (e >= '0' && e <= '7') {
        int v = 0;
        std::size_t n = 0;
        while (n < 3 && i < s.size() && s[i] >= '0' && s[i] <= '7') {
          v = v * 8 + (s[i] - '0');
          ++i;
          ++n;
        }
        // The loop stopped one past the last digit, and the outer loop will step forward again.
        --i;
        out.push_back(static_cast<char>(v));
      } else {
        // An escaped quote or backslash stands for itself.
        out.push_back(e);
      }
    }
  }
  return out;
}

// One argument: a number, maybe with the path the trace names for it, a
// string, or anything else as written.
struct arg {
  std::string raw;
  bool has_path = false;
  std::string path;
  std::int64_t number = 0;
  std::string text; // a quoted string's bytes
};

// The quoted case comes first because a string may itself contain '<', which would otherwise be
// taken for the start of a path.
arg parse_arg(std::string_view s) {
  arg a;
  a.raw = std::string(s);
  if (!s.empty() && s.front() == '"') {
    // The search runs from the back, so quotes inside the string do not end it and anything
    // written after the closing quote is dropped. With a lone quote, end is 0 and the text is
    // empty.
    std::size_t end = s.rfind('"');
    a.text = unescape(s.substr(1, end == 0 ? 0 : end - 1));
    return a;
  }
  std::size_t lt = s.find('<');
  std::string_view head = s.substr(0, lt);
  // For 3</tmp/x> the number comes from "3" and the path is the 6 characters between the brackets:
  // 9 in all, less 1 before '<' and the 2 brackets.
  if (lt != std::string_view::npos && s.back() == '>') {
    a.has_path = true;
    a.path = unescape(s.substr(lt + 1, s.size() - lt - 2));
  }
  // AT_FDCWD gets its Linux value, -100, which read_trace tests for to choose the current
  // directory. Other heads are read with base 0, so a leading 0 means octal and a symbolic word
  // such as O_RDWR gives 0. Code that needs flags or a mode therefore looks at raw.
  if (head == "AT_FDCWD")
    a.number = -100;
  else
    a.number = std::strtoll(std::string(head).c_str(), nullptr, 0);
  return a;
}

// "name(args) = ret" split at the top level.
struct call {
  std::string name;
  std::vector<arg> args;
  std::string args_text;
  arg ret;
};

// Gives false for a line that is no finished call. The call may be partly filled by then, so it is
// not to be used after a false.
bool parse_call(const std::string &line, call &c) {
  std::size_t open = line.find('(');
  if (open == std::string::npos)
    return false;
  c.name = line.substr(0, open);
  // Commas split arguments just at depth 0 and outside quotes, so a struct, an array or a path
  // such as 3</a,b> stays one argument.
  int depth = 0;
  bool quoted = false;
  std::size_t start = open + 1;
  std::size_t i = start;
  for (; i < line.size(); ++i) {
    char ch = line[i];
    if (quoted) {
      // The escaped character is skipped, so \" does not end the string.
      if (ch == '\\')
        ++i;
      else if (ch == '"')
        quoted = false;
      continue;
    }
    if (ch == '"') {
      quoted = true;
    } else if (ch == '(' || ch == '[' || ch == '{' || ch == '<') {
      ++depth;
    } else if (ch == ']' || ch == '}' || ch == '>') {
      --depth;
    } else if (ch == ')') {
      // A closing parenthesis at depth 0 belongs to the call itself. Deeper ones close something
      // inside an argument.
      if (depth == 0)
        break;
      --depth;
    } else if (ch == ',' && depth == 0) {
      std::size_t b = line.find_first_not_of(' ', start);
      c.args.push_back(parse_arg(std::string_view(line).substr(b, i - b)));
      start = i + 1;
    }
  }
  if (i >= line.size())
    return false;
  // The last argument has no comma after it. For an empty list b lands on the closing parenthesis,
  // equals i, and nothing is added.
  std::size_t b = line.find_first_not_of(' ', start);
  if (b < i)
    c.args.push_back(parse_arg(std::string_view(line).substr(b, i - b)));
  c.args_text = line.substr(open + 1, i - open - 1);
  // Searching from the closing parenthesis keeps a " = " inside an argument from being taken for
  // the result.
  std::size_t eq = line.find(" = ", i);
  if (eq == std::string::npos)
    return false;
  std::string ret = line.substr(eq + 3);
  // Cutting at the first space drops the error name and its text, so "-1 ENOENT (...)" is read as
  // -1.
  std::size_t sp = ret.find(' ');
  c.ret = parse_arg(ret.substr(0, sp));
  // A question mark stands where the trace has no result, so there is nothing to model.
  if (!ret.empty() && ret[0] == '?')
    return false;
  return true;
}

// Every quoted string of an argument such as writev's vector, joined.
std::string strings_in(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '"')
      continue;
    std::size_t j = i + 1;
    // An escape is stepped over as a pair, so an escaped quote does not end the string early. A
    // vector with the strings "ab" and "c" gives abc.
    while (j < s.size() && s[j] != '"')
      j += s[j] == '\\' ? 2 : 1;
    out += unescape(s.substr(i + 1, j - i - 1));
    i = j;
  }
  return out;
}

// What a tracked descriptor refers to. A directory has dir and path set and keeps ino at -1. A
// file has its node number and an empty path, since its names may change while it is open.
struct open_file {
  bool dir = false;
  std::string path; // a directory's
  int ino = -1;
  bool append = false;
  // Where the next plain write goes when the file is not in append mode. Calls that write or copy
  // descriptors are what keep it up to date.
  std::int64_t offset = 0;
};

// The call as one readable line: escapes decoded, long strings cut.
std::string shorten(const std::string &name, const std::string &args) {
  std::string s = name + "(";
  std::size_t run = 0; // bytes of the current string shown
  bool quoted = false;
  for (std::size_t i = 0; i < args.size() && s.size() < 200; ++i) {
    char c = args[i];
    // Quotes are looked at before escapes are decoded, so a quote written as \x22 does not switch
    // the state.
    if (c == '"') {
      quoted = !quoted;
      run = 0;
      s.push_back(c);
      continue;
    }
    if (c == '\\' && i + 3 < args.size() && args[i + 1] == 'x') {
      int hi = hex_value(args[i + 2]);
      int lo = hex_value(args[i + 3]);
      c = hi < 0 || lo < 0 ? '?' : static_cast<char>(hi * 16 + lo);
      i += 3;
      // A newline shows as '|' and other bytes outside printable ASCII as '.', which keeps the
      // result on one line.
      if (c == '\n')
        c = '|';
      else if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126)
        c = '.';
    }
    // Forty characters of a string are shown, the 41st adds the dots once, and the rest are
    // skipped. The closing quote is handled above and so still appears.
    if (quoted && ++run > 40) {
      if (run == 41)
        s += "...";
      continue;
    }
    s.push_back(c);
  }
  return s + ")";
}

// Every extended attribute of the file at `p`, not following a last link.
std::map<std::string, std::string> xattrs_of(const std::string &p) {
  std::map<std::string, std::string> x;
  // With a size of 0 the call reports how much room the list needs. The second call fills a buffer
  // of that size.
  ssize_t size = ::llistxattr(p.c_str(), nullptr, 0);
  // A filesystem without extended attributes counts as a file that has none. Other errors throw.
  if (size < 0 && (errno == ENOTSUP || errno == ENODATA))
    return x;
  if (size < 0)
    throw std::runtime_error("cannot list the xattrs of " + p);
  std::string names(static_cast<std::size_t>(size), '\0');
  size = ::llistxattr(p.c_str(), names.data(), names.size());
  if (size < 0)
    throw std::runtime_error("cannot list the xattrs of " + p);
  names.resize(static_cast<std::size_t>(size));
  // The list is a run of names that each end in a zero byte, so the next one starts a name's
  // length plus one further on.
  for (std::size_t at = 0; at < names.size();) {
    const std::string name = names.c_str() + at;
    at += name.size() + 1;
    ssize_t n = ::lgetxattr(p.c_str(), name.c_str(), nullptr, 0);
    std::string value(static_cast<std::size_t>(std::max<ssize_t>(n, 0)), '\0');
    // The value is asked for twice, first for its length. If the second answer has another length,
    // the value changed in between and the scan gives up rather than keep a mix.
    if (n < 0 || ::lgetxattr(p.c_str(), name.c_str(), value.data(), value.size()) != n)
      throw std::runtime_error(std::string("cannot read the xattr ").append(name).append(" of ") +
                               p);
    x[name] = value;
  }
  return x;
}

std::string disk_id(std::uint64_t dev, std::uint64_t ino) {
  return std::to_string(dev) + ":" + std::to_string(ino);
}

// How long the "device:inode" a value begins with is: 0 when it has none.
std::size_t disk_id_length(const std::string &v) {
  const char *digits = "0123456789";
  std::size_t colon = v.find_first_not_of(digits);
  if (colon == 0 || colon == std::string::npos || v[colon] != ':')
    return 0;
  std::size_t end = v.find_first_not_of(digits, colon + 1);
  if (end == colon + 1 || (end != std::string::npos && v[end] != ':'))
    return 0;
  return end == std::string::npos ? v.size() : end;
}

// An absolute name ignores both bases. The result is tidied by text alone, so ".." is folded
// without looking at links, and it has the same form as the keys of the image's names.
std::string join(const open_file *dir, const std::string &cwd, const std::string &name) {
  if (!name.empty() && name[0] == '/')
    return fs::path(name).lexically_normal().string();
  return (fs::path(dir != nullptr ? dir->path : cwd) / name).lexically_normal().string();
}

} // namespace

// Directories go in a set of their own, the root included, and get no node. Two names with the
// same device and inode share one node, so a write through one hard link shows under the other.
image scan(const std::string &root) {
  image im;
  im.dirs.insert(root);
  std::map<std::pair<std::uint64_t, std::uint64_t>, int> seen;
  int next = 1;
  for (const auto &e : fs::recursive_directory_iterator(root)) {
    const std::string p = e.path().string();
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0)
      throw std::runtime_error("cannot stat " + p);
    if (S_ISDIR(st.st_mode)) {
      im.dirs.insert(p);
      continue;
    }
    auto id =
        std::pair{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    auto found = seen.find(id);
    if (found != seen.end()) {
      im.names[p] = found->second;
      continue;
    }
    node n;
    // Just the permission bits are kept, with set-id and sticky. The type is told by link and by
    // the directory set.
    n.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
    n.uid = st.st_uid;
    n.gid = st.st_gid;
    n.dev = id.first;
    n.disk_ino = id.second;
    n.xattrs = xattrs_of(p);
    if (S_ISLNK(st.st_mode)) {
      n.link = true;
      n.target = fs::read_symlink(p).string();
    } else {
      // The bytes are shared and constant, so copying an image does not copy file contents. apply
      // puts a new string in place when they change.
      n.data = std::make_shared<const std::string>(read_all(p));
    }
    im.nodes[next] = n;
    im.names[p] = next;
    seen[id] = next++;
  }
  return im;
}

// Throws when an operation on contents or attributes names a node the image lacks. Operations on
// names do not look at the node, so they cannot fail that way.
void apply(image &im, const op &o) {
  switch (o.kind) {
  case op_kind::create:
    im.names[o.path] = o.ino;
    return;
  case op_kind::write: {
    node &n = im.nodes.at(o.ino);
    // The change is made on a copy because other images may share the old bytes.
    auto d = std::make_shared<std::string>(*n.data);
    auto end = static_cast<std::size_t>(o.offset) + o.bytes.size();
    // A gap is filled with zeros. If an earlier write was lost and the file has 3 bytes, 2 bytes
    // at offset 5 make it 7 long with zeros at 3 and 4.
    if (d->size() < end)
      d->resize(end, '\0');
    std::copy(o.bytes.begin(), o.bytes.end(), d->begin() + o.offset);
    n.data = std::move(d);
    return;
  }
  case op_kind::truncate: {
    node &n = im.nodes.at(o.ino);
    auto d = std::make_shared<std::string>(*n.data);
    d->resize(static_cast<std::size_t>(o.size), '\0');
    n.data = std::move(d);
    return;
  }
  case op_kind::set_mode:
    im.nodes.at(o.ino).mode = o.mode;
    return;
  case op_kind::set_owner:
    im.nodes.at(o.ino).uid = o.uid;
    im.nodes.at(o.ino).gid = o.gid;
    return;
  case op_kind::set_xattr:
    im.nodes.at(o.ino).xattrs[o.path2] = o.bytes;
    return;
  case op_kind::remove_xattr:
    im.nodes.at(o.ino).xattrs.erase(o.path2);
    return;
  // A change of names moves the nodes the run moved, whether or not the
  // creation of the names persisted.
  case op_kind::rename:
    // A rename onto the same name changes nothing. A negative node means the source had no entry
    // in the model when the trace was read.
    if (o.path == o.path2 || o.ino < 0)
      return;
    im.names.erase(o.path);
    im.names[o.path2] = o.ino;
    return;
  case op_kind::exchange:
    if (o.ino < 0 || o.ino2 < 0)
      return;
    im.names[o.path] = o.ino2;
    im.names[o.path2] = o.ino;
    return;
  // The node stays, so a descriptor still open on the file can go on writing to it.
  case op_kind::unlink:
    im.names.erase(o.path);
    return;
  case op_kind::sync_file:
  case op_kind::sync_dir:
  case op_kind::output:
  case op_kind::pause:
  case op_kind::lease:
    return;
  }
}

// Follows links in the last part of the path, not in the directories before it. A name without an
// entry is returned as it is, which lets a caller see where a dangling link leads. The limit of 40
// hops ends a loop of links, and the name returned then is still a link.
std::string resolve_path(const image &im, const std::string &path) {
  std::string p = path;
  for (int hops = 0; hops < 40; ++hops) {
    auto it = im.names.find(p);
    if (it == im.names.end())
      return p;
    const node &n = im.nodes.at(it->second);
    if (!n.link)
      return p;
    // A relative target counts from the link's own directory: the link /r/a/l with target ../b
    // leads to /r/b.
    fs::path t = n.target;
    p = (t.is_absolute() ? t : fs::path(parent_of(p)) / t).lexically_normal().string();
  }
  return p;
}

// Gives -1 for a missing name and for a chain of links that did not end within the hops.
int resolve(const image &im, const std::string &path) {
  auto it = im.names.find(resolve_path(im, path));
  return it == im.names.end() || im.nodes.at(it->second).link ? -1 : it->second;
}

// Goes through the lines in order, keeping the descriptors and the image as they stand at that
// point. Calls that touch root but have no operation are listed in unmodelled, so a caller can
// tell that the model is incomplete.
trace read_trace(const std::string &text, const std::string &root, const image &start,
                 const std::function<std::vector<op>(const image &now)> &at_pause) {
  trace t;
  t.start = start;
  image now = start;
  int next = 1;
  // New nodes are numbered above those of the start image, so the two cannot collide.
  for (const auto &[ino, n] : start.nodes)
    next = std::max(next, ino + 1);
  std::map<int, open_file> fds;
  std::map<std::string, std::string> pending; // by pid: a call not yet finished
  std::string cwd;
  // The mask can be read just by setting it, so it is put back at once. Modes of created files are
  // worked out with this process's mask and ids, which have to match those of the traced run.
  const mode_t mask = ::umask(0);
  ::umask(mask);

  // The operation is applied before it is moved into the list, so the running image reflects what
  // has been recorded so far.
  auto emit = [&](op o) {
    apply(now, o);
    t.ops.push_back(std::move(o));
  };
  // Null means the descriptor is not tracked, as for a file outside root. The pointer is good
  // until that descriptor's entry is erased.
  auto file_at = [&](const arg &a) -> open_file * {
    auto it = fds.find(static_cast<int>(a.number));
    return it == fds.end() ? nullptr : &it->second;
  };
  auto note_unmodelled = [&](const call &c) {
    t.unmodelled.push_back(shorten(c.name, c.args_text));
  };

  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::size_t sp = line.find(' ');
    if (sp == std::string::npos)
      continue;
    std::string pid = line.substr(0, sp);
    std::string rest = line.substr(line.find_first_not_of(' ', sp));
    // Lines about signals and exits hold no call.
    if (rest.rfind("---", 0) == 0 || rest.rfind("+++", 0) == 0)
      continue;
    const std::string unfinished = " <unfinished ...>";
    // A call interrupted by another process's output comes in two halves, which are joined by pid.
    // Its operation takes its place in the order where the call finishes.
    if (rest.size() > unfinished.size() &&
        rest.compare(rest.size() - unfinished.size(), unfinished.size(), unfinished) == 0) {
      pending[pid] = rest.substr(0, rest.size() - unfinished.size());
      continue;
    }
    if (rest.rfind("<... ", 0) == 0) {
      std::size_t r = rest.find(" resumed>");
      if (r == std::string::npos || pending.count(pid) == 0)
        continue;
      // The 9 skips " resumed>", so "write(3, "a", 1" and "<... write resumed>) = 1" become one
      // complete call.
      rest = pending[pid] + rest.substr(r + 9);
      pending.erase(pid);
    }
    call c;
    if (!parse_call(rest, c))
      continue;
    const std::vector<arg> &a = c.args;
    const std::int64_t ret = c.ret.number;
    const std::string what = shorten(c.name, c.args_text);
    // The trace writes the current directory beside AT_FDCWD. The latest one is remembered for
    // calls such as rename that take plain relative names.
    if (!a.empty() && a[0].has_path && a[0].raw.rfind("AT_FDCWD", 0) == 0)
      cwd = a[0].path;

    // A stop signal sent by tgkill marks a pause. The callback sees the image with the pause
    // recorded, is asked once, and its operations are added after the pause and marked as the
    // station's.
    if (c.name == "tgkill" && a.size() == 3 && a[2].raw == "SIGSTOP") {
      op p;
      p.kind = op_kind::pause;
      p.call = what;
      emit(p);
      for (op o : at_pause(now)) {
        o.station = true;
        emit(std::move(o));
      }
      continue;
    }
    // A failed call left nothing to model.
    if (ret < 0)
      continue;
    if (c.name == "openat" || c.name == "open" || c.name == "creat") {
      const std::string flags = c.name == "openat" ? a.at(2).raw : a.at(1).raw;
      // A file without a name shows as "#inode (deleted)": its directory tells.
      const bool unnamed = c.name == "openat" && flags.find("O_TMPFILE") != std::string::npos &&
                           a.at(0).has_path && under(a[0].path, root);
      // The path the trace gives for the result is used, not the argument, so relative names and
      // links are already dealt with.
      if (!unnamed && (!c.ret.has_path || !under(c.ret.path, root)))
        continue;
      open_file f;
      if (unnamed) {
        // A file without a name until linkat gives it one: a node only.
        node n;
        n.mode = static_cast<std::uint32_t>(a.size() > 3 ? std::strtol(a[3].raw.c_str(), nullptr, 8)
                                                         : 0) &
                 ~static_cast<std::uint32_t>(mask);
        n.uid = ::geteuid();
        n.gid = ::getegid();
        f.ino = next++;
        f.append = flags.find("O_APPEND") != std::string::npos;
        // The node goes into the start image as well as the running one, because states are
        // rebuilt from the start image and later operations look the node up there.
        t.start.nodes[f.ino] = n;
        now.nodes[f.ino] = n;
      } else if (now.dirs.count(c.ret.path) != 0) {
        f.dir = true;
        f.path = c.ret.path;
      } else {
        auto it = now.names.find(c.ret.path);
        f.append = flags.find("O_APPEND") != std::string::npos;
        // A name the image lacks was made by this call. The create operation carries the name
        // alone, while the node with its mode and owner is there from the start.
        if (it == now.names.end()) {
          const std::size_t mode_at = c.name == "openat" ? 3 : 2;
          op o;
          o.kind = op_kind::create;
          o.ino = next++;
          o.path = c.ret.path;
          o.call = what;
          node n;
          // The mode is printed in octal: 0666 with a mask of 022 gives 0644.
          n.mode = static_cast<std::uint32_t>(
                       a.size() > mode_at ? std::strtol(a[mode_at].raw.c_str(), nullptr, 8) : 0) &
                   ~static_cast<std::uint32_t>(mask);
          n.uid = ::geteuid();
          n.gid = ::getegid();
          t.start.nodes[o.ino] = n;
          now.nodes[o.ino] = n;
          f.ino = o.ino;
          emit(o);
        } else {
          f.ino = it->second;
          if (flags.find("O_TRUNC") != std::string::npos) {
            op o;
            o.kind = op_kind::truncate;
            o.ino = f.ino;
            o.size = 0;
            o.call = what;
            emit(o);
          }
        }
      }
      fds[static_cast<int>(ret)] = f;
      continue;
    }
    if (c.name == "close") {
      fds.erase(static_cast<int>(a.at(0).number));
      continue;
    }
    if (c.name == "dup" || c.name == "dup2" || c.name == "dup3") {
      // When the source is not tracked, the new number must stop pointing at whatever file it had
      // before.
      if (open_file *f = file_at(a.at(0)))
        fds[static_cast<int>(ret)] = *f;
      else
        fds.erase(static_cast<int>(ret));
      continue;
    }
    if (c.name == "write" || c.name == "pwrite64" || c.name == "writev") {
      std::string bytes = c.name == "writev" ? strings_in(a.at(1).raw) : a.at(1).text;
      // A short write stored fewer bytes than were passed, so 10 bytes with a result of 4 are cut
      // to 4.
      bytes.resize(std::min(bytes.size(), static_cast<std::size_t>(ret)));
      open_file *f = file_at(a.at(0));
      if (f == nullptr) {
        const auto fd = a.at(0).number;
        // Standard output and error become output operations when they do not lead under root,
        // with the descriptor number in ino. They take no part in the image but keep their place
        // in the order.
        if ((fd == 1 || fd == 2) && !(a[0].has_path && under(a[0].path, root))) {
          op o;
          o.kind = op_kind::output;
          o.ino = static_cast<int>(fd);
          o.bytes = bytes;
          o.call = what;
          emit(o);
        } else if (a[0].has_path && under(a[0].path, root)) {
          note_unmodelled(c);
        }
        continue;
      }
      if (f->dir) {
        note_unmodelled(c);
        continue;
      }
      op o;
      o.kind = op_kind::write;
      o.ino = f->ino;
      // A positioned write brings its own offset and leaves the descriptor's alone. In append mode
      // the offset is the file's size at this moment in the run, fixed here so that it stays the
      // same when earlier writes are dropped.
      if (c.name == "pwrite64")
        o.offset = a.at(3).number;
      else if (f->append)
        o.offset = static_cast<std::int64_t>(now.nodes.at(f->ino).data->size());
      else
        o.offset = f->offset;
      if (c.name != "pwrite64")
        f->offset = o.offset + static_cast<std::int64_t>(bytes.size());
      o.bytes = std::move(bytes);
      o.call = what;
      emit(o);
      continue;
    }
    if (c.name == "fsync" || c.name == "fdatasync") {
      open_file *f = file_at(a.at(0));
      if (f == nullptr)
        continue;
      op o;
      // A file is identified by its node and a directory by its path, which is how covers matches
      // a sync to earlier operations.
      o.kind = f->dir ? op_kind::sync_dir : op_kind::sync_file;
      o.ino = f->ino;
      o.path = f->path;
      o.call = what;
      emit(o);
      continue;
    }
    if (c.name == "fcntl" || c.name == "fcntl64") {
      open_file *f = file_at(a.at(0));
      const std::string cmd = a.size() > 1 ? a[1].raw : "";
      if (f == nullptr)
        continue;
      if (cmd == "F_DUPFD" || cmd == "F_DUPFD_CLOEXEC") {
        fds[static_cast<int>(ret)] = *f;
      } else if (cmd == "F_SETFL" && a.size() > 2) {
        // F_SETFL replaces the status flags, so a list without O_APPEND turns append mode off.
        f->append = a[2].raw.find("O_APPEND") != std::string::npos;
      } else if (cmd == "F_SETLEASE" && !f->dir) {
        op o;
        o.kind = op_kind::lease;
        o.ino = f->ino;
        o.call = what;
        emit(o);
      }
      // The other commands (flags of the descriptor, locks, reads of a
      // setting) change nothing on disk.
      continue;
    }
    if (c.name == "setxattr" || c.name == "lsetxattr" || c.name == "removexattr" ||
        c.name == "lremovexattr") {
      const std::string p = join(nullptr, cwd, a.at(0).text);
      if (!under(p, root))
        continue;
      // The l forms act on a last link itself, whose xattrs the model does
      // not keep.
      const bool follow = c.name[0] != 'l';
      auto it = now.names.find(follow ? resolve_path(now, p) : p);
      if (it == now.names.end() || now.nodes.at(it->second).link) {
        note_unmodelled(c);
        continue;
      }
      op o;
      o.ino = it->second;
      o.call = what;
      o.path2 = a.at(1).text;
      // The names of the removing calls do not contain "set", so this tells the two groups apart.
      if (c.name.find("set") != std::string::npos) {
        o.kind = op_kind::set_xattr;
        o.bytes = a.at(2).text;
        // The size argument says how much of the printed value belongs to the attribute.
        o.bytes.resize(std::min(o.bytes.size(), static_cast<std::size_t>(a.at(3).number)));
      } else {
        o.kind = op_kind::remove_xattr;
      }
      emit(o);
      continue;
    }
    if (c.name == "fchown" || c.name == "fchmod" || c.name == "fsetxattr" ||
        c.name == "fremovexattr" || c.name == "ftruncate") {
      open_file *f = file_at(a.at(0));
      if (f == nullptr)
        continue;
      if (f->dir) {
        note_unmodelled(c);
        continue;
      }
      op o;
      o.ino = f->ino;
      o.call = what;
      const node &n = now.nodes.at(f->ino);
      if (c.name == "fchown") {
        o.kind = op_kind::set_owner;
        // An id of -1 leaves that owner as it was. The current value is filled in, so the
        // operation holds both ids and applies without knowing this rule.
        o.uid = a.at(1).number == -1 ? n.uid : static_cast<std::uint32_t>(a.at(1).number);
        o.gid = a.at(2).number == -1 ? n.gid : static_cast<std::uint32_t>(a.at(2).number);
      } else if (c.name == "fchmod") {
        o.kind = op_kind::set_mode;
        o.mode = static_cast<std::uint32_t>(std::strtol(a.at(1).raw.c_str(), nullptr, 8));
      } else if (c.name == "fsetxattr") {
        o.kind = op_kind::set_xattr;
        o.path2 = a.at(1).text;
        o.bytes = a.at(2).text;
        o.bytes.resize(std::min(o.bytes.size(), static_cast<std::size_t>(a.at(3).number)));
      } else if (c.name == "fremovexattr") {
        o.kind = op_kind::remove_xattr;
        o.path2 = a.at(1).text;
      } else {
        o.kind = op_kind::truncate;
        o.size = a.at(1).number;
      }
      emit(o);
      continue;
    }
    // A name given to a file made without one, through /proc/self/fd or the
    // descriptor itself: the name is created for that node.
    if (c.name == "linkat" && a.size() == 5) {
      const std::string self = "/proc/self/fd/";
      open_file *from = nullptr;
      if (a[1].text.rfind(self, 0) == 0) {
        // A bare argument with the number in it lets file_at do the lookup: "/proc/self/fd/7"
        // gives descriptor 7.
        arg n;
        n.number = std::strtol(a[1].text.c_str() + self.size(), nullptr, 10);
        from = file_at(n);
      } else if (a[4].raw.find("AT_EMPTY_PATH") != std::string::npos) {
        from = file_at(a[0]);
      }
      const std::string to =
          join(a.at(2).number == -100 ? nullptr : file_at(a[2]), cwd, a.at(3).text);
      if (!under(to, root))
        continue;
      // A directory has a negative node, and a target name already in use is not modelled either.
      if (from == nullptr || from->ino < 0 || now.names.count(to) != 0) {
        note_unmodelled(c);
        continue;
      }
      op o;
      o.kind = op_kind::create;
      o.ino = from->ino;
      o.path = to;
      o.call = what;
      emit(o);
      continue;
    }
    if (c.name == "rename" || c.name == "renameat" || c.name == "renameat2" || c.name == "unlink" ||
        c.name == "unlinkat") {
      op o;
      o.call = what;
      if (c.name == "rename") {
        o.path = join(nullptr, cwd, a.at(0).text);
        o.path2 = join(nullptr, cwd, a.at(1).text);
      } else if (c.name == "unlink") {
        o.path = join(nullptr, cwd, a.at(0).text);
      } else {
        o.path = join(a.at(0).number == -100 ? nullptr : file_at(a.at(0)), cwd, a.at(1).text);
        if (c.name != "unlinkat")
          o.path2 = join(a.at(2).number == -100 ? nullptr : file_at(a.at(2)), cwd, a.at(3).text);
      }
      // One side under root is enough, since a rename can move a file in or out.
      if (!under(o.path, root) && !under(o.path2, root))
        continue;
      if (c.name == "unlink" || c.name == "unlinkat") {
        // The set of directories is fixed by the scan, so removing one cannot be shown.
        if (a.size() > 2 && a[2].raw.find("AT_REMOVEDIR") != std::string::npos) {
          note_unmodelled(c);
          continue;
        }
        o.kind = op_kind::unlink;
      } else {
        const bool exchange =
            c.name == "renameat2" && a.at(4).raw.find("RENAME_EXCHANGE") != std::string::npos;
        o.kind = exchange ? op_kind::exchange : op_kind::rename;
        t.exchanges = t.exchanges || exchange;
        // Both nodes are looked up before emit changes the names. The operation then moves the
        // same nodes in a state where an earlier change of names was lost.
        auto from = now.names.find(o.path);
        auto to = now.names.find(o.path2);
        o.ino = from == now.names.end() ? -1 : from->second;
        o.ino2 = to == now.names.end() ? -1 : to->second;
        // The ordered model treats a rename over an existing name differently from one to a new
        // name.
        o.replaces = now.names.count(o.path2) != 0;
      }
      emit(o);
      continue;
    }
    // Anything else that names a file under root changes what the model
    // cannot follow.
    for (const arg &x : a)
      if ((x.has_path && under(x.path, root) && c.name != "sync_file_range") ||
          (!x.text.empty() && under(join(nullptr, cwd, x.text), root)))
        if (c.name != "tgkill" && c.name != "sync_file_range") {
          // One note a call is enough, even when several arguments lie under root.
          note_unmodelled(c);
          break;
        }
  }
  return t;
}

// Applies the first n operations with nothing lost. A count past the end gives the state after the
// whole run.
image replay(const trace &t, std::size_t n) {
  image im = t.start;
  for (std::size_t i = 0; i < n && i < t.ops.size(); ++i)
    apply(im, t.ops[i]);
  return im;
}

// The indexes must be in ascending order and within the list, because a later operation may
// overwrite what an earlier one did.
image build(const trace &t, const std::vector<std::size_t> &kept) {
  image im = t.start;
  for (std::size_t i : kept)
    apply(im, t.ops[i]);
  return im;
}

// Equal keys mean the same names with the same contents and attributes. Node numbers and disk ids
// are left out, so hard links do not show.
std::string state_key(const image &im) {
  std::string k;
  for (const auto &[name, ino] : im.names) {
    const node &n = im.nodes.at(ino);
    k += name;
    k += '\0';
    k += n.link ? 'L' : 'F';
    k += std::to_string(n.mode) + ":" + std::to_string(n.uid) + ":" + std::to_string(n.gid) + ":";
    for (const auto &[x, value] : n.xattrs)
      k.append(x).append("=").append(std::to_string(value.size())).append(":").append(value) +=
          '\0';
    k += ":";
    const std::string &body = n.link ? n.target : *n.data;
    // The length before the bytes keeps contents that look like separators from making two
    // different images agree.
    k += std::to_string(body.size()) + ":" + body + '\0';
  }
  return k;
}

// Files created during the run have no disk id in the model, so the ids are taken from a scan of
// the real tree, matched by name. They go into the start image, so images built afterwards have
// them and earlier ones do not. Names missing from the real tree are passed over.
void learn_disk_ids(trace &t, const image &end, const image &real) {
  for (const auto &[name, ino] : end.names) {
    auto there = real.names.find(name);
    if (there == real.names.end())
      continue;
    const node &r = real.nodes.at(there->second);
    node &n = t.start.nodes.at(ino);
    n.dev = r.dev;
    n.disk_ino = r.disk_ino;
  }
}

// Works in two passes. An attribute may hold the device and inode of another file, so the copies
// must exist, with their new ids known, before attributes are set.
void materialise(const image &im, const std::string &from_root, const std::string &to_root) {
  // The path has to begin with from_root: /a/x moved from /a to /b becomes /b/x.
  auto moved = [&](const std::string &p) { return to_root + p.substr(from_root.size()); };
  // Each node with a name here, by the "device:inode" the run saw it as.
  std::map<std::string, std::string> copies;
  // A known file without a name in this image keeps "0:0", so a reference to it will not match a
  // copy.
  for (const auto &[ino, n] : im.nodes)
    if (n.disk_ino != 0)
      copies.emplace(disk_id(n.dev, n.disk_ino), "0:0");
  for (const std::string &d : im.dirs)
    fs::create_directories(moved(d));
  for (const auto &[name, ino] : im.names) {
    const node &n = im.nodes.at(ino);
    const std::string to = moved(name);
    if (n.link) {
      std::string target = n.target;
      // An absolute target inside the old root would lead out of the copy, so it is moved as well.
      // A relative one still works as it is.
      if (under(target, from_root))
        target = moved(target);
      fs::create_symlink(target, to);
      continue;
    }
    {
      std::ofstream out(to, std::ios::binary | std::ios::trunc);
      out.write(n.data->data(), static_cast<std::streamsize>(n.data->size()));
      if (!out.flush())
        throw std::runtime_error("cannot write " + to);
    }
    if (::geteuid() == 0 && ::chown(to.c_str(), n.uid, n.gid) != 0)
      throw std::runtime_error("cannot chown " + to);
    // The mode is set after the data is written, so a read-only mode does not block opening the
    // file, and after chown, which can clear the set-id bits.
    if (::chmod(to.c_str(), n.mode) != 0)
      throw std::runtime_error("cannot chmod " + to);
    struct stat st {};
    if (::stat(to.c_str(), &st) != 0)
      throw std::runtime_error("cannot stat " + to);
    if (n.disk_ino != 0)
      copies[disk_id(n.dev, n.disk_ino)] =
          disk_id(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
  }
  for (const auto &[name, ino] : im.names) {
    const node &n = im.nodes.at(ino);
    const std::string to = moved(name);
    for (const auto &[x, value] : n.xattrs) {
      std::string v = value;
      // If the value is "5:77:rest" and the copy of 5:77 got inode 912, then id is 4 and the value
      // becomes "5:912:rest". A value with no such start, or with an id not in the table, is set
      // unchanged.
      const std::size_t id = disk_id_length(v);
      auto copy = id == 0 ? copies.end() : copies.find(v.substr(0, id));
      if (copy != copies.end())
        v = copy->second + v.substr(id);
      if (::lsetxattr(to.c_str(), x.c_str(), v.data(), v.size(), 0) != 0)
        throw std::runtime_error(std::string("cannot set the xattr ").append(x).append(" of ") +
                                 to);
    }
  }
}

std::string_view model_name(model m) {
  switch (m) {
  case model::unordered:
    return "A unordered";
  case model::ordered:
    return "B ordered";
  case model::ordered_no_heuristic:
    return "C ordered, no rename heuristic";
  }
  return {};
}

// Tells the operations that change the image, and so can be lost, from those that just mark a
// point in the run.
bool persists(op_kind k) {
  return k != op_kind::sync_file && k != op_kind::sync_dir && k != op_kind::output &&
         k != op_kind::pause && k != op_kind::lease;
}

namespace {

bool names_op(op_kind k) {
  return k == op_kind::create || k == op_kind::unlink || k == op_kind::rename ||
         k == op_kind::exchange;
}

// Whether the sync `s` makes `o`, done before it, durable.
bool covers(const op &s, const op &o) {
  if (s.kind == op_kind::sync_file)
    return !names_op(o.kind) && o.ino == s.ino;
  // A change of names is covered by a sync of the directory on either side. Syncing a file covers
  // its data and attributes but not its name, so in this model a new file can be synced and still
  // be missing.
  if (s.kind == op_kind::sync_dir)
    return names_op(o.kind) &&
           (parent_of(o.path) == s.path || (!o.path2.empty() && parent_of(o.path2) == s.path));
  return false;
}

// Twelve free operations make at most 4096 subsets.
constexpr std::size_t most_free_in_full = 12;

void unordered_states(const trace &t, std::size_t k,
                      const std::function<void(const std::vector<std::size_t> &)> &each) {
  // An operation covered by a later sync within the first k is in every state handed out. The
  // others may persist or not, independently of each other.
  std::vector<bool> forced(k, false);
  for (std::size_t j = 0; j < k; ++j)
    if (t.ops[j].kind == op_kind::sync_file || t.ops[j].kind == op_kind::sync_dir)
      for (std::size_t i = 0; i < j; ++i)
        if (persists(t.ops[i].kind) && covers(t.ops[j], t.ops[i]))
          forced[i] = true;
  std::vector<std::size_t> free;
  for (std::size_t i = 0; i < k; ++i)
    if (persists(t.ops[i].kind) && !forced[i])
      free.push_back(i);
  auto emit = [&](const std::vector<bool> &chosen) {
    std::vector<std::size_t> kept;
    std::size_t f = 0;
    // Walking the indexes upward merges the forced and the chosen ones in ascending order, as
    // build needs. The free list is ascending too, so one position in it is enough.
    for (std::size_t i = 0; i < k; ++i) {
      if (f < free.size() && free[f] == i) {
        if (chosen[f])
          kept.push_back(i);
        ++f;
      } else if (forced[i]) {
        kept.push_back(i);
      }
    }
    each(kept);
  };
  const std::size_t n = free.size();
  if (n <= most_free_in_full) {
    for (std::uint64_t bits = 0; bits < (std::uint64_t{1} << n); ++bits) {
      // Bit b decides on the b-th free operation: with three of them, bits 5 keeps the first and
      // the third. With none, one state is still handed out.
      std::vector<bool> chosen(n);
      for (std::size_t b = 0; b < n; ++b)
        chosen[b] = ((bits >> b) & 1U) != 0;
      emit(chosen);
    }
    return;
  }
  // Too many for every subset: each choice of at most two that persist, and
  // of at most two that are lost.
  for (bool keep : {true, false})
    for (std::size_t a = 0; a <= n; ++a)
      for (std::size_t b = a + 1; b <= n + 1; ++b) {
        if (a == n && b != n + 1)
          continue;
        // The indexes n and n + 1 stand for no choice. With n = 13, a = 2 and b = 13 choose one
        // operation, and a = 13 and b = 14 choose none. A single choice comes up for both values
        // of b, so the same list may be handed out twice.
        std::vector<bool> chosen(n, !keep);
        if (a < n)
          chosen[a] = keep;
        if (b < n)
          chosen[b] = keep;
        emit(chosen);
      }
}

// Changes of names, attributes and sizes persist in order, so a state keeps the first m of them.
// The writes to a file also persist in order, with a count of their own for each file, and a write
// may survive while the creation of its name is lost.
void ordered_states(const trace &t, std::size_t k, bool heuristic,
                    const std::function<void(const std::vector<std::size_t> &)> &each) {
  std::vector<std::size_t> meta;
  std::map<int, std::vector<std::size_t>> writes;
  std::size_t last_sync = 0;
  bool synced = false;
  std::map<int, std::size_t> last_file_sync;
  for (std::size_t i = 0; i < k; ++i) {
    const op &o = t.ops[i];
    if (o.kind == op_kind::write)
      writes[o.ino].push_back(i);
    else if (persists(o.kind))
      meta.push_back(i);
    if (o.kind == op_kind::sync_file || o.kind == op_kind::sync_dir) {
      last_sync = i;
      synced = true;
    }
    if (o.kind == op_kind::sync_file)
      last_file_sync[o.ino] = i;
  }
  // Any fsync commits the journal, with every change of names and
  // attributes made before it.
  std::size_t m_min = 0;
  // Without a sync even the first change may be lost, and the minimum stays 0.
  if (synced)
    m_min = static_cast<std::size_t>(
        std::count_if(meta.begin(), meta.end(), [&](std::size_t i) { return i < last_sync; }));
  std::vector<int> files;
  files.reserve(writes.size());
  for (const auto &[ino, w] : writes)
    files.push_back(ino);
  auto count_before = [&](int ino, std::size_t at) {
    const auto &w = writes[ino];
    return static_cast<std::size_t>(
        std::count_if(w.begin(), w.end(), [&](std::size_t i) { return i < at; }));
  };
  for (std::size_t m = m_min; m <= meta.size(); ++m) {
    std::vector<std::size_t> lo(files.size());
    std::vector<std::size_t> hi(files.size());
    for (std::size_t f = 0; f < files.size(); ++f) {
      int ino = files[f];
      auto ls = last_file_sync.find(ino);
      // Writes made before the file's own last sync cannot be lost. A sync of another file gives
      // no such promise for this one's data.
      lo[f] = ls == last_file_sync.end() ? 0 : count_before(ino, ls->second);
      if (heuristic)
        for (std::size_t j = 0; j < m; ++j) {
          const op &o = t.ops[meta[j]];
          // A rename over a file has the renamed file's data written first.
          if (o.kind == op_kind::rename && o.replaces && o.ino == ino)
            lo[f] = std::max(lo[f], count_before(ino, meta[j]));
        }
      hi[f] = writes[ino].size();
    }
    // The counts run like an odometer from lo to hi. With lo 0,1 and hi 1,2 the picks are 0,1 then
    // 1,1 then 0,2 then 1,2. The number of states is the product of the ranges, so many unsynced
    // writes to many files make it large.
    std::vector<std::size_t> pick = lo;
    for (;;) {
      std::vector<std::size_t> kept(meta.begin(), meta.begin() + static_cast<std::ptrdiff_t>(m));
      for (std::size_t f = 0; f < files.size(); ++f)
        kept.insert(kept.end(), writes[files[f]].begin(),
                    writes[files[f]].begin() + static_cast<std::ptrdiff_t>(pick[f]));
      // The writes were added file by file after the other changes, and sorting puts them back in
      // the order of the run.
      std::sort(kept.begin(), kept.end());
      each(kept);
      std::size_t f = 0;
      while (f < files.size() && pick[f] == hi[f]) {
        pick[f] = lo[f];
        ++f;
      }
      // The last count has wrapped round, so the combinations for this m are done.
      if (f == files.size())
        break;
      ++pick[f];
    }
  }
}

} // namespace

// The crash comes after the first k operations, and k must not exceed their number. The list given
// to the callback is ascending and fit for build, but it lasts just for the call, so a callback
// that wants to keep it has to copy it.
void crash_states(const trace &t, std::size_t k, model m,
                  const std::function<void(const std::vector<std::size_t> &kept)> &each) {
  if (m == model::unordered)
    unordered_states(t, k, each);
  else
    ordered_states(t, k, m == model::ordered, each);
}

} // namespace bidclean::crash
