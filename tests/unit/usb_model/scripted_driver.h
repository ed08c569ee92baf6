// A minimal device-mode driver for the machine's USB device controller, written in the
// test from the controller's register interface: it finds the two PCI functions, routes
// the port, brings the core up (soft reset, one 256-byte event ring, control endpoint),
// runs the control stages (setup TRB, data on the IN side, two- and three-stage status),
// answers the standard requests from a bound USB device object, and queues bulk transfers
// as TRB chains in its own rings. Every event it takes off the ring is recorded, so that
// the tests can check what the controller raised.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "efi/protocols.h"
#include "machine/devices/dw3.h"
#include "runtime/runtime.h"

namespace usb_test {

using namespace machine::dw3_regs;

struct completion {
  unsigned endpoint;    // physical endpoint
  uint32_t status;      // event status bits 12-15
  uint32_t remaining;   // size field of the transfer's first TRB
  uint32_t trb_status;  // completion status of that TRB
  uint32_t requested;
};

class scripted_driver {
 public:
  static constexpr unsigned RING_TRBS = 32;

  scripted_driver() {
    events_ = static_cast<uint8_t*>(rt::memalign(256, 256));
    trbs_ = static_cast<uint8_t*>(rt::memalign(16, 32 * RING_TRBS * 16));
    setup_ = static_cast<uint8_t*>(rt::memalign(8, 8));
    answer_ = static_cast<uint8_t*>(rt::memalign(8, 512));
    std::memset(events_, 0, 256);
    std::memset(trbs_, 0, 32 * RING_TRBS * 16);
  }
  ~scripted_driver() {
    rt::free(events_);
    rt::free(trbs_);
    rt::free(setup_);
    rt::free(answer_);
  }

  // ---- registers ----
  uint32_t read(uint32_t offset) { return rt::read32(base_ + offset); }
  void write(uint32_t offset, uint32_t value) { rt::write32(base_ + offset, value); }
  void modify(uint32_t offset, uint32_t clear, uint32_t set) {
    write(offset, (read(offset) & ~clear) | set);
  }
  uintptr_t base() const { return base_; }

  // Runs an endpoint command and returns DEPCMD as it reads afterwards.
  uint32_t command(unsigned p, uint32_t code, uint32_t par0 = 0, uint32_t par1 = 0,
                   uint32_t par2 = 0) {
    write(DEPCMDPAR2 + 16 * p, par2);
    write(DEPCMDPAR1 + 16 * p, par1);
    write(DEPCMDPAR0 + 16 * p, par0);
    write(DEPCMD + 16 * p, code | (1u << 10));
    uint32_t v = read(DEPCMD + 16 * p);
    EXPECT_EQ(v & (1u << 10), 0u) << "command " << code << " still active";
    return v;
  }
  uint32_t set_config(unsigned p, uint32_t max_packet, uint32_t type, bool modify = false) {
    uint32_t number = p >> 1, in = p & 1;
    uint32_t par1 = (number << 26) | (in << 25) | 0x700;
    uint32_t par0 = ((in ? number : 0) << 17) | (max_packet << 3) | (type << 1);
    if (modify) par0 |= 1u << 31;
    return command(p, EP_SET_CONFIG, par0, par1);
  }

  // ---- set-up, as the controller wants it ----
  // Finds both functions, routes the port (unless route is false), soft-resets the core and
  // sets up the event ring and the control endpoint.
  void init(bool route = true, uint32_t ring_size = 256) {
    ring_size_ = ring_size;
    control_state = 0;
    configuration = 0;
    std::memset(resource_, 0, sizeof resource_);
    rt::pci_address controller{}, second{};
    ASSERT_TRUE(rt::pci_find_device(0x1209, 0x7D00, 0, &controller));
    ASSERT_TRUE(rt::pci_find_device(0x1209, 0x7D01, 0, &second));
    base_ = rt::pci_read_config32(controller, 0x10) & ~0xFu;
    rt::pci_write_config16(controller, 0x04, rt::pci_read_config16(controller, 0x04) | 4);
    uintptr_t second_base = rt::pci_read_config32(second, 0x10) & ~0xFu;
    uint16_t bits = rt::pci_read_config16(second, 0x04);
    rt::pci_write_config16(second, 0x04, bits | 6);
    if (route) rt::write32(second_base + 0x80D8, 0x01310800);
    rt::pci_write_config16(second, 0x04, uint16_t(bits & ~6));

    write(DCTL, 1u << 30);
    EXPECT_EQ(read(DCTL) & (1u << 30), 0u);
    modify(DCTL, (1u << 6) | (1u << 8) | (1u << 19), 0);
    modify(GUSB2PHYCFG, 1u << 15, 0);
    unsigned buffers = (read(GHWPARAMS1) >> 15) & 0x3F;
    for (unsigned n = 0; n < buffers; ++n) {
      write(GEVNTADRLO + 16 * n,
            static_cast<uint32_t>(reinterpret_cast<uintptr_t>(events_) + n * 4096));
      write(GEVNTADRHI + 16 * n, 0);
      write(GEVNTSIZ + 16 * n, ring_size_);
      write(GEVNTCOUNT + 16 * n, 0);
    }
    position_ = 0;
    modify(GCTL, 1u | (0x1Fu << 3) | (1u << 13), 1u | (1u << 13));
    modify(DCFG, 7, 0);
    write(DEVTEN, 0x27F);
    modify(GCTL, 3u << 12, 2u << 12);
    modify(GUSB2PHYCFG, 1u << 6, 0);
    modify(GUSB3PIPECTL, 1u << 17, 0);
    command(0, EP_START_CONFIG);
    set_config(0, 512, 0);
    set_config(1, 512, 0);
    command(0, EP_SET_RESOURCE, 1);
    command(1, EP_SET_RESOURCE, 1);
    write(DALEPENA, 3);
    control_max_packet_ = 512;
  }
  void connect() {
    modify(DCTL, (0xFu << 5) | (1u << 19), 1u << 31);
    EXPECT_EQ(read(DSTS) & (1u << 22), 0u);
  }
  // Ends every transfer and halts, as the driver's disconnect does.
  void disconnect() {
    while (!in_events_ && (read(GEVNTCOUNT) & 0xFFFF)) process_events();
    for (unsigned p = 0; p < 32; ++p) {
      if (!resource_[p]) continue;
      command(p, 0xC08 | (resource_[p] << 16));
      resource_[p] = 0;
      std::memset(ring(p), 0, RING_TRBS * 16);
    }
    modify(DCTL, 1u << 31, 0);
    EXPECT_NE(read(DSTS) & (1u << 22), 0u);
  }

  // ---- events ----
  // Takes every pending event off the ring and handles it; returns how many.
  unsigned process_events() {
    if (in_events_) return 0;  // a handler that calls back in is already inside
    in_events_ = true;
    uint32_t pending = read(GEVNTCOUNT) & 0xFFFF;
    uint32_t consumed = 0;
    unsigned handled = 0;
    while (consumed < pending) {
      uint32_t event;
      std::memcpy(&event, events_ + position_, 4);
      unsigned size = (event & 1) && ((event >> 8) & 0xF) == 12 ? 12 : 4;
      events.push_back(event);
      position_ = (position_ + size) % ring_size_;
      consumed += size;
      ++handled;
      handle(event);
    }
    if (consumed) write(GEVNTCOUNT, consumed);
    in_events_ = false;
    return handled;
  }
  // Events of a kind seen so far: device events by type, endpoint events by endpoint+type.
  unsigned count_device(uint32_t type) const {
    unsigned n = 0;
    for (uint32_t e : events) n += (e & 1) && ((e >> 8) & 0xF) == type;
    return n;
  }
  unsigned count_endpoint(unsigned p, uint32_t type, int status = -1) const {
    unsigned n = 0;
    for (uint32_t e : events) {
      if (e & 1) continue;
      if (((e >> 1) & 0x1F) == p && ((e >> 6) & 0xF) == type &&
          (status < 0 || ((e >> 12) & 0xF) == uint32_t(status)))
        ++n;
    }
    return n;
  }

  // ---- TRBs ----
  uint8_t* ring(unsigned p) { return trbs_ + p * RING_TRBS * 16; }
  uint32_t trb_word(unsigned p, unsigned index, unsigned word) {
    uint32_t v;
    std::memcpy(&v, ring(p) + 16 * index + 4 * word, 4);
    return v;
  }
  void set_trb(unsigned p, unsigned index, const void* buffer, uint32_t size, uint32_t control) {
    uint8_t* t = ring(p) + 16 * index;
    uint32_t words[4] = {static_cast<uint32_t>(reinterpret_cast<uintptr_t>(buffer)), 0, size,
                         control};
    std::memcpy(t, words, 16);
  }
  uint32_t start(unsigned p) {
    uint32_t v = command(p, EP_START_TRANSFER, 0,
                         static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ring(p))));
    if (((v >> 12) & 0xF) == 0) resource_[p] = (v >> 16) & 0x7F;
    return v;
  }
  // A transfer of one TRB per piece, chained, the last one marked last.
  uint32_t transfer(unsigned p, uint8_t* buffer, const std::vector<uint32_t>& pieces,
                    uint32_t type = TRB_NORMAL) {
    uint32_t offset = 0;
    for (size_t i = 0; i < pieces.size(); ++i) {
      bool last = i + 1 == pieces.size();
      set_trb(p, unsigned(i), buffer + offset, pieces[i], (type << 4) | 0x401 | (last ? 2u : 4u));
      offset += pieces[i];
    }
    requested_[p] = offset;
    return start(p);
  }
  uint32_t receive(unsigned p, uint8_t* buffer, uint32_t length) {
    return transfer(p, buffer, {length});
  }
  uint32_t send(unsigned p, const uint8_t* buffer, uint32_t length) {
    return transfer(p, const_cast<uint8_t*>(buffer), {length});
  }

  // ---- the control endpoint, as the device layer runs it ----
  // Answers a request: true with answer data (cut to wLength), false for none (status only).
  // The default answers the standard requests from the bound device object.
  std::function<bool(const uint8_t* setup, std::vector<uint8_t>* answer)> on_request;
  // Called when the host selects a configuration whose endpoints were enabled.
  std::function<void(uint8_t value)> on_configured;
  // Called for every transfer completion of a bulk endpoint.
  std::function<void(const completion&)> on_complete;

  void bind(const usb_device_object* device) { device_ = device; }
  bool standard_request(const uint8_t* s, std::vector<uint8_t>* answer);

  std::vector<uint32_t> events;
  std::vector<std::array<uint8_t, 8>> setups;
  std::vector<completion> completions;
  uint8_t configuration = 0;
  int control_state = 0;  // 3 setup queued, 7 status queued
  uint32_t control_max_packet_ = 0;
  uint32_t resource_[32] = {};

 private:
  void handle(uint32_t event);
  void setup_stage() {
    set_trb(0, 0, setup_, 8, 0x423);
    start(0);
    control_state = 3;
  }
  void status_stage2() {
    set_trb(1, 0, setup_, 0, 0x433);
    start(1);
    control_state = 7;
  }
  void status_stage3() {
    set_trb(0, 0, setup_, 0, 0x443);
    start(0);
    control_state = 7;
  }
  void configure(uint8_t value);

  uintptr_t base_ = 0;
  uint8_t* events_;
  uint8_t* trbs_;
  uint8_t* setup_;
  uint8_t* answer_;
  uint32_t position_ = 0;
  uint32_t ring_size_ = 256;
  bool in_events_ = false;
  uint32_t requested_[32] = {};
  const usb_device_object* device_ = nullptr;
};

inline void scripted_driver::handle(uint32_t event) {
  if (event & 1) {
    uint32_t type = (event >> 8) & 0xF;
    if (type == DEVT_RESET) {
      write(DGCMD, 0x40A);
      if (control_state != 3) setup_stage();
      modify(DCFG, 0x7Fu << 3, 0);
    } else if (type == DEVT_CONNECT_DONE) {
      uint32_t speed = read(DSTS) & 7;
      control_max_packet_ = speed == SPEED_SUPER ? 512 : speed <= 1 ? 64 : speed == 2 ? 8 : 0;
      set_config(0, control_max_packet_, 0, true);
      set_config(1, control_max_packet_, 0, true);
    }
    return;
  }
  unsigned p = (event >> 1) & 0x1F;
  uint32_t type = (event >> 6) & 0xF;
  uint32_t status = (event >> 12) & 0xF;
  if (type == EPEVT_TRANSFER_COMPLETE) {
    uint32_t word2 = trb_word(p, 0, 2);
    completion c{p, status, word2 & 0xFFFFFF, word2 >> 28, requested_[p]};
    if (p >= 2) {
      completions.push_back(c);
      if (on_complete) on_complete(c);
      return;
    }
    if (p == 0) control_state = 1;  // the transfer on record 0 completed
    uint32_t trb_type = (trb_word(p, 0, 3) >> 4) & 0x3F;
    if (trb_type == TRB_CONTROL_SETUP) {
      std::array<uint8_t, 8> s;
      std::memcpy(s.data(), setup_, 8);
      setups.push_back(s);
      std::vector<uint8_t> answer;
      bool data = on_request ? on_request(s.data(), &answer) : standard_request(s.data(), &answer);
      uint16_t length = uint16_t(s[6] | (s[7] << 8));
      if (data) {
        if (answer.size() > length) answer.resize(length);
        std::memcpy(answer_, answer.data(), answer.size());
        set_trb(1, 0, answer_, uint32_t(answer.size()), (TRB_CONTROL_DATA << 4) | 0x403);
        start(1);
      } else {
        status_stage2();
      }
      // Without a data stage the status stage is the last: the next setup stage is queued
      // now, whatever the request's direction bit says (a device-to-host request with
      // wLength 0 would otherwise leave the endpoint without a setup TRB).
      if ((!(s[0] & 0x80) || length == 0) && control_state != 3) setup_stage();
    } else if (trb_type == TRB_CONTROL_STATUS3) {
      setup_stage();
    } else if (trb_type == TRB_CONTROL_DATA) {
      if ((word2 >> 28) == 2 || (word2 & 0xFFFFFF)) setup_stage();
    }
    return;
  }
  if (type == EPEVT_TRANSFER_NOT_READY && p == 0 && (status & 2) && !(status & 1) &&
      !(trb_word(0, 0, 3) & 1)) {
    status_stage3();
  }
}

inline bool scripted_driver::standard_request(const uint8_t* s, std::vector<uint8_t>* answer) {
  uint8_t type = s[0], request = s[1];
  uint16_t value = uint16_t(s[2] | (s[3] << 8)), index = uint16_t(s[4] | (s[5] << 8));
  uint16_t length = uint16_t(s[6] | (s[7] << 8));
  auto bytes = [&](const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    answer->assign(b, b + std::min<size_t>(n, length));
    return true;
  };
  if (type & 0x60) return false;
  if (request == 0 && type == 0x80 && length >= 2) return bytes("\x01\x00", 2);
  if (request == 5 && type == 0 && value < 128) {
    modify(DCFG, 0x7Fu << 3, uint32_t(value) << 3);
    return false;
  }
  if (request == 6 && type == 0x80 && device_) {
    uint8_t kind = uint8_t(value >> 8), number = uint8_t(value);
    if (kind == 1) return bytes(device_->device_descriptor, device_->device_descriptor->bLength);
    if (kind == 2 && number < device_->device_descriptor->bNumConfigurations) {
      const usb_config_object& c = device_->configs[number];
      return bytes(c.full_config, c.descriptor->wTotalLength);
    }
    if (kind == 3) {
      const usb_string_descriptor* languages = device_->string_table[0];
      if (number == 0) return bytes(languages, languages->bLength);
      bool known = false;
      for (int i = 0; i < (languages->bLength - 2) / 2; ++i) known |= languages->text[i] == index;
      if (known && number < device_->string_count) {
        const usb_string_descriptor* d = device_->string_table[number];
        return bytes(d, d->bLength);
      }
    }
    return false;
  }
  if (request == 8 && type == 0x80 && length > 0 && configuration) {
    return bytes(&configuration, 1);
  }
  if (request == 9 && type == 0) configure(uint8_t(value));
  return false;
}

inline void scripted_driver::configure(uint8_t value) {
  if (value == 0 || !device_) return;
  const usb_config_object& c = device_->configs[0];
  if (c.descriptor->bConfigurationValue != value) return;
  const usb_interface_object& i = c.interfaces[0];
  uint32_t enable = read(DALEPENA);
  for (unsigned e = 0; e < i.descriptor->bNumEndpoints; ++e) {
    const usb_endpoint_descriptor* d = i.endpoints[e].descriptor;
    unsigned p = (d->bEndpointAddress & 0xF) * 2 + (d->bEndpointAddress >> 7);
    set_config(p, d->wMaxPacketSize, d->bmAttributes & 3);
    command(p, EP_SET_RESOURCE, 1);
    enable |= 1u << p;
  }
  write(DALEPENA, enable);
  configuration = value;
  if (on_configured) on_configured(value);
}

}  // namespace usb_test
