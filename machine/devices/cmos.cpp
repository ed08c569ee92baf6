#include "machine/devices/cmos.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "machine/bus.h"
#include "machine/devices/devices.h"

namespace machine {

namespace {

uint8_t to_bcd(int v) { return uint8_t(((v / 10) % 10) << 4 | (v % 10)); }

// Clock registers of bank 0 read the host's local time in BCD, 24-hour mode.
bool clock_register(uint8_t index, uint8_t* value) {
  if (index > 0x0D && index != 0x32) return false;
  std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  switch (index) {
    case 0x00:
      *value = to_bcd(t.tm_sec);
      break;
    case 0x02:
      *value = to_bcd(t.tm_min);
      break;
    case 0x04:
      *value = to_bcd(t.tm_hour);
      break;
    case 0x06:
      *value = to_bcd(t.tm_wday + 1);
      break;
    case 0x07:
      *value = to_bcd(t.tm_mday);
      break;
    case 0x08:
      *value = to_bcd(t.tm_mon + 1);
      break;
    case 0x09:
      *value = to_bcd(t.tm_year % 100);
      break;
    case 0x32:
      *value = to_bcd((t.tm_year + 1900) / 100);
      break;
    case 0x0A:
      *value = 0x26;
      break;  // no update in progress, 32.768 kHz base
    case 0x0B:
      *value = 0x02;
      break;  // BCD, 24-hour
    case 0x0C:
      *value = 0x00;
      break;
    case 0x0D:
      *value = 0x80;
      break;  // battery good
    default:
      *value = 0x00;
      break;  // alarm registers
  }
  return true;
}

// One index/data pair over one bank.
class cmos_port_pair final : public io_device {
 public:
  cmos_port_pair(size_t bank_offset, bool clock) : bank_offset_(bank_offset), clock_(clock) {}
  uint32_t io_read(uint16_t offset, unsigned) override {
    if (offset == 0) return index_;
    uint8_t i = index_ & 0x7F;
    uint8_t v;
    if (clock_ && clock_register(i, &v)) return v;
    return cmos_storage()[bank_offset_ + i];
  }
  void io_write(uint16_t offset, unsigned, uint32_t value) override {
    if (offset == 0) {
      index_ = uint8_t(value);
      return;
    }
    uint8_t i = index_ & 0x7F;
    if (clock_ && i <= 0x0D) return;  // setting the clock is not modelled
    cmos_storage()[bank_offset_ + i] = uint8_t(value);
  }

 private:
  size_t bank_offset_;
  bool clock_;
  uint8_t index_ = 0;
};

// The port pairs of this boot and whether they are on the bus; cmos_destroy puts them
// back as they are at power-on. The bytes themselves stay in cmos_storage.
struct cmos_ports {
  cmos_port_pair bank0{0, true};
  cmos_port_pair bank1{CMOS_BANK1, false};
  cmos_port_pair bank1_alias{CMOS_BANK1, false};
  bool registered = false;
};

cmos_ports& ports() {
  static cmos_ports state;
  return state;
}

}  // namespace

uint8_t* cmos_storage() {
  static uint8_t* bytes = nullptr;
  if (!bytes) {
    void* p = mmap(nullptr, CMOS_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      std::perror("vantorel-vm: cannot map CMOS memory");
      std::abort();
    }
    bytes = static_cast<uint8_t*>(p);
  }
  return bytes;
}

bool cmos_create(const config&) {
  cmos_ports& p = ports();
  if (p.registered) return true;
  cmos_storage();
  if (!io_register(0x70, 2, &p.bank0) || !io_register(0x72, 2, &p.bank1) ||
      !io_register(0x74, 2, &p.bank1_alias)) {
    io_unregister(&p.bank0);
    io_unregister(&p.bank1);
    io_unregister(&p.bank1_alias);
    std::fprintf(stderr, "vantorel-vm: CMOS ports 0x70-0x75 are taken\n");
    return false;
  }
  p.registered = true;
  return true;
}

void cmos_destroy() {
  cmos_ports& p = ports();
  if (!p.registered) return;
  io_unregister(&p.bank0);
  io_unregister(&p.bank1);
  io_unregister(&p.bank1_alias);
  p = cmos_ports{};
}

}  // namespace machine
