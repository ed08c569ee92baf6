#include "machine/devices/virtio_blk.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "machine/devices/devices.h"
#include "machine/disk_image.h"

namespace machine {

namespace {

void put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, sizeof v); }
void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, sizeof v); }
void put64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, sizeof v); }

constexpr uint32_t sector_size = 512;

std::string hex(uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
  return text;
}

// Full-length positional I/O: the kernel may transfer less than asked.
bool pread_all(int fd, uint8_t* data, size_t length, uint64_t offset) {
  while (length > 0) {
    ssize_t n = ::pread(fd, data, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {  // past the end of a short file: the medium reads as zeros
      std::memset(data, 0, length);
      return true;
    }
    data += n;
    length -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

bool pwrite_all(int fd, const uint8_t* data, size_t length, uint64_t offset) {
  while (length > 0) {
    ssize_t n = ::pwrite(fd, data, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

}  // namespace

virtio_blk::virtio_blk(const settings& s) : settings_(s) {
  put16(config + 0x00, vendor_id);
  put16(config + 0x02, device_id);
  config[0x08] = 0;     // revision
  config[0x09] = 0;     // programming interface
  config[0x0A] = 0x00;  // sub-class: SCSI
  config[0x0B] = 0x01;  // class: mass storage
  config[0x0E] = 0;     // header type 0
  put32(config + 0x10, 1);  // BAR 0: I/O space
  put16(config + 0x2C, vendor_id);
  put16(config + 0x2E, subsystem_id);
  config[0x3D] = 1;  // interrupt pin A

  features_ = F_FLUSH;
  if (s.block_size == 4096) features_ |= F_BLK_SIZE;
  if (s.read_only) features_ |= F_RO;

  uint64_t sectors = s.size / sector_size;
  put64(blk_config_ + 0, sectors);
  put32(blk_config_ + 8, 1u << 22);      // size_max (not offered)
  put32(blk_config_ + 12, queue_size - 2);  // seg_max (not offered)
  uint64_t cylinders = sectors / (16 * 63);
  put16(blk_config_ + 16, static_cast<uint16_t>(cylinders > 65535 ? 65535 : cylinders));
  blk_config_[18] = 16;  // heads
  blk_config_[19] = 63;  // sectors per track
  put32(blk_config_ + 20, s.block_size);
}

virtio_blk::~virtio_blk() { detach(); }

bool virtio_blk::attach(uint8_t device, uint8_t function) {
  if (attached_) return false;
  if (!pci_add(this, device, function)) return false;
  attached_ = true;
  update_window();
  return true;
}

void virtio_blk::detach() {
  if (io_mapped_) io_unregister(this);
  io_mapped_ = false;
  if (attached_) pci_remove(this);
  attached_ = false;
}

uint32_t virtio_blk::bar_size(unsigned bar) const { return bar == 0 ? window_size : 0; }
bool virtio_blk::bar_is_io(unsigned bar) const { return bar == 0; }

void virtio_blk::config_written(uint16_t offset, unsigned size) {
  // The BAR or the command register changed: move or (un)map the register window.
  if ((offset < 0x14 && offset + size > 0x10) || (offset < 0x06 && offset + size > 0x04))
    update_window();
}

void virtio_blk::update_window() {
  if (!attached_) return;
  uint32_t bar;
  std::memcpy(&bar, config + 0x10, sizeof bar);
  uint16_t base = static_cast<uint16_t>(bar & 0xFFFC);
  bool decode = (config[0x04] & 1) != 0;
  if (io_mapped_ && (!decode || base != io_base_)) {
    io_unregister(this);
    io_mapped_ = false;
  }
  if (!io_mapped_ && decode && base != 0 && (bar & 0xFFFF0000u) == 0) {
    io_mapped_ = io_register(base, window_size, this);
    if (!io_mapped_)
      std::fprintf(stderr, "vantorel-vm: virtio-blk: I/O window at %s is taken\n",
                   hex(base).c_str());
  }
  io_base_ = io_mapped_ ? base : 0;
}

void virtio_blk::reset() {
  guest_features_ = 0;
  queue_select_ = 0;
  status_ = 0;
  isr_ = 0;
  queue_.reset();
}

void virtio_blk::violation(const std::string& what) {
  status_ |= STATUS_NEEDS_RESET;
  violations_.push_back(what);
  std::fprintf(stderr, "vantorel-vm: virtio-blk: %s\n", what.c_str());
}

uint8_t virtio_blk::config_byte(unsigned offset) const {
  return offset < sizeof blk_config_ ? blk_config_[offset] : 0;
}

uint32_t virtio_blk::io_read(uint16_t offset, unsigned size) {
  if (offset >= REG_CONFIG) {
    uint32_t v = 0;
    for (unsigned i = 0; i < size; ++i) v |= uint32_t(config_byte(offset - REG_CONFIG + i)) << (8 * i);
    return v;
  }
  auto expect = [&](unsigned width, const char* name) {
    if (size == width) return true;
    violation(std::string(size == 1 ? "1" : size == 2 ? "2" : "4") + "-byte read of the " +
              name + " register");
    return false;
  };
  switch (offset) {
    case REG_DEVICE_FEATURES:
      return expect(4, "device features") ? features_ : 0;
    case REG_GUEST_FEATURES:
      return expect(4, "guest features") ? guest_features_ : 0;
    case REG_QUEUE_PFN:
      return expect(4, "queue address") ? (queue_select_ == 0 ? queue_.pfn() : 0) : 0;
    case REG_QUEUE_SIZE:
      return expect(2, "queue size") ? (queue_select_ == 0 ? queue_size : 0) : 0;
    case REG_QUEUE_SELECT:
      return expect(2, "queue select") ? queue_select_ : 0;
    case REG_QUEUE_NOTIFY:
      return expect(2, "queue notify") ? 0 : 0;
    case REG_DEVICE_STATUS:
      return expect(1, "device status") ? status_ : 0;
    case REG_ISR: {
      if (!expect(1, "interrupt status")) return 0;
      uint8_t v = isr_;
      isr_ = 0;  // reading acknowledges
      return v;
    }
    default:
      violation("read of " + std::to_string(size) + " bytes inside a register at offset " +
                std::to_string(offset));
      return 0;
  }
}

void virtio_blk::io_write(uint16_t offset, unsigned size, uint32_t value) {
  auto expect = [&](unsigned width, const char* name) {
    if (size == width) return true;
    violation(std::to_string(size) + "-byte write of the " + std::string(name) + " register");
    return false;
  };
  switch (offset) {
    case REG_GUEST_FEATURES:
      if (!expect(4, "guest features")) return;
      if (value & ~features_) {
        violation("guest features " + hex(value) + " include features never offered (" +
                  hex(features_) + ")");
        return;
      }
      guest_features_ = value;
      return;
    case REG_QUEUE_PFN:
      if (!expect(4, "queue address")) return;
      if (queue_select_ != 0) {
        violation("queue address written for queue " + std::to_string(queue_select_) +
                  ", which does not exist");
        return;
      }
      if (value != 0 && !(status_ & STATUS_DRIVER)) {
        violation("queue address set before the DRIVER status");
        return;
      }
      queue_.set_pfn(value);
      return;
    case REG_QUEUE_SELECT:
      if (!expect(2, "queue select")) return;
      queue_select_ = static_cast<uint16_t>(value);
      return;
    case REG_QUEUE_NOTIFY:
      if (!expect(2, "queue notify")) return;
      if (value != 0) {
        violation("notify of queue " + std::to_string(value) + ", which does not exist");
        return;
      }
      if (needs_reset()) {
        violation("queue notify while the device needs a reset");
        return;
      }
      if (!(status_ & STATUS_DRIVER_OK)) {
        violation("queue notify before DRIVER_OK (status " + hex(status_) + ")");
        return;
      }
      if (!queue_.ready()) {
        violation("queue notify before the queue address was set");
        return;
      }
      process_queue();
      return;
    case REG_DEVICE_STATUS:
      if (!expect(1, "device status")) return;
      if (value == 0) {
        reset();
        return;
      }
      // The device's own needs-reset bit survives until the driver resets.
      status_ = static_cast<uint8_t>(value) | (status_ & STATUS_NEEDS_RESET);
      return;
    default:
      violation("write of " + hex(value) + " to read-only offset " + std::to_string(offset) +
                " of the register window");
      return;
  }
}

void virtio_blk::process_queue() {
  std::vector<virtio_buffer> chain;
  std::string error;
  uint16_t head = 0;
  bool any = false;
  for (;;) {
    auto result = queue_.pop(&head, &chain, &error);
    if (result == virtio_queue::pop_result::empty) break;
    if (result == virtio_queue::pop_result::error) {
      violation(error);
      return;
    }
    uint32_t written = 0;
    if (!run_request(chain, &written)) return;
    queue_.push_used(head, written);
    any = true;
  }
  if (any) isr_ |= 1;
}

bool virtio_blk::run_request(const std::vector<virtio_buffer>& chain, uint32_t* written) {
  if (chain.size() < 2) {
    violation("descriptor chain of " + std::to_string(chain.size()) +
              " buffer(s) lacks a header or a status descriptor");
    return false;
  }
  const virtio_buffer& header = chain.front();
  const virtio_buffer& status = chain.back();
  if (header.device_writable) {
    violation("request header descriptor is device-writable");
    return false;
  }
  if (header.length < 16) {
    violation("request header of " + std::to_string(header.length) + " bytes (16 needed)");
    return false;
  }
  if (!status.device_writable || status.length < 1) {
    violation("request status descriptor is not a device-writable byte");
    return false;
  }
  const uint8_t* h = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(header.address));
  uint32_t type;
  uint64_t sector;
  std::memcpy(&type, h, sizeof type);
  std::memcpy(&sector, h + 8, sizeof sector);

  uint8_t result = transfer(type, sector, chain, written);
  if (needs_reset()) return false;
  ++requests_;
  last_type_ = type;
  last_sector_ = sector;
  *reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(status.address)) = result;
  *written += 1;
  return true;
}

uint8_t virtio_blk::transfer(uint32_t type, uint64_t sector,
                             const std::vector<virtio_buffer>& chain, uint32_t* written) {
  *written = 0;
  size_t data_count = chain.size() - 2;
  uint64_t total = 0;
  for (size_t i = 1; i + 1 < chain.size(); ++i) {
    const virtio_buffer& b = chain[i];
    if (type == T_OUT && b.device_writable) {
      violation("write request with a device-writable data buffer");
      return S_IOERR;
    }
    if ((type == T_IN || type == T_GET_ID) && !b.device_writable) {
      violation("read request with a device-readable data buffer");
      return S_IOERR;
    }
    total += b.length;
  }

  switch (type) {
    case T_IN:
    case T_OUT: {
      if (total % sector_size != 0) {
        violation("data of " + std::to_string(total) + " bytes is not a multiple of 512");
        return S_IOERR;
      }
      uint64_t capacity = settings_.size / sector_size;
      uint32_t per_block = settings_.block_size / sector_size;
      if (sector > capacity || total / sector_size > capacity - sector) return S_IOERR;
      if (sector % per_block != 0 || (total / sector_size) % per_block != 0) return S_IOERR;
      if (type == T_OUT && settings_.read_only) return S_IOERR;
      uint64_t offset = sector * sector_size;
      for (size_t i = 1; i + 1 < chain.size(); ++i) {
        const virtio_buffer& b = chain[i];
        uint8_t* data = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(b.address));
        bool ok = type == T_IN ? pread_all(settings_.fd, data, b.length, offset)
                               : pwrite_all(settings_.fd, data, b.length, offset);
        if (!ok) {
          std::fprintf(stderr, "vantorel-vm: virtio-blk: disk %s at byte %llu failed: %s\n",
                       type == T_IN ? "read" : "write",
                       static_cast<unsigned long long>(offset), std::strerror(errno));
          return S_IOERR;
        }
        offset += b.length;
        if (type == T_IN) *written += b.length;
      }
      return S_OK;
    }
    case T_FLUSH:
      if (data_count != 0) {
        violation("flush request carries data buffers");
        return S_IOERR;
      }
      ++flushes_;
      if (::fsync(settings_.fd) != 0) {
        std::fprintf(stderr, "vantorel-vm: virtio-blk: flush failed: %s\n", std::strerror(errno));
        return S_IOERR;
      }
      return S_OK;
    case T_GET_ID: {
      char id[20] = {};
      std::memcpy(id, settings_.id.data(), settings_.id.size() < 20 ? settings_.id.size() : 20);
      size_t done = 0;
      for (size_t i = 1; i + 1 < chain.size() && done < sizeof id; ++i) {
        size_t n = chain[i].length < sizeof id - done ? chain[i].length : sizeof id - done;
        std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(chain[i].address)), id + done, n);
        done += n;
      }
      *written = static_cast<uint32_t>(done);
      return S_OK;
    }
    default:
      return S_UNSUPP;
  }
}

namespace {

struct boot_disk {
  disk_image image;
  std::unique_ptr<virtio_blk> device;
};
boot_disk& the_boot_disk() {
  static boot_disk disk;
  return disk;
}

}  // namespace

virtio_blk* virtio_blk_instance() { return the_boot_disk().device.get(); }

bool virtio_blk_create(const config& settings) {
  boot_disk& disk = the_boot_disk();
  virtio_blk_destroy();
  std::string error;
  std::string note;
  if (!disk_image_open(settings.disk_path, settings.disk_size, settings.disk_block_size,
                       &disk.image, &error, &note)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return false;
  }
  if (!note.empty()) std::fprintf(stderr, "%s\n", note.c_str());
  virtio_blk::settings s;
  s.fd = disk.image.fd;
  s.size = disk.image.size;
  s.block_size = disk.image.block_size;
  s.read_only = disk.image.read_only;
  s.id = "vantorel-disk";
  disk.device = std::make_unique<virtio_blk>(s);
  if (!disk.device->attach(virtio_blk_pci_device, virtio_blk_pci_function) ||
      disk.device->io_base() == 0) {
    std::fprintf(stderr, "vantorel-vm: virtio-blk: cannot place the disk on the PCI bus\n");
    virtio_blk_destroy();
    return false;
  }
  return true;
}

void virtio_blk_destroy() {
  boot_disk& disk = the_boot_disk();
  disk.device.reset();
  disk_image_close(&disk.image);
}

}  // namespace machine
