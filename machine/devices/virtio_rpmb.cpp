// The machine's RPMB, its virtio device: the request chain checked against the command
// table and its frames handed to the RPMB protocol engine; and the RPMB of the running boot.
#include "machine/devices/virtio_rpmb.h"

#include <cstdio>
#include <memory>

#include "efi/bytes.h"
#include "machine/devices/devices.h"
#include "machine/devices/virtio_rpmb_frame.h"
#include "tessaro/drivers/virtual_media/VirtioRpmb.h"

namespace machine {

// ---- virtio_rpmb ----

namespace {

using namespace rpmb_frame;
using bytes::be16;
using bytes::le32;
using bytes::le64;
using bytes::put_le32;

// The exchange a well-formed sequence makes: by the type of the first frame it hands to
// the device; 0 for none of the four.
rpmb_exchange exchange_of(const std::vector<virtio_buffer>& chain, const uint8_t* table) {
  // Relies on check_sequence having passed: table entry k then belongs to chain[2 + k], whose
  // buffer holds at least one whole frame, so the type field can be read.
  for (size_t k = 0; k + 2 < chain.size(); ++k) {
    // Flags 0 marks frames the device is to fill; they carry no request type.
    if (le32(table + 8 + 16 * k) == 0) continue;
    const uint8_t* frame = reinterpret_cast<const uint8_t*>(uintptr_t(chain[2 + k].address));
    switch (be16(frame + F_TYPE)) {
      case REQ_PROGRAM_KEY:
        return RPMB_EXCHANGE_KEY;
      case REQ_COUNTER:
        return RPMB_EXCHANGE_COUNTER;
      case REQ_READ:
        return RPMB_EXCHANGE_READ;
      case REQ_WRITE:
        return RPMB_EXCHANGE_WRITE;
      // The first delivered frame decides alone; later commands are not looked at.
      default:
        return rpmb_exchange(0);
    }
  }
  return rpmb_exchange(0);
}

// The class byte comes before the sub-class, following the field order of identity. The common
// registers take bytes 0..19 of the 32-byte window, which leaves 20..31 to window_read.
constexpr legacy_virtio_device::identity RPMB_IDENTITY = {"virtio-rpmb",
                                                          tessaro::VIRTIO_RPMB_VENDOR_ID,
                                                          tessaro::VIRTIO_RPMB_DEVICE_ID,
                                                          virtio_rpmb::SUBSYSTEM_ID,
                                                          0x05 /* class: memory controller */,
                                                          0x80 /* sub-class: other */,
                                                          virtio_rpmb::QUEUE_SIZE,
                                                          virtio_rpmb::WINDOW_SIZE};

}  // namespace

// The RPMB offers no features.
virtio_rpmb::virtio_rpmb(rpmb_store* store)
    : legacy_virtio_device(RPMB_IDENTITY, 0), engine_(store) {}

// Neither offset nor width is checked, so unlike the common registers these reads cause no
// violation.
uint32_t virtio_rpmb::window_read(uint16_t, unsigned) { return 0; }

// Returns the text for the first rule broken. run_request must already have checked that there are
// three buffers, with at least 12 bytes of header and 8 of table, because the first reads here
// depend on it.
std::string virtio_rpmb::check_sequence(const std::vector<virtio_buffer>& chain) const {
  const uint8_t* header = reinterpret_cast<const uint8_t*>(uintptr_t(chain[0].address));
  if (le32(header) != COMMAND_CODE) return "unknown command code " + virtio_hex(le32(header));
  const virtio_buffer& table_buffer = chain[1];
  const uint8_t* table = reinterpret_cast<const uint8_t*>(uintptr_t(table_buffer.address));
  uint64_t n = le64(table);
  // Bounding n first also keeps 16 * n below from overflowing. Four commands need a table of 8 +
  // 64 = 72 bytes.
  if (n == 0 || n > 4) return "sequence of " + std::to_string(n) + " commands (1 to 4 allowed)";
  if (table_buffer.length < 8 + 16 * n)
    return "command table shorter than its " + std::to_string(n) + " commands";
  if (n != chain.size() - 2)
    return std::to_string(n) + " commands but " + std::to_string(chain.size() - 2) +
           " frame buffers";
  for (size_t k = 0; k < n; ++k) {
    const uint8_t* entry = table + 8 + 16 * k;
    uint32_t flags = le32(entry);
    // A frame count of 0 means one frame.
    uint64_t frames = le32(entry + 4) ? le32(entry + 4) : 1;
    uint64_t address = le64(entry + 8);
    const virtio_buffer& b = chain[2 + k];
    std::string which = "command " + std::to_string(k) + ": ";
    // 2 is refused: the reliable bit has no meaning without the bit that hands frames to the
    // device.
    if (flags != 0 && flags != 1 && flags != 3) return which + "unknown flags " + virtio_hex(flags);
    // The direction must match both ways: device-writable exactly when the flags are 0.
    if (b.device_writable != (flags == 0))
      return which + (flags == 0 ? "frames to fill in a device-readable buffer"
                                 : "frames to take in a device-writable buffer");
    // The product is 64 bits wide, so a huge frame count cannot wrap round to a matching length.
    // Equality also makes the division in run_request exact.
    if (frames * rpmb_engine::FRAME_SIZE != b.length)
      return which + std::to_string(frames) + " frames in a buffer of " + std::to_string(b.length) +
             " bytes";
    // The table repeats what the descriptor says; run_request then uses the descriptor's address.
    if (address != b.address)
      return which + "frame address " + virtio_hex(address) + " is not its buffer";
  }
  return "";
}

// Failures have two levels. A chain that breaks the buffer rules is a violation and returns false,
// which stops the queue; a malformed sequence returns true, so the chain goes back to the driver
// with result 1 in its header.
bool virtio_rpmb::run_request(const std::vector<virtio_buffer>& chain, uint32_t* written) {
  *written = 0;
  if (chain.size() < 3) {
    violation("descriptor chain of " + std::to_string(chain.size()) +
              " buffer(s) lacks the header, the command table or frames");
    return false;
  }
  // 12 bytes also cover the result field at offset 4, written below.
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
  // Counts malformed sequences too, but not chains rejected above.
  ++requests_;
  std::string problem = check_sequence(chain);
  if (!problem.empty()) {
    refused_.push_back(problem);
    std::fprintf(stderr, "vantorel-vm: virtio-rpmb: malformed sequence refused: %s\n",
                 problem.c_str());
    // Nothing has reached the engine yet, so a refused sequence leaves the RPMB unchanged.
    put_le32(header + 4, 1);
    return true;
  }
  const uint8_t* table = reinterpret_cast<const uint8_t*>(uintptr_t(chain[1].address));
  // These starting values matter only as arguments; they are used only if fault_for_rpmb_exchange
  // returns true. The fault must be armed before the first frame moves, since it applies to the
  // exchange about to run.
  fault_kind fault = fault_kind::rpmb_bad_mac;
  uint16_t fault_result = 0;
  rpmb_exchange exchange = exchange_of(chain, table);
  if (exchange != rpmb_exchange(0) && fault_for_rpmb_exchange(exchange, &fault, &fault_result))
    engine_.spoil_next(fault, fault_result);
  // Commands run in table order, because collect returns the response that earlier deliver calls
  // made ready.
  for (size_t k = 0; k + 2 < chain.size(); ++k) {
    uint32_t flags = le32(table + 8 + 16 * k);
    const virtio_buffer& b = chain[2 + k];
    uint8_t* frames = reinterpret_cast<uint8_t*>(uintptr_t(b.address));
    size_t n = b.length / rpmb_engine::FRAME_SIZE;
    // Only collected frames count towards *written: a write, a result read and one response frame
    // give 512. The header's result field is not included.
    if (flags == 0) {
      engine_.collect(frames, n);
      *written += b.length;
    } else {
      engine_.deliver(frames, n, flags == 3);
    }
  }
  // Disarms a fault that met no answer, so it cannot carry over into the next request.
  engine_.end_exchange();
  // 0 means the sequence was carried; whether the RPMB accepted the operation is told by the
  // result in its response frames.
  put_le32(header + 4, 0);
  return true;
}

// ---- the boot's RPMB ----

namespace {

// The device's engine keeps a pointer to store. Members are destroyed in reverse order, so device
// must stay declared after store.
struct boot_rpmb {
  rpmb_store store;
  std::unique_ptr<virtio_rpmb> device;
};
// Built on first use and kept until the program exits, so each boot reuses the same object.
boot_rpmb& the_boot_rpmb() {
  static boot_rpmb rpmb;
  return rpmb;
}

}  // namespace

// Null before a successful create and after destroy.
virtio_rpmb* virtio_rpmb_instance() { return the_boot_rpmb().device.get(); }

bool virtio_rpmb_create(const config& settings) {
  // Drops the RPMB of an earlier boot first, so create can be called repeatedly, and with the RPMB
  // turned off none is left over.
  virtio_rpmb_destroy();
  if (!settings.rpmb) return true;  // --no-rpmb: the machine has no RPMB
  boot_rpmb& rpmb = the_boot_rpmb();
  std::string error;
  if (!rpmb.store.open(settings.rpmb_path, rpmb_store::DEFAULT_BLOCKS, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return false;
  }
  rpmb.device = std::make_unique<virtio_rpmb>(&rpmb.store);
  // attach succeeds even when the register window could not be mapped, so the base is checked as
  // well; without a window the driver could not reach the device.
  if (!rpmb.device->attach(VIRTIO_RPMB_PCI_DEVICE, VIRTIO_RPMB_PCI_FUNCTION) ||
      rpmb.device->io_base() == 0) {
    std::fprintf(stderr, "vantorel-vm: virtio-rpmb: cannot place the RPMB on the PCI bus\n");
    virtio_rpmb_destroy();
    return false;
  }
  return true;
}

// The device goes first: its destructor takes it off the bus, so no request can reach the store
// once it is closed.
void virtio_rpmb_destroy() {
  boot_rpmb& rpmb = the_boot_rpmb();
  rpmb.device.reset();
  rpmb.store.close();
}

}  // namespace machine
