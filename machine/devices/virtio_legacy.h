// What the machine's legacy (virtio 0.9.5) PCI devices have in common: the PCI header with
// one I/O BAR, the legacy register window in that BAR (features, queue 0 address, size,
// select and notify, device status, interrupt status), one split virtqueue, the
// needs-reset state and the report of every rule a driver breaks on stderr as
// "vantorel-vm: <name>: ...". A device model adds its requests (run_request) and, where
// it has one, its device configuration behind the header (window_read).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "machine/bus.h"
#include "machine/devices/virtio_queue.h"

namespace machine {

class legacy_virtio_device : public pci_function, public io_device {
 public:
  // Legacy register window.
  enum reg : uint16_t {
    REG_DEVICE_FEATURES = 0,
    REG_GUEST_FEATURES = 4,
    REG_QUEUE_PFN = 8,
    REG_QUEUE_SIZE = 12,
    REG_QUEUE_SELECT = 14,
    REG_QUEUE_NOTIFY = 16,
    REG_DEVICE_STATUS = 18,
    REG_ISR = 19,
    REG_CONFIG = 20,
  };
  // Device status bits.
  static constexpr uint8_t STATUS_ACKNOWLEDGE = 1;
  static constexpr uint8_t STATUS_DRIVER = 2;
  static constexpr uint8_t STATUS_DRIVER_OK = 4;
  static constexpr uint8_t STATUS_FEATURES_OK = 8;
  static constexpr uint8_t STATUS_NEEDS_RESET = 0x40;
  static constexpr uint8_t STATUS_FAILED = 0x80;

  // What tells one device apart in its PCI header and register window.
  struct identity {
    const char* name;  // in messages: "virtio-blk"
    uint16_t vendor;
    uint16_t device;
    uint16_t subsystem;  // the subsystem vendor is the vendor
    uint8_t class_code;
    uint8_t sub_class;
    uint16_t queue_size;   // entries of queue 0
    uint16_t window_size;  // bytes of BAR 0
  };

  ~legacy_virtio_device() override;
  legacy_virtio_device(const legacy_virtio_device&) = delete;
  legacy_virtio_device& operator=(const legacy_virtio_device&) = delete;

  // Puts the function on bus 0 at device/function and maps its register window.
  bool attach(uint8_t device, uint8_t function);
  void detach();

  // pci_function
  uint32_t bar_size(unsigned bar) const override;
  bool bar_is_io(unsigned bar) const override;
  void config_written(uint16_t offset, unsigned size) override;
  // io_device
  uint32_t io_read(uint16_t offset, unsigned size) override;
  void io_write(uint16_t offset, unsigned size, uint32_t value) override;

  // Inspection for tests and the machine.
  uint8_t device_status() const { return status_; }
  bool needs_reset() const { return (status_ & STATUS_NEEDS_RESET) != 0; }
  // Every protocol violation reported so far, oldest first.
  const std::vector<std::string>& violations() const { return violations_; }
  uint16_t io_base() const { return io_base_; }

 protected:
  // features: the device feature bits offered to the driver.
  legacy_virtio_device(const identity& id, uint32_t features);

  // Marks the device as needing a reset and reports what the driver did wrong.
  void violation(const std::string& what);
  // Runs one request chain taken from the queue; false after a violation (already
  // reported), which stops the queue.
  virtual bool run_request(const std::vector<virtio_buffer>& chain, uint32_t* written) = 0;
  // A read of the window outside the common registers (offset is from the window start).
  virtual uint32_t window_read(uint16_t offset, unsigned size) = 0;
  uint32_t offered() const { return features_; }
  // The feature bits the driver took (guest features).
  uint32_t negotiated() const { return guest_features_; }

 private:
  void reset();
  void process_queue();
  void update_window();

  identity id_;
  uint32_t features_;
  uint32_t guest_features_ = 0;
  uint16_t queue_select_ = 0;
  uint8_t status_ = 0;
  uint8_t isr_ = 0;
  virtio_queue queue_;
  uint16_t io_base_ = 0;
  bool attached_ = false;
  bool io_mapped_ = false;
  std::vector<std::string> violations_;
};

// "0x" and the value in lower-case hexadecimal, as the devices' messages write numbers.
std::string virtio_hex(uint64_t v);

// Writes all length bytes at offset of the file behind a device (the kernel may write
// less than asked at a time); false when the file refuses them.
bool pwrite_all(int fd, const uint8_t* data, size_t length, uint64_t offset);

}  // namespace machine
