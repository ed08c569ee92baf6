// Shared set-up for the virtio RPMB tests: the machine's disk and RPMB devices on temporary
// files, the layer's virtual-media driver started against them, and helpers that build
// sequence-command buffers and JEDEC frames the way the loader's backend does.
#pragma once

#include <openssl/hmac.h>
#include <sys/stat.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "efi/storage_protocols.h"
#include "machine/devices/virtio_rpmb.h"
#include "tessaro/drivers/virtual_media/VirtioRpmb.h"
#include "unit/virtio/virtio_env.h"

namespace rpmb_test {

using virtio_test::console_capture;
using virtio_test::disk_device;
using virtio_test::media_env;
using virtio_test::temp_dir;

constexpr size_t FRAME = 512;
using frame = std::array<uint8_t, FRAME>;
using key_bytes = std::array<uint8_t, 32>;

// ---- JEDEC frame fields (big-endian) ----
inline void put_be16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline void put_be32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}
inline uint16_t be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
inline uint32_t be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

inline uint16_t type_of(const frame& f) { return be16(&f[510]); }
inline uint16_t result_of(const frame& f) { return be16(&f[508]); }
inline uint32_t counter_of(const frame& f) { return be32(&f[500]); }
inline uint16_t address_of(const frame& f) { return be16(&f[504]); }

inline frame request(uint16_t type) {
  frame f{};
  put_be16(&f[510], type);
  return f;
}

// The expected HMAC-SHA256 over bytes 228..511 of the frames, computed independently.
inline key_bytes expected_mac(const key_bytes& key, const std::vector<frame>& frames) {
  HMAC_CTX ctx;
  HMAC_CTX_init(&ctx);
  EXPECT_EQ(HMAC_Init_ex(&ctx, key.data(), key.size(), EVP_sha256(), nullptr), 1);
  for (const frame& f : frames) EXPECT_EQ(HMAC_Update(&ctx, f.data() + 228, 284), 1);
  key_bytes out{};
  unsigned length = 0;
  EXPECT_EQ(HMAC_Final(&ctx, out.data(), &length), 1);
  EXPECT_EQ(length, 32u);
  HMAC_CTX_cleanup(&ctx);
  return out;
}

inline key_bytes mac_of(const frame& f) {
  key_bytes m;
  std::memcpy(m.data(), &f[196], 32);
  return m;
}

inline void sign(const key_bytes& key, std::vector<frame>* frames) {
  key_bytes mac = expected_mac(key, *frames);
  std::memcpy(&frames->back()[196], mac.data(), 32);
}

// One command of a sequence: its flags and the frames it sends (or how many come back).
struct command {
  uint32_t flags;
  std::vector<frame> frames;
};

// A sequence-command buffer as the loader's backend lays it out: count, table, then the
// frame area at 8 + 16 (N + 1).
inline std::vector<uint8_t> sequence(const std::vector<command>& commands) {
  size_t n = commands.size();
  size_t total = 0;
  for (const command& c : commands) total += c.frames.size();
  std::vector<uint8_t> buffer(8 + 16 * (n + 1) + FRAME * total, 0);
  uint64_t count = n;
  std::memcpy(buffer.data(), &count, 8);
  size_t at = 8 + 16 * (n + 1);
  for (size_t k = 0; k < n; ++k) {
    uint32_t frames = uint32_t(commands[k].frames.size());
    std::memcpy(&buffer[8 + 16 * k], &commands[k].flags, 4);
    std::memcpy(&buffer[12 + 16 * k], &frames, 4);
    for (const frame& f : commands[k].frames) {
      std::memcpy(&buffer[at], f.data(), FRAME);
      at += FRAME;
    }
  }
  return buffer;
}

// The frames of the last command, read back from the buffer after the call.
inline std::vector<frame> response_frames(const std::vector<uint8_t>& buffer, size_t count) {
  std::vector<frame> out(count);
  size_t start = buffer.size() - count * FRAME;
  for (size_t i = 0; i < count; ++i) std::memcpy(out[i].data(), &buffer[start + i * FRAME], FRAME);
  return out;
}

// The machine's RPMB on a file, at PCI 00:04.0.
class rpmb_device {
 public:
  explicit rpmb_device(const std::string& path) {
    std::string error;
    EXPECT_TRUE(store_.open(path, machine::rpmb_store::DEFAULT_BLOCKS, &error)) << error;
    device_ = std::make_unique<machine::virtio_rpmb>(&store_);
    EXPECT_TRUE(
        device_->attach(machine::VIRTIO_RPMB_PCI_DEVICE, machine::VIRTIO_RPMB_PCI_FUNCTION));
    EXPECT_NE(device_->io_base(), 0);
  }
  machine::virtio_rpmb& device() { return *device_; }
  machine::rpmb_store& store() { return store_; }

 private:
  machine::rpmb_store store_;
  std::unique_ptr<machine::virtio_rpmb> device_;
};

// Disk, RPMB and the started driver; the pass-through interface found by its GUID.
class rpmb_env {
 public:
  rpmb_env(const std::string& dir_disk, const std::string& rpmb_path, bool with_rpmb = true) {
    virtio_test::fill_pattern(dir_disk, 1 << 20);
    disk_ = std::make_unique<disk_device>(dir_disk, 512, false);  // resets the bus first
    if (with_rpmb) rpmb_ = std::make_unique<rpmb_device>(rpmb_path);
    media_ = std::make_unique<media_env>();
  }
  ~rpmb_env() {
    media_.reset();
    rpmb_.reset();
    disk_.reset();
  }
  EFI_STATUS status() const { return media_->status(); }
  EFI_SYSTEM_TABLE* st() { return media_->st(); }
  rpmb_device* rpmb() { return rpmb_.get(); }
  // The first interface under the extended SCSI pass-through GUID, or null.
  EFI_EXT_SCSI_PASS_THRU_PROTOCOL* pass_thru(EFI_HANDLE* handle = nullptr) {
    EFI_GUID guid = EFI_EXT_SCSI_PASS_THRU_PROTOCOL_GUID;
    UINTN count = 0;
    EFI_HANDLE* handles = nullptr;
    if (st()->BootServices->LocateHandleBuffer(ByProtocol, &guid, nullptr, &count, &handles) !=
        EFI_SUCCESS)
      return nullptr;
    void* interface = nullptr;
    EXPECT_EQ(st()->BootServices->HandleProtocol(handles[0], &guid, &interface), EFI_SUCCESS);
    if (handle) *handle = handles[0];
    rt::free(handles);
    return static_cast<EFI_EXT_SCSI_PASS_THRU_PROTOCOL*>(interface);
  }
  // Sends the buffer through the pass-through operation.
  EFI_STATUS send(std::vector<uint8_t>* buffer) {
    EFI_EXT_SCSI_PASS_THRU_PROTOCOL* p = pass_thru();
    if (!p) return EFI_NOT_FOUND;
    EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET packet{};
    packet.InDataBuffer = buffer->data();
    packet.InTransferLength = uint32_t(buffer->size());
    UINT8 target[16] = {};
    return p->PassThru(p, target, 0, &packet, nullptr);
  }

 private:
  std::unique_ptr<disk_device> disk_;
  std::unique_ptr<rpmb_device> rpmb_;
  std::unique_ptr<media_env> media_;
};

}  // namespace rpmb_test
