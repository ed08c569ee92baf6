#include "machine/devices/virtio_rpmb.h"

#include <fcntl.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "machine/devices/devices.h"
#include "tessaro/drivers/virtual_media/VirtioRpmb.h"

namespace machine {

namespace {

// ---- JEDEC frame fields (big-endian) ----
constexpr size_t F_KEY_MAC = 196;
constexpr size_t F_DATA = 228;
constexpr size_t F_NONCE = 484;
constexpr size_t F_COUNTER = 500;
constexpr size_t F_ADDRESS = 504;
constexpr size_t F_COUNT = 506;
constexpr size_t F_RESULT = 508;
constexpr size_t F_TYPE = 510;

constexpr uint16_t REQ_PROGRAM_KEY = 0x0001;
constexpr uint16_t REQ_COUNTER = 0x0002;
constexpr uint16_t REQ_WRITE = 0x0003;
constexpr uint16_t REQ_READ = 0x0004;
constexpr uint16_t REQ_RESULT = 0x0005;

constexpr uint16_t RES_OK = 0;
constexpr uint16_t RES_GENERAL = 1;
constexpr uint16_t RES_AUTH = 2;
constexpr uint16_t RES_COUNTER = 3;
constexpr uint16_t RES_ADDRESS = 4;
constexpr uint16_t RES_WRITE = 5;
constexpr uint16_t RES_READ = 6;
constexpr uint16_t RES_NO_KEY = 7;
constexpr uint16_t RES_COUNTER_EXPIRED = 0x0080;

uint16_t be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
uint32_t be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
void put_be16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void put_be32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}
uint32_t le32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
void put_le32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, sizeof v); }
uint64_t le64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// HMAC-SHA256 over bytes 228..511 of each of n frames. false when it cannot be computed.
bool frames_mac(const uint8_t key[32], const uint8_t* frames, size_t n, uint8_t out[32]) {
  HMAC_CTX ctx;
  HMAC_CTX_init(&ctx);
  bool ok = HMAC_Init_ex(&ctx, key, 32, EVP_sha256(), nullptr) == 1;
  for (size_t i = 0; ok && i < n; ++i)
    ok = HMAC_Update(&ctx, frames + i * rpmb_engine::frame_size + F_DATA,
                     rpmb_engine::frame_size - F_DATA) == 1;
  unsigned length = 0;
  ok = ok && HMAC_Final(&ctx, out, &length) == 1 && length == 32;
  HMAC_CTX_cleanup(&ctx);
  return ok;
}

// Constant-time comparison of two MACs.
bool mac_equal(const uint8_t* a, const uint8_t* b) {
  uint8_t diff = 0;
  for (size_t i = 0; i < 32; ++i) diff |= uint8_t(a[i] ^ b[i]);
  return diff == 0;
}

bool pread_all(int fd, uint8_t* data, size_t length, uint64_t offset) {
  while (length > 0) {
    ssize_t n = ::pread(fd, data, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= size_t(n);
    offset += uint64_t(n);
  }
  return true;
}

constexpr size_t header_bytes = 56;

}  // namespace

// ---- rpmb_store ----

rpmb_store::~rpmb_store() { close(); }

void rpmb_store::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  std::memset(key_, 0, sizeof key_);
  programmed_ = false;
  counter_ = 0;
  blocks_ = 0;
}

bool rpmb_store::open(const std::string& path, uint32_t blocks, std::string* error) {
  close();
  const std::string prefix = "vantorel-vm: virtio-rpmb: " + path + ": ";
  if (blocks == 0 || blocks > 65536) {
    *error = prefix + "an RPMB has 1 to 65,536 blocks";
    return false;
  }
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  bool created = fd >= 0;
  if (!created && errno == EEXIST) fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    *error = prefix + std::strerror(errno);
    return false;
  }
  path_ = path;
  fd_ = fd;
  if (created) {
    blocks_ = blocks;
    if (::ftruncate(fd, off_t(data_offset + uint64_t(blocks) * block_size)) != 0 || !write_header()) {
      *error = prefix + "cannot create the RPMB file: " + std::strerror(errno);
      close();
      ::unlink(path.c_str());
      return false;
    }
    return true;
  }

  // The file holds the RPMB key: nobody but its owner may read it.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    *error = prefix + std::strerror(errno);
    close();
    return false;
  }
  if ((st.st_mode & 077) != 0) {
    std::fprintf(stderr, "%sholds a key; making it readable by its owner only\n", prefix.c_str());
    if (::fchmod(fd, 0600) != 0) {
      *error = prefix + "cannot restrict its mode: " + std::strerror(errno);
      close();
      return false;
    }
  }
  uint8_t header[header_bytes];
  if (!pread_all(fd, header, sizeof header, 0) || std::memcmp(header, magic, 8) != 0) {
    *error = prefix + "not an RPMB file (no \"VTRPMB01\" header)";
    close();
    return false;
  }
  uint32_t count = le32(header + 8);
  uint32_t flags = le32(header + 12);
  if (count == 0 || count > 65536 || (flags & ~1u) != 0 ||
      uint64_t(st.st_size) < data_offset + uint64_t(count) * block_size) {
    *error = prefix + "RPMB file header does not match its size";
    close();
    return false;
  }
  blocks_ = count;
  programmed_ = (flags & 1) != 0;
  counter_ = le32(header + 16);
  std::memcpy(key_, header + 24, sizeof key_);
  std::memset(header, 0, sizeof header);
  return true;
}

bool rpmb_store::write_header() {
  uint8_t header[header_bytes] = {};
  std::memcpy(header, magic, 8);
  put_le32(header + 8, blocks_);
  put_le32(header + 12, programmed_ ? 1 : 0);
  put_le32(header + 16, counter_);
  std::memcpy(header + 24, key_, sizeof key_);
  bool ok = pwrite_all(fd_, header, sizeof header, 0) && ::fdatasync(fd_) == 0;
  std::memset(header, 0, sizeof header);
  return ok;
}

bool rpmb_store::program_key(const uint8_t key[32]) {
  std::memcpy(key_, key, sizeof key_);
  programmed_ = true;
  counter_ = 0;
  if (write_header()) return true;
  std::fprintf(stderr, "vantorel-vm: virtio-rpmb: %s: key not stored: %s\n", path_.c_str(),
               std::strerror(errno));
  std::memset(key_, 0, sizeof key_);
  programmed_ = false;
  return false;
}

bool rpmb_store::read_blocks(uint32_t first, uint32_t count, uint8_t* out) const {
  if (first > blocks_ || count > blocks_ - first) return false;
  if (pread_all(fd_, out, size_t(count) * block_size, data_offset + uint64_t(first) * block_size))
    return true;
  std::fprintf(stderr, "vantorel-vm: virtio-rpmb: %s: read failed: %s\n", path_.c_str(),
               std::strerror(errno));
  return false;
}

bool rpmb_store::write_blocks(uint32_t first, uint32_t count, const uint8_t* data) {
  if (first > blocks_ || count > blocks_ - first || counter_ == 0xFFFFFFFFu) return false;
  // The blocks first: a failure before the counter moved leaves the write unaccounted,
  // never a counter that claims a write that did not happen.
  bool ok = pwrite_all(fd_, data, size_t(count) * block_size,
                       data_offset + uint64_t(first) * block_size);
  if (ok) {
    ++counter_;
    ok = write_header();
    if (!ok) --counter_;
  }
  if (!ok)
    std::fprintf(stderr, "vantorel-vm: virtio-rpmb: %s: write failed: %s\n", path_.c_str(),
                 std::strerror(errno));
  return ok;
}

// ---- rpmb_engine ----

void rpmb_engine::answer(uint16_t type, uint16_t result, bool ready) {
  response_.assign(frame_size, 0);
  put_be16(response_.data() + F_TYPE, type);
  put_be16(response_.data() + F_RESULT, result);
  response_ready_ = ready;
  read_pending_ = false;
}

void rpmb_engine::mac_frames(uint8_t* frames, size_t n) const {
  if (!store_->key_programmed() || n == 0) return;
  uint8_t* last = frames + (n - 1) * frame_size;
  if (!frames_mac(store_->key(), frames, n, last + F_KEY_MAC))
    std::memset(last + F_KEY_MAC, 0, 32);
}

uint16_t rpmb_engine::write_data(const uint8_t* frames, size_t n, bool reliable, bool store) {
  const uint8_t* first = frames;
  const uint8_t* last = frames + (n - 1) * frame_size;
  uint16_t address = be16(first + F_ADDRESS);
  uint16_t count = be16(first + F_COUNT);
  if (!reliable || count != n) return RES_GENERAL;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* f = frames + i * frame_size;
    if (be16(f + F_TYPE) != REQ_WRITE || be16(f + F_ADDRESS) != address ||
        be16(f + F_COUNT) != count || be32(f + F_COUNTER) != be32(first + F_COUNTER))
      return RES_GENERAL;
  }
  if (!store_->key_programmed()) return RES_NO_KEY;
  uint8_t mac[32];
  if (!frames_mac(store_->key(), frames, n, mac)) return RES_GENERAL;
  if (!mac_equal(mac, last + F_KEY_MAC)) return RES_AUTH;
  if (be32(first + F_COUNTER) != store_->counter()) return RES_COUNTER;
  if (uint32_t(address) + n > store_->blocks()) return RES_ADDRESS;
  if (store_->counter() == 0xFFFFFFFFu) return RES_WRITE | RES_COUNTER_EXPIRED;
  if (!store) return RES_OK;
  std::vector<uint8_t> data(n * rpmb_store::block_size);
  for (size_t i = 0; i < n; ++i)
    std::memcpy(data.data() + i * rpmb_store::block_size, frames + i * frame_size + F_DATA,
                rpmb_store::block_size);
  return store_->write_blocks(address, uint32_t(n), data.data()) ? RES_OK : RES_WRITE;
}

void rpmb_engine::deliver(const uint8_t* frames, size_t n, bool reliable) {
  if (n == 0) return;
  uint16_t type = be16(frames + F_TYPE);
  switch (type) {
    case REQ_PROGRAM_KEY: {
      uint16_t result = RES_OK;
      if (n != 1 || !reliable || store_->key_programmed())
        result = RES_GENERAL;
      else if (!spoilt_ && !store_->program_key(frames + F_KEY_MAC))
        result = RES_WRITE;
      answer(0x0100, result, false);
      return;
    }
    case REQ_COUNTER: {
      if (n != 1) {
        answer(0x0200, RES_GENERAL, true);
        return;
      }
      answer(0x0200, store_->key_programmed() ? RES_OK : RES_NO_KEY, true);
      std::memcpy(response_.data() + F_NONCE, frames + F_NONCE, 16);
      if (store_->key_programmed()) {
        put_be32(response_.data() + F_COUNTER, store_->counter());
        mac_frames(response_.data(), 1);
      }
      return;
    }
    case REQ_WRITE: {
      uint16_t result = write_data(frames, n, reliable, !spoilt_);
      answer(0x0300, result, false);
      // An exchange that is not carried out answers as if it had been.
      uint32_t counter = store_->counter();
      if (spoilt_ && result == RES_OK) ++counter;
      put_be32(response_.data() + F_COUNTER, counter);
      put_be16(response_.data() + F_ADDRESS, be16(frames + F_ADDRESS));
      mac_frames(response_.data(), 1);
      return;
    }
    case REQ_READ:
      if (n != 1) {
        answer(0x0400, RES_GENERAL, true);
        return;
      }
      response_.clear();
      response_ready_ = true;
      read_pending_ = true;
      std::memcpy(read_nonce_, frames + F_NONCE, 16);
      read_address_ = be16(frames + F_ADDRESS);
      return;
    case REQ_RESULT:
      // The response of the last key programming or write becomes readable.
      if (!response_.empty() && !response_ready_ && n == 1) {
        response_ready_ = true;
        return;
      }
      answer(0, RES_GENERAL, true);
      return;
    default:
      answer(0, RES_GENERAL, true);
      return;
  }
}

void rpmb_engine::collect(uint8_t* frames, size_t n) {
  if (n == 0) return;
  std::memset(frames, 0, n * frame_size);
  if (!response_ready_) {
    put_be16(frames + F_RESULT, RES_GENERAL);
  } else if (read_pending_) {
    uint16_t result = RES_OK;
    std::vector<uint8_t> data(n * rpmb_store::block_size, 0);
    if (!store_->key_programmed())
      result = RES_NO_KEY;
    else if (uint32_t(read_address_) + n > store_->blocks())
      result = RES_ADDRESS;
    else if (!store_->read_blocks(read_address_, uint32_t(n), data.data()))
      result = RES_READ;
    for (size_t i = 0; i < n; ++i) {
      uint8_t* f = frames + i * frame_size;
      if (result == RES_OK) std::memcpy(f + F_DATA, data.data() + i * rpmb_store::block_size, rpmb_store::block_size);
      std::memcpy(f + F_NONCE, read_nonce_, 16);
      put_be16(f + F_ADDRESS, read_address_);
      put_be16(f + F_COUNT, uint16_t(n));
      put_be16(f + F_RESULT, result);
      put_be16(f + F_TYPE, 0x0400);
    }
    mac_frames(frames, n);
  } else {
    std::memcpy(frames, response_.data(), frame_size);
  }
  response_.clear();
  response_ready_ = false;
  read_pending_ = false;
  if (spoilt_) spoil(frames, n);
}

void rpmb_engine::spoil_next(fault_kind kind, uint16_t result) {
  spoilt_ = true;
  spoil_kind_ = kind;
  spoil_result_ = result;
}

void rpmb_engine::spoil(uint8_t* frames, size_t n) {
  spoilt_ = false;
  uint8_t* last = frames + (n - 1) * frame_size;
  if (spoil_kind_ == fault_kind::rpmb_bad_mac) {
    last[F_KEY_MAC] ^= 0x5A;
    return;
  }
  for (size_t i = 0; i < n; ++i) {
    uint8_t* f = frames + i * frame_size;
    switch (spoil_kind_) {
      case fault_kind::rpmb_stale_counter:
        put_be32(f + F_COUNTER, be32(f + F_COUNTER) - 1);
        break;
      case fault_kind::rpmb_bad_nonce:
        for (size_t k = 0; k < 16; ++k) f[F_NONCE + k] ^= 0xA5;
        break;
      case fault_kind::rpmb_result:
        put_be16(f + F_RESULT, spoil_result_);
        break;
      default:
        break;
    }
  }
  // Everything but the MAC is wrong: the answer authenticates. A key-programming answer
  // carries no MAC.
  if (be16(last + F_TYPE) != 0x0100) mac_frames(frames, n);
}

// ---- virtio_rpmb ----

namespace {

// The exchange a well-formed sequence makes: by the type of the first frame it hands to
// the device; 0 for none of the four.
rpmb_exchange exchange_of(const std::vector<virtio_buffer>& chain, const uint8_t* table) {
  for (size_t k = 0; k + 2 < chain.size(); ++k) {
    if (le32(table + 8 + 16 * k) == 0) continue;
    const uint8_t* frame = reinterpret_cast<const uint8_t*>(uintptr_t(chain[2 + k].address));
    switch (be16(frame + F_TYPE)) {
      case REQ_PROGRAM_KEY: return RPMB_EXCHANGE_KEY;
      case REQ_COUNTER: return RPMB_EXCHANGE_COUNTER;
      case REQ_READ: return RPMB_EXCHANGE_READ;
      case REQ_WRITE: return RPMB_EXCHANGE_WRITE;
      default: return rpmb_exchange(0);
    }
  }
  return rpmb_exchange(0);
}

constexpr legacy_virtio_device::identity rpmb_identity = {
    "virtio-rpmb", tessaro::virtio_rpmb_vendor_id, tessaro::virtio_rpmb_device_id,
    virtio_rpmb::subsystem_id, 0x05 /* class: memory controller */, 0x80 /* sub-class: other */,
    virtio_rpmb::queue_size, virtio_rpmb::window_size};

}  // namespace

// The RPMB offers no features.
virtio_rpmb::virtio_rpmb(rpmb_store* store) : legacy_virtio_device(rpmb_identity, 0), engine_(store) {}

uint32_t virtio_rpmb::window_read(uint16_t, unsigned) { return 0; }

std::string virtio_rpmb::check_sequence(const std::vector<virtio_buffer>& chain) const {
  const uint8_t* header = reinterpret_cast<const uint8_t*>(uintptr_t(chain[0].address));
  if (le32(header) != command_code) return "unknown command code " + virtio_hex(le32(header));
  const virtio_buffer& table_buffer = chain[1];
  const uint8_t* table = reinterpret_cast<const uint8_t*>(uintptr_t(table_buffer.address));
  uint64_t n = le64(table);
  if (n == 0 || n > 4) return "sequence of " + std::to_string(n) + " commands (1 to 4 allowed)";
  if (table_buffer.length < 8 + 16 * n) return "command table shorter than its " + std::to_string(n) + " commands";
  if (n != chain.size() - 2)
    return std::to_string(n) + " commands but " + std::to_string(chain.size() - 2) + " frame buffers";
  for (size_t k = 0; k < n; ++k) {
    const uint8_t* entry = table + 8 + 16 * k;
    uint32_t flags = le32(entry);
    uint64_t frames = le32(entry + 4) ? le32(entry + 4) : 1;
    uint64_t address = le64(entry + 8);
    const virtio_buffer& b = chain[2 + k];
    std::string which = "command " + std::to_string(k) + ": ";
    if (flags != 0 && flags != 1 && flags != 3) return which + "unknown flags " + virtio_hex(flags);
    if (b.device_writable != (flags == 0))
      return which + (flags == 0 ? "frames to fill in a device-readable buffer"
                                 : "frames to take in a device-writable buffer");
    if (frames * rpmb_engine::frame_size != b.length)
      return which + std::to_string(frames) + " frames in a buffer of " + std::to_string(b.length) + " bytes";
    if (address != b.address) return which + "frame address " + virtio_hex(address) + " is not its buffer";
  }
  return "";
}

bool virtio_rpmb::run_request(const std::vector<virtio_buffer>& chain, uint32_t* written) {
  *written = 0;
  if (chain.size() < 3) {
    violation("descriptor chain of " + std::to_string(chain.size()) +
              " buffer(s) lacks the header, the command table or frames");
    return false;
  }
  if (chain[0].device_writable || chain[0].length < 12) {
    violation("request header is not a device-readable buffer of 12 bytes");
    return false;
  }
  if (chain[1].device_writable || chain[1].length < 8) {
    violation("command table is not a device-readable buffer");
    return false;
  }
  // The header's result field is the device's answer, although the header is handed over
  // device-readable: the request format puts it there.
  uint8_t* header = reinterpret_cast<uint8_t*>(uintptr_t(chain[0].address));
  ++requests_;
  std::string problem = check_sequence(chain);
  if (!problem.empty()) {
    refused_.push_back(problem);
    std::fprintf(stderr, "vantorel-vm: virtio-rpmb: malformed sequence refused: %s\n", problem.c_str());
    put_le32(header + 4, 1);
    return true;
  }
  const uint8_t* table = reinterpret_cast<const uint8_t*>(uintptr_t(chain[1].address));
  fault_kind fault = fault_kind::rpmb_bad_mac;
  uint16_t fault_result = 0;
  rpmb_exchange exchange = exchange_of(chain, table);
  if (exchange != rpmb_exchange(0) && fault_for_rpmb_exchange(exchange, &fault, &fault_result))
    engine_.spoil_next(fault, fault_result);
  for (size_t k = 0; k + 2 < chain.size(); ++k) {
    uint32_t flags = le32(table + 8 + 16 * k);
    const virtio_buffer& b = chain[2 + k];
    uint8_t* frames = reinterpret_cast<uint8_t*>(uintptr_t(b.address));
    size_t n = b.length / rpmb_engine::frame_size;
    if (flags == 0) {
      engine_.collect(frames, n);
      *written += b.length;
    } else {
      engine_.deliver(frames, n, flags == 3);
    }
  }
  engine_.end_exchange();
  put_le32(header + 4, 0);
  return true;
}

// ---- the boot's RPMB ----

namespace {

struct boot_rpmb {
  rpmb_store store;
  std::unique_ptr<virtio_rpmb> device;
};
boot_rpmb& the_boot_rpmb() {
  static boot_rpmb rpmb;
  return rpmb;
}

}  // namespace

virtio_rpmb* virtio_rpmb_instance() { return the_boot_rpmb().device.get(); }

bool virtio_rpmb_create(const config& settings) {
  virtio_rpmb_destroy();
  if (!settings.rpmb) return true;  // --no-rpmb: the machine has no RPMB
  boot_rpmb& rpmb = the_boot_rpmb();
  std::string error;
  if (!rpmb.store.open(settings.rpmb_path, rpmb_store::default_blocks, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return false;
  }
  rpmb.device = std::make_unique<virtio_rpmb>(&rpmb.store);
  if (!rpmb.device->attach(virtio_rpmb_pci_device, virtio_rpmb_pci_function) ||
      rpmb.device->io_base() == 0) {
    std::fprintf(stderr, "vantorel-vm: virtio-rpmb: cannot place the RPMB on the PCI bus\n");
    virtio_rpmb_destroy();
    return false;
  }
  return true;
}

void virtio_rpmb_destroy() {
  boot_rpmb& rpmb = the_boot_rpmb();
  rpmb.device.reset();
  rpmb.store.close();
}

}  // namespace machine
