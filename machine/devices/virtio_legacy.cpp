/*
 * Emulates the driver-facing side of a legacy virtio PCI function: a configuration header, a
 * register window in I/O space and one request queue. Writes to the BAR or the command register
 * lead to update_window, which keeps the registered ports in step with them. Register writes carry
 * the driver's handshake forward in status_; a notify that passes the checks drains the queue
 * inside io_write, handing each chain to the derived class's run_request. A broken rule goes
 * through violation, which sets the needs-reset bit, and notifies are then refused until the
 * driver writes 0 to the status register.
 */
#include "machine/devices/virtio_legacy.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace machine {

std::string virtio_hex(uint64_t v) {
  // The longest text is "0x", 16 digits and the terminator, 19 bytes, so 24 hold any value.
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
  return text;
}

bool pwrite_all(int fd, const uint8_t* data, size_t length, uint64_t offset) {
  while (length > 0) {
    ssize_t n = ::pwrite(fd, data, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 counts as failure too; retrying it could loop forever without progress.
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

legacy_virtio_device::legacy_virtio_device(const identity& id, uint32_t features)
    : id_(id), features_(features), queue_(id.queue_size) {
  std::memcpy(config + 0x00, &id.vendor, 2);
  std::memcpy(config + 0x02, &id.device, 2);
  config[0x0A] = id.sub_class;
  config[0x0B] = id.class_code;
  uint32_t bar0 = 1;  // I/O space
  std::memcpy(config + 0x10, &bar0, 4);
  std::memcpy(config + 0x2C, &id.vendor, 2);
  std::memcpy(config + 0x2E, &id.subsystem, 2);
  config[0x3D] = 1;  // interrupt pin A
}

legacy_virtio_device::~legacy_virtio_device() { detach(); }

bool legacy_virtio_device::attach(uint8_t device, uint8_t function) {
  // A second attach fails here before it reaches the bus.
  if (attached_ || !pci_add(this, device, function)) return false;
  // Must be set before update_window, which does nothing for a function that is not attached.
  attached_ = true;
  update_window();
  return true;
}

void legacy_virtio_device::detach() {
  // The flags make a repeated call harmless, which matters because the destructor calls detach
  // again after an explicit one.
  if (io_mapped_) io_unregister(this);
  io_mapped_ = false;
  if (attached_) pci_remove(this);
  attached_ = false;
}

uint32_t legacy_virtio_device::bar_size(unsigned bar) const {
  return bar == 0 ? id_.window_size : 0;
}
bool legacy_virtio_device::bar_is_io(unsigned bar) const { return bar == 0; }

void legacy_virtio_device::config_written(uint16_t offset, unsigned size) {
  // The BAR or the command register changed: move or (un)map the register window.
  if ((offset < 0x14 && offset + size > 0x10) || (offset < 0x06 && offset + size > 0x04))
    update_window();
}

void legacy_virtio_device::update_window() {
  if (!attached_) return;
  uint32_t bar;
  std::memcpy(&bar, config + 0x10, sizeof bar);
  // The low two bits of an I/O BAR are not address bits: 0xC001 gives base 0xC000.
  uint16_t base = static_cast<uint16_t>(bar & 0xFFFC);
  bool decode = (config[0x04] & 1) != 0;
  // The old range is released before the new one is requested, so a move never holds two windows.
  if (io_mapped_ && (!decode || base != io_base_)) {
    io_unregister(this);
    io_mapped_ = false;
  }
  // Port addresses have 16 bits. A BAR with higher bits set, such as 0xFFFFFFE1 during sizing, is
  // not mapped, and neither is base 0.
  if (!io_mapped_ && decode && base != 0 && (bar & 0xFFFF0000u) == 0) {
    io_mapped_ = io_register(base, id_.window_size, this);
    if (!io_mapped_)
      std::fprintf(stderr, "vantorel-vm: %s: I/O window at %s is taken\n", id_.name,
                   virtio_hex(base).c_str());
  }
  // 0 stands for "not mapped"; virtio_rpmb_create relies on it to notice a window that could not
  // be placed.
  io_base_ = io_mapped_ ? base : 0;
}

// Ends the driver's session only: the PCI header, the window mapping and the list of violations
// stay.
void legacy_virtio_device::reset() {
  guest_features_ = 0;
  queue_select_ = 0;
  status_ = 0;
  isr_ = 0;
  queue_.reset();
}

void legacy_virtio_device::violation(const std::string& what) {
  status_ |= STATUS_NEEDS_RESET;
  violations_.push_back(what);
  std::fprintf(stderr, "vantorel-vm: %s: %s\n", id_.name, what.c_str());
}

uint32_t legacy_virtio_device::io_read(uint16_t offset, unsigned size) {
  // A read of the wrong width yields 0 and also puts the device into the needs-reset state, so
  // even reads can change it.
  auto expect = [&](unsigned width, const char* name) {
    if (size == width) return true;
    violation(std::to_string(size) + "-byte read of the " + name + " register");
    return false;
  };
  switch (offset) {
    case REG_DEVICE_FEATURES:
      return expect(4, "device features") ? features_ : 0;
    case REG_GUEST_FEATURES:
      return expect(4, "guest features") ? guest_features_ : 0;
    case REG_QUEUE_PFN:
      return expect(4, "queue address") ? (queue_select_ == 0 ? queue_.pfn() : 0) : 0;
    // Size 0 tells the driver that the selected queue does not exist; only queue 0 does.
    case REG_QUEUE_SIZE:
      return expect(2, "queue size") ? (queue_select_ == 0 ? id_.queue_size : 0) : 0;
    case REG_QUEUE_SELECT:
      return expect(2, "queue select") ? queue_select_ : 0;
    case REG_QUEUE_NOTIFY:
      return expect(2, "queue notify") ? 0 : 0;
    case REG_DEVICE_STATUS:
      return expect(1, "device status") ? status_ : 0;
    case REG_ISR: {
      if (!expect(1, "interrupt status")) return 0;
      // The width check comes first, so a read of the wrong width does not lose a pending
      // interrupt.
      uint8_t v = isr_;
      isr_ = 0;  // reading acknowledges
      return v;
    }
    // Offsets inside a register but not at its start, such as 2, also land here.
    default:
      return window_read(offset, size);
  }
}

void legacy_virtio_device::io_write(uint16_t offset, unsigned size, uint32_t value) {
  auto expect = [&](unsigned width, const char* name) {
    if (size == width) return true;
    violation(std::to_string(size) + "-byte write of the " + std::string(name) + " register");
    return false;
  };
  switch (offset) {
    case REG_GUEST_FEATURES:
      if (!expect(4, "guest features")) return;
      // Refused bits leave guest_features_ as it was. With features_ 0 only a value of 0 passes.
      if (value & ~features_) {
        // A device that offers nothing has no list of offered features to name.
        violation("guest features " + virtio_hex(value) + " include features never offered" +
                  (features_ != 0 ? " (" + virtio_hex(features_) + ")" : std::string()));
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
      // Writing 0 stops the queue and is allowed in any state.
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
      // The value written is the number of the queue, not a count or a flag.
      if (value != 0) {
        violation("notify of queue " + std::to_string(value) + ", which does not exist");
        return;
      }
      if (needs_reset()) {
        violation("queue notify while the device needs a reset");
        return;
      }
      if (!(status_ & STATUS_DRIVER_OK)) {
        violation("queue notify before DRIVER_OK (status " + virtio_hex(status_) + ")");
        return;
      }
      if (!queue_.ready()) {
        violation("queue notify before the queue address was set");
        return;
      }
      // Runs to completion before the register write returns.
      process_queue();
      return;
    case REG_DEVICE_STATUS:
      if (!expect(1, "device status")) return;
      // Other values replace the status bits rather than adding to them: with status_ 0x47,
      // writing 0x03 leaves 0x43.
      if (value == 0) {
        reset();
        return;
      }
      // The device's own needs-reset bit survives until the driver resets.
      status_ = static_cast<uint8_t>(value) | (status_ & STATUS_NEEDS_RESET);
      return;
    default:
      violation("write of " + virtio_hex(value) + " to read-only offset " + std::to_string(offset) +
                " of the register window");
      return;
  }
}

// Drains the queue until pop finds nothing new. A chain whose run_request returns false gets no
// used entry, and the loop stops there because the violation has already been reported.
void legacy_virtio_device::process_queue() {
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
  // One interrupt status bit covers the whole batch, however many chains were returned.
  if (any) isr_ |= 1;
}

}  // namespace machine
