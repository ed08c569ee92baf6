#include "unit/common/sgdisk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>
#include <utility>

#include "unit/common/run.h"

namespace test_support {

std::vector<uint8_t> sgdisk_table::bytes(uint64_t offset, uint64_t length) const {
  std::vector<uint8_t> out(length, 0);
  for (const piece& p : written) {
    uint64_t from = std::max(offset, p.offset);
    uint64_t to = std::min(offset + length, p.offset + p.bytes.size());
    if (from < to) std::memcpy(&out[from - offset], &p.bytes[from - p.offset], to - from);
  }
  return out;
}

namespace {

// A file descriptor closed when it goes.
struct fd_owner {
  int fd = -1;
  explicit fd_owner(int f) : fd(f) {}
  fd_owner(const fd_owner&) = delete;
  fd_owner& operator=(const fd_owner&) = delete;
  ~fd_owner() {
    if (fd >= 0) close(fd);
  }
};

bool read_all(int fd, void* to, size_t size, off_t at) {
  auto* p = static_cast<uint8_t*>(to);
  while (size) {
    ssize_t n = pread(fd, p, size, at);
    if (n <= 0) return false;
    p += n;
    size -= size_t(n);
    at += n;
  }
  return true;
}
bool write_all(int fd, const void* from, size_t size, off_t at) {
  auto* p = static_cast<const uint8_t*>(from);
  while (size) {
    ssize_t n = pwrite(fd, p, size, at);
    if (n <= 0) return false;
    p += n;
    size -= size_t(n);
    at += n;
  }
  return true;
}

// The ranges of fd's file that hold data (the rest are holes and read as zeros); the whole
// file when the file system cannot tell.
std::vector<std::pair<uint64_t, uint64_t>> data_ranges(int fd, uint64_t size) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  off_t at = 0;
  while (uint64_t(at) < size) {
    off_t data = lseek(fd, at, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;
      return {{0, size}};
    }
    off_t hole = lseek(fd, data, SEEK_HOLE);
    if (hole < 0) return {{0, size}};
    out.push_back({uint64_t(data), uint64_t(hole)});
    at = hole;
  }
  return out;
}

// Runs sgdisk on a blank scratch file of size bytes and keeps what it wrote. False, with
// the reason in *problem, when the scratch file could not be made or read back (a failure
// of sgdisk itself is in the table's output).
bool make(const std::string& args, uint64_t size, sgdisk_table* table, std::string* problem) {
  table->size = size;
  std::string dir = make_temp_dir("vt-sgdisk");
  if (dir.empty()) {
    *problem = "no scratch folder for sgdisk";
    return false;
  }
  std::string path = dir + "/disk.img";
  bool ok = true;
  {
    fd_owner file(open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ok = file.fd >= 0 && ftruncate(file.fd, off_t(size)) == 0;
  }
  if (ok) table->output = run("sgdisk " + args + " '" + path + "'");
  fd_owner file(ok ? open(path.c_str(), O_RDONLY | O_CLOEXEC) : -1);
  ok = file.fd >= 0;
  for (auto [from, to] : ok ? data_ranges(file.fd, size) : decltype(data_ranges(0, 0)){}) {
    // Only blocks that are not all zeros are kept: the rest read the same as a hole.
    constexpr uint64_t block = 4096;
    for (uint64_t at = from; ok && at < to; at += block) {
      std::vector<uint8_t> b(std::min(block, to - at));
      ok = read_all(file.fd, b.data(), b.size(), off_t(at));
      if (!ok || std::all_of(b.begin(), b.end(), [](uint8_t v) { return v == 0; })) continue;
      std::vector<sgdisk_table::piece>& w = table->written;
      if (!w.empty() && w.back().offset + w.back().bytes.size() == at) {
        w.back().bytes.insert(w.back().bytes.end(), b.begin(), b.end());
      } else {
        w.push_back({at, std::move(b)});
      }
    }
  }
  if (!ok) *problem = "cannot make or read back the scratch disk " + path;
  remove_tree(dir);
  return ok;
}

// make, reporting a problem as a failure of the running test.
sgdisk_table make_in_test(const std::string& args, uint64_t size) {
  sgdisk_table t;
  std::string problem;
  if (!make(args, size, &t, &problem)) ADD_FAILURE() << problem;
  return t;
}

// ---- the run's folder of tables ----

std::string key_of(const std::string& args, uint64_t size) {
  std::string text = std::to_string(size) + " " + args;
  uint64_t hash = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ull;
  char name[17];
  std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(hash));
  return name;
}

constexpr char MAGIC[] = "vantorel sgdisk table 1\n";

void put_u64(std::string& out, uint64_t v) { out.append(reinterpret_cast<const char*>(&v), 8); }
void put_text(std::string& out, const std::string& s) {
  put_u64(out, s.size());
  out += s;
}

std::string encode(const std::string& args, const sgdisk_table& t) {
  std::string out = MAGIC;
  put_text(out, args);
  put_u64(out, t.size);
  put_text(out, t.output);
  put_u64(out, t.written.size());
  for (const auto& p : t.written) {
    put_u64(out, p.offset);
    put_text(out, std::string(p.bytes.begin(), p.bytes.end()));
  }
  return out;
}

struct reader {
  const std::string& in;
  size_t at = 0;
  bool ok = true;
  uint64_t u64() {
    uint64_t v = 0;
    if (in.size() - at < 8) {
      ok = false;
      return 0;
    }
    std::memcpy(&v, in.data() + at, 8);
    at += 8;
    return v;
  }
  std::string text() {
    uint64_t n = u64();
    if (!ok || in.size() - at < n) {
      ok = false;
      return "";
    }
    std::string s = in.substr(at, n);
    at += n;
    return s;
  }
};

// The table kept in file, when it is one of args on a disk of size bytes.
bool decode(const std::string& in, const std::string& args, uint64_t size, sgdisk_table* t) {
  if (in.compare(0, sizeof MAGIC - 1, MAGIC) != 0) return false;
  reader r{in, sizeof MAGIC - 1};
  if (r.text() != args || r.u64() != size || !r.ok) return false;
  t->size = size;
  t->output = r.text();
  uint64_t count = r.u64();
  for (uint64_t i = 0; r.ok && i < count; i++) {
    uint64_t offset = r.u64();
    std::string bytes = r.text();
    t->written.push_back({offset, std::vector<uint8_t>(bytes.begin(), bytes.end())});
  }
  return r.ok && r.at == in.size();
}

bool load(const std::string& path, const std::string& args, uint64_t size, sgdisk_table* t) {
  fd_owner file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (file.fd < 0 || fstat(file.fd, &st) != 0) return false;
  std::string in(size_t(st.st_size), '\0');
  if (!read_all(file.fd, in.data(), in.size(), 0)) return false;
  return decode(in, args, size, t);
}

bool store(const std::string& path, const std::string& args, const sgdisk_table& t) {
  std::string tmp = path + ".tmp" + std::to_string(getpid()) + "-" + std::to_string(gettid());
  std::string out = encode(args, t);
  bool written;
  {
    fd_owner file(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    written = file.fd >= 0 && write_all(file.fd, out.data(), out.size(), 0);
  }
  // Readers see the whole file or none.
  if (written && std::rename(tmp.c_str(), path.c_str()) == 0) return true;
  unlink(tmp.c_str());
  return false;
}

// The folder's list of the tables the run used, one a line: the disk size, a space and the
// arguments. The next run makes them all at once before its tests start.
std::string list_of(const std::string& folder) { return folder + "/list"; }

// Adds the table at base to the list, once per run.
void note_use(const std::string& folder, const std::string& base, const std::string& args,
              uint64_t size) {
  fd_owner first(open((base + ".used").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (first.fd < 0) return;
  std::string line = std::to_string(size) + " " + args + "\n";
  fd_owner list(open(list_of(folder).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (list.fd < 0 || write(list.fd, line.data(), line.size()) != ssize_t(line.size()))
    std::fprintf(stderr, "sgdisk tables: cannot add to %s\n", list_of(folder).c_str());
}

// The table from the run's folder, made there first when no process has made it yet.
sgdisk_table shared(const std::string& folder, const std::string& args, uint64_t size) {
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  std::string base = folder + "/" + key_of(args, size);
  fd_owner lock(open((base + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  // Without the folder each process makes its own.
  bool locked = lock.fd >= 0 && flock(lock.fd, LOCK_EX) == 0;
  sgdisk_table t;
  bool kept = load(base + ".table", args, size, &t);
  if (!kept) {
    t = make_in_test(args, size);
    // A failed run stays the process's own: the next process tries again.
    kept = locked && !t.written.empty() && store(base + ".table", args, t);
  }
  if (kept) note_use(folder, base, args, size);
  return t;
}

}  // namespace

const sgdisk_table& sgdisk_on_blank_disk(const std::string& args, uint64_t size) {
  static std::map<std::pair<std::string, uint64_t>, sgdisk_table> made;
  auto key = std::make_pair(args, size);
  auto found = made.find(key);
  if (found != made.end()) return found->second;
  const char* folder = std::getenv("VANTOREL_TEST_TABLES");
  sgdisk_table t = folder && *folder ? shared(folder, args, size) : make_in_test(args, size);
  return made.emplace(key, std::move(t)).first->second;
}

std::string sgdisk(const std::string& args, const std::string& path) {
  std::string command = "sgdisk " + args + " '" + path + "'";
  fd_owner file(open(path.c_str(), O_RDWR | O_CLOEXEC));
  struct stat st {};
  if (file.fd < 0 || fstat(file.fd, &st) != 0 || st.st_size == 0) return run(command);
  // Blank: no data anywhere (SEEK_DATA finds none). Anything else, or a file system that
  // cannot tell, and sgdisk runs on the file itself.
  if (lseek(file.fd, 0, SEEK_DATA) >= 0 || errno != ENXIO) return run(command);
  const sgdisk_table& t = sgdisk_on_blank_disk(args, uint64_t(st.st_size));
  for (const auto& p : t.written)
    if (!write_all(file.fd, p.bytes.data(), p.bytes.size(), off_t(p.offset)))
      ADD_FAILURE() << "cannot write the table onto " << path;
  return t.output;
}

size_t remake_listed_tables(const std::string& folder) {
  std::set<std::pair<uint64_t, std::string>> wanted;
  {
    std::ifstream list(list_of(folder));
    std::string line;
    while (std::getline(list, line)) {
      size_t space = line.find(' ');
      if (space == std::string::npos || space == 0) continue;
      uint64_t size = std::strtoull(line.substr(0, space).c_str(), nullptr, 10);
      if (size) wanted.insert({size, line.substr(space + 1)});
    }
  }
  remove_tree(folder);
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  std::vector<std::pair<uint64_t, std::string>> todo(wanted.begin(), wanted.end());
  std::vector<char> made(todo.size(), 0);
  std::atomic<size_t> next{0};
  // sgdisk spends its time asleep, so the tables are made many at a time.
  auto worker = [&] {
    for (size_t i; (i = next++) < todo.size();) {
      const auto& [size, args] = todo[i];
      sgdisk_table t;
      std::string problem;
      if (!make(args, size, &t, &problem)) {
        std::fprintf(stderr, "sgdisk tables: %s\n", problem.c_str());
        continue;
      }
      made[i] = !t.written.empty() && store(folder + "/" + key_of(args, size) + ".table", args, t);
    }
  };
  std::vector<std::thread> workers;
  for (size_t n = 0; n < std::min<size_t>(todo.size(), 64); n++) workers.emplace_back(worker);
  for (std::thread& w : workers) w.join();
  size_t count = 0;
  for (char m : made) count += m;
  return count;
}

}  // namespace test_support
