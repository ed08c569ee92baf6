// Faults the machine's disk and RPMB inject on purpose, so that tests can watch the loader
// meet a failing medium: given with --fault SPEC (repeatable) and in the environment
// variable VANTOREL_FAULTS, both a comma-separated list of
//
//   disk-read-error@N      the Nth disk read fails (status IOERR); nothing is read
//   disk-write-error@N     the Nth disk write fails; nothing is written
//   disk-read-short@N      the Nth disk read transfers only the first half of its data
//                          (whole blocks, maybe none) and reports that length with status OK
//   disk-write-short@N     the Nth disk write stores only the first half of its data
//                          (whole blocks, maybe none), then fails
//   disk-zero-error@N      the Nth discard or write-zeroes request fails (status IOERR);
//                          nothing is changed
//   rpmb-bad-mac[:OP]@N    the answer to the Nth RPMB exchange carries a wrong MAC
//   rpmb-stale-counter[:OP]@N   ... a write counter one below the device's (a write answer:
//                          the counter it was given, not advanced)
//   rpmb-bad-nonce[:OP]@N  ... a nonce other than the request's
//   rpmb-result[:OP]@N=R   ... the result R (1 to 65535), for example 5 (write failure)
//
// An RPMB exchange is one request to the device: a key programming (OP "key"), a counter
// read ("counter"), an authenticated read ("read") or write ("write", one block). Without
// OP a fault counts the exchanges whose answers it can spoil: bad-mac counter, read and
// write; stale-counter counter and write; bad-nonce counter and read; result all four. The
// RPMB carries out no exchange that meets a fault (no key is programmed, no block written,
// the counter stays); every other field of the answer, its MAC included, is what the
// device would have sent.
//
// N counts from 1 the requests of its kind (disk reads, disk writes, discard and
// write-zeroes requests, or the fault's RPMB exchanges) over the whole run, across resets, from the
// moment the faults are armed: from power-on, or with --fault-arm PATH from the first request after
// PATH exists. A fault fires once and says so on stderr ("vantorel-vm: fault: ..."); a request
// meets at most one fault (one due on the same request is dropped, with a message).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace machine {

enum class fault_kind {
  disk_read_error,
  disk_write_error,
  disk_read_short,
  disk_write_short,
  disk_zero_error,
  rpmb_bad_mac,
  rpmb_stale_counter,
  rpmb_bad_nonce,
  rpmb_result,
};

// RPMB exchanges, as a bit set.
enum rpmb_exchange : uint32_t {
  RPMB_EXCHANGE_KEY = 1,
  RPMB_EXCHANGE_COUNTER = 2,
  RPMB_EXCHANGE_READ = 4,
  RPMB_EXCHANGE_WRITE = 8,
};

struct fault_spec {
  fault_kind kind;
  uint32_t exchanges = 0;  // RPMB faults: the exchanges counted
  uint64_t at = 0;         // N, from 1
  uint16_t result = 0;     // rpmb-result's R
  std::string text;        // as given, for messages
};

// The most faults one run takes.
constexpr size_t MAX_FAULTS = 16;

// Parses a comma-separated list and appends its faults to *out; false with *error naming
// the bad entry (or too many faults).
bool parse_faults(const std::string& list, std::vector<fault_spec>* out, std::string* error);

// The faults of this run (from current_config()) are armed, counted and fired through
// state shared by every boot's child. faults_start is called by the host-firmware model
// before the first boot and resets the counts.
void faults_start();

// What a disk request meets.
enum class disk_fault { none, error, short_transfer };
disk_fault fault_for_disk_request(bool write, uint64_t offset, uint64_t length);
// Whether a discard or write-zeroes request over [offset, offset + length) fails.
bool fault_for_disk_zero_request(uint64_t offset, uint64_t length);

// What an RPMB exchange meets: *kind and *result are set when a fault fires.
bool fault_for_rpmb_exchange(rpmb_exchange exchange, fault_kind* kind, uint16_t* result);

}  // namespace machine
