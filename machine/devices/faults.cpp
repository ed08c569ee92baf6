/*
 * Parses a comma-separated list of injected faults and decides, for each disk, zeroing or RPMB
 * request, whether one of them strikes it. The three query functions walk the configured faults,
 * skip those that don't match the request, and count the request against each one that does; a
 * fault fires once, when its count reaches its N. Counts and the armed flag live in one shared
 * anonymous mapping, indexed by a fault's position in the configured list, so that order must stay
 * the same during a run. Nothing is counted until the faults are armed.
 */
#include "machine/devices/faults.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "machine/config.h"

namespace machine {

namespace {

struct kind_name {
  const char* name;
  fault_kind kind;
  uint32_t default_exchanges;  // RPMB faults; 0 for disk faults
  // The exchanges that a ":op" suffix may pick for this kind; 0 means the kind accepts no suffix
  // at all.
  uint32_t allowed_exchanges;
};

constexpr uint32_t ALL_EXCHANGES =
    RPMB_EXCHANGE_KEY | RPMB_EXCHANGE_COUNTER | RPMB_EXCHANGE_READ | RPMB_EXCHANGE_WRITE;

// The key-programming answer carries no MAC and no counter, and a write answer no nonce:
// a fault there could not spoil anything.
constexpr kind_name KINDS[] = {
    {"disk-read-error", fault_kind::disk_read_error, 0, 0},
    {"disk-write-error", fault_kind::disk_write_error, 0, 0},
    {"disk-read-short", fault_kind::disk_read_short, 0, 0},
    {"disk-write-short", fault_kind::disk_write_short, 0, 0},
    {"disk-zero-error", fault_kind::disk_zero_error, 0, 0},
    {"rpmb-bad-mac", fault_kind::rpmb_bad_mac,
     RPMB_EXCHANGE_COUNTER | RPMB_EXCHANGE_READ | RPMB_EXCHANGE_WRITE,
     RPMB_EXCHANGE_COUNTER | RPMB_EXCHANGE_READ | RPMB_EXCHANGE_WRITE},
    {"rpmb-stale-counter", fault_kind::rpmb_stale_counter,
     RPMB_EXCHANGE_COUNTER | RPMB_EXCHANGE_WRITE, RPMB_EXCHANGE_COUNTER | RPMB_EXCHANGE_WRITE},
    {"rpmb-bad-nonce", fault_kind::rpmb_bad_nonce, RPMB_EXCHANGE_COUNTER | RPMB_EXCHANGE_READ,
     RPMB_EXCHANGE_COUNTER | RPMB_EXCHANGE_READ},
    {"rpmb-result", fault_kind::rpmb_result, ALL_EXCHANGES, ALL_EXCHANGES},
};

struct exchange_name {
  const char* name;
  rpmb_exchange exchange;
};
constexpr exchange_name EXCHANGES[] = {
    {"key", RPMB_EXCHANGE_KEY},
    {"counter", RPMB_EXCHANGE_COUNTER},
    {"read", RPMB_EXCHANGE_READ},
    {"write", RPMB_EXCHANGE_WRITE},
};

// Accepts plain decimal digits only, so signs, spaces and an empty text fail. The test before each
// step keeps v * 10 + d within max without overflowing: with max 65535, "65536" reaches v = 6553
// and d = 6, and 6553 > (65535 - 6) / 10 = 6552 refuses it. max must be at least 9, or max - d
// could wrap. *out is left alone on failure.
bool parse_number(const std::string& text, uint64_t max, uint64_t* out) {
  if (text.empty() || text.size() > 20) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    uint64_t d = uint64_t(c - '0');
    if (v > (max - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

// Splits one entry of the form kind[:exchange]@N[=R]. For "rpmb-result:write@3=5" the head is
// "rpmb-result:write" and the count "3=5"; these split further into the operation "write", N = 3
// and R = 5. *out is written only once everything has been checked.
bool parse_one(const std::string& entry, fault_spec* out, std::string* error) {
  auto bad = [&](const std::string& why) {
    *error = "bad fault '" + entry + "': " + why;
    return false;
  };
  size_t at = entry.find('@');
  if (at == std::string::npos) return bad("no @N");
  std::string head = entry.substr(0, at);
  std::string count = entry.substr(at + 1);
  std::string value;
  size_t eq = count.find('=');
  bool has_value = eq != std::string::npos;
  if (has_value) {
    value = count.substr(eq + 1);
    count = count.substr(0, eq);
  }
  std::string op;
  size_t colon = head.find(':');
  bool has_op = colon != std::string::npos;
  if (has_op) {
    op = head.substr(colon + 1);
    head = head.substr(0, colon);
  }
  const kind_name* kind = nullptr;
  for (const kind_name& k : KINDS)
    if (head == k.name) kind = &k;
  if (!kind) return bad("unknown kind '" + head + "'");
  fault_spec spec;
  spec.kind = kind->kind;
  spec.text = entry;
  // Without a suffix the fault counts all of the kind's default exchanges together, not each one
  // separately.
  spec.exchanges = kind->default_exchanges;
  if (has_op) {
    if (kind->allowed_exchanges == 0) return bad("a disk fault takes no exchange");
    uint32_t chosen = 0;
    for (const exchange_name& e : EXCHANGES)
      if (op == e.name) chosen = e.exchange;
    if (chosen == 0) return bad("unknown exchange '" + op + "' (key, counter, read, write)");
    if ((kind->allowed_exchanges & chosen) == 0) return bad("no " + op + " answer carries it");
    spec.exchanges = chosen;
  }
  // N counts from 1 because a request is counted before the comparison; an N of 0 would never
  // match.
  if (!parse_number(count, UINT64_MAX, &spec.at) || spec.at == 0)
    return bad("N must be a number from 1");
  if (spec.kind == fault_kind::rpmb_result) {
    uint64_t r = 0;
    // The limit of 65535 lets the cast to uint16_t below keep the whole value.
    if (!has_value || !parse_number(value, 65535, &r) || r == 0)
      return bad("rpmb-result needs =R, R from 1 to 65535");
    spec.result = uint16_t(r);
  } else if (has_value) {
    return bad("only rpmb-result takes =R");
  }
  *out = spec;
  return true;
}

// Shared by the host-firmware model and every boot's child: the run's counts.
struct shared_counts {
  uint32_t armed;
  uint32_t fired[MAX_FAULTS];
  uint64_t seen[MAX_FAULTS];
};

// The mapping is made on the first call and its pointer kept per process. That call must come
// before any fork whose child is to share the counts: a child that made the mapping itself would
// count alone.
shared_counts* counts() {
  static shared_counts* shared = nullptr;
  if (!shared) {
    void* p = mmap(nullptr, sizeof(shared_counts), PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      std::perror("vantorel-vm: cannot map the fault counts");
      std::abort();
    }
    shared = static_cast<shared_counts*>(p);
  }
  return shared;
}

// Arming is a latch: with no path configured it happens at the first query, otherwise at the first
// query that finds the file. Removing the file later does not disarm, and requests made before
// arming do not count towards any N.
bool armed() {
  shared_counts* c = counts();
  if (c->armed) return true;
  const std::string& path = current_config().fault_arm_path;
  if (!path.empty() && ::access(path.c_str(), F_OK) != 0) return false;
  c->armed = 1;
  return true;
}

bool is_disk(fault_kind kind) {
  return kind == fault_kind::disk_read_error || kind == fault_kind::disk_write_error ||
         kind == fault_kind::disk_read_short || kind == fault_kind::disk_write_short ||
         kind == fault_kind::disk_zero_error;
}

bool is_write(fault_kind kind) {
  return kind == fault_kind::disk_write_error || kind == fault_kind::disk_write_short;
}

// Counts one request for fault i; true when this is the one it fires on.
bool counts_and_fires(size_t i, uint64_t at) {
  shared_counts* c = counts();
  if (c->fired[i]) return false;
  if (++c->seen[i] != at) return false;
  c->fired[i] = 1;
  return true;
}

}  // namespace

// Appends to *out, and the limit includes what it already holds. Empty entries, as from a trailing
// comma, are skipped. On failure the entries parsed before the bad one stay in *out.
bool parse_faults(const std::string& list, std::vector<fault_spec>* out, std::string* error) {
  size_t begin = 0;
  while (begin <= list.size()) {
    size_t end = list.find(',', begin);
    if (end == std::string::npos) end = list.size();
    std::string entry = list.substr(begin, end - begin);
    if (!entry.empty()) {
      if (out->size() >= MAX_FAULTS) {
        *error = "more than " + std::to_string(MAX_FAULTS) + " faults";
        return false;
      }
      fault_spec spec;
      if (!parse_one(entry, &spec, error)) return false;
      out->push_back(spec);
    }
    begin = end + 1;
  }
  return true;
}

// Clears the armed flag along with the counts, so a fault that has fired can fire again and the
// arming file is looked for afresh.
void faults_start() { std::memset(counts(), 0, sizeof(shared_counts)); }

disk_fault fault_for_disk_request(bool write, uint64_t offset, uint64_t length) {
  const std::vector<fault_spec>& faults = current_config().faults;
  if (faults.empty() || !armed()) return disk_fault::none;
  disk_fault found = disk_fault::none;
  for (size_t i = 0; i < faults.size() && i < MAX_FAULTS; ++i) {
    const fault_spec& f = faults[i];
    // Zeroing faults need their own test here: is_write is false for them, so they would otherwise
    // count disk reads.
    if (!is_disk(f.kind) || f.kind == fault_kind::disk_zero_error || is_write(f.kind) != write)
      continue;
    if (!counts_and_fires(i, f.at)) continue;
    // The loop goes on after a hit so that later faults still count this request. With
    // "disk-read-error@2,disk-read-short@2" the second read gets the error, and the short read is
    // spent without effect.
    if (found != disk_fault::none) {
      std::fprintf(stderr, "vantorel-vm: fault: %s dropped: its request met another fault\n",
                   f.text.c_str());
      continue;
    }
    bool is_short = f.kind == fault_kind::disk_read_short || f.kind == fault_kind::disk_write_short;
    found = is_short ? disk_fault::short_transfer : disk_fault::error;
    std::fprintf(stderr, "vantorel-vm: fault: %s on a disk %s of %llu bytes at byte %llu\n",
                 f.text.c_str(), write ? "write" : "read", static_cast<unsigned long long>(length),
                 static_cast<unsigned long long>(offset));
  }
  return found;
}

bool fault_for_disk_zero_request(uint64_t offset, uint64_t length) {
  const std::vector<fault_spec>& faults = current_config().faults;
  if (faults.empty() || !armed()) return false;
  bool found = false;
  for (size_t i = 0; i < faults.size() && i < MAX_FAULTS; ++i) {
    const fault_spec& f = faults[i];
    if (f.kind != fault_kind::disk_zero_error) continue;
    if (!counts_and_fires(i, f.at)) continue;
    if (found) {
      std::fprintf(stderr, "vantorel-vm: fault: %s dropped: its request met another fault\n",
                   f.text.c_str());
      continue;
    }
    found = true;
    std::fprintf(stderr, "vantorel-vm: fault: %s on a disk zeroing of %llu bytes at byte %llu\n",
                 f.text.c_str(), static_cast<unsigned long long>(length),
                 static_cast<unsigned long long>(offset));
  }
  return found;
}

// *kind and *result are set only when this returns true.
bool fault_for_rpmb_exchange(rpmb_exchange exchange, fault_kind* kind, uint16_t* result) {
  const std::vector<fault_spec>& faults = current_config().faults;
  if (faults.empty() || !armed()) return false;
  bool found = false;
  for (size_t i = 0; i < faults.size() && i < MAX_FAULTS; ++i) {
    const fault_spec& f = faults[i];
    // A fault covering several exchanges keeps one count for them: "rpmb-bad-mac@2" fires on a
    // read that follows one counter exchange.
    if (is_disk(f.kind) || (f.exchanges & exchange) == 0) continue;
    if (!counts_and_fires(i, f.at)) continue;
    if (found) {
      std::fprintf(stderr, "vantorel-vm: fault: %s dropped: its exchange met another fault\n",
                   f.text.c_str());
      continue;
    }
    found = true;
    *kind = f.kind;
    *result = f.result;
    const char* name = "exchange";
    for (const exchange_name& e : EXCHANGES)
      if (e.exchange == exchange) name = e.name;
    std::fprintf(stderr, "vantorel-vm: fault: %s on an RPMB %s exchange\n", f.text.c_str(), name);
  }
  return found;
}

}  // namespace machine
