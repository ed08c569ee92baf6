/*
 * Plays the host end of a USB link against the device controller model: it notices a device,
 * enumerates it and moves data to and from it. tick() drives the work, and a call that begins a
 * transfer just records it for later ticks. Enumeration is a chain of control requests in the same
 * queue that callers use: request_step queues one, run_control carries it out, and on_step checks
 * the answer and picks the next. Once the device is configured, one OUT and one IN transfer can
 * run beside the control queue. If the device vanishes, whatever is still open ends as gone.
 */
#include "machine/devices/usb_host.h"

#include "efi/bytes.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace machine {

namespace {

// Standard request codes and descriptor types of the USB specification. GET_DESCRIPTOR carries the
// type in the high byte of its value and an index in the low byte.
constexpr uint8_t GET_STATUS = 0;
constexpr uint8_t SET_ADDRESS = 5;
constexpr uint8_t GET_DESCRIPTOR = 6;
constexpr uint8_t GET_CONFIGURATION = 8;
constexpr uint8_t SET_CONFIGURATION = 9;
constexpr uint8_t DEVICE_DESCRIPTOR_TYPE = 1;
constexpr uint8_t CONFIGURATION_DESCRIPTOR_TYPE = 2;
constexpr uint8_t STRING_DESCRIPTOR_TYPE = 3;
constexpr uint8_t INTERFACE_DESCRIPTOR_TYPE = 4;
constexpr uint8_t ENDPOINT_DESCRIPTOR_TYPE = 5;
constexpr uint16_t ENGLISH = 0x0409;
// A descriptor's length is a single byte, so 255 covers the longest string; shorter answers are
// normal.
constexpr uint16_t STRING_REQUEST_LENGTH = 255;

// The default clock. It is monotonic, so changing the system time neither expires nor extends a
// deadline.
uint64_t steady_ms() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

using bytes::le16;

}  // namespace

const char* usb_transfer_status_name(usb_transfer_status status) {
  switch (status) {
    case usb_transfer_status::idle:
      return "idle";
    case usb_transfer_status::pending:
      return "pending";
    case usb_transfer_status::done:
      return "done";
    case usb_transfer_status::timeout:
      return "timeout";
    case usb_transfer_status::stall:
      return "stall";
    case usb_transfer_status::babble:
      return "babble";
    case usb_transfer_status::no_response:
      return "no response";
    case usb_transfer_status::gone:
      return "gone";
  }
  return "?";
}

// An empty clock selects steady_ms; passing another one puts the timeouts under the caller's
// control.
usb_host::usb_host(dw3_controller* device, clock now)
    : device_(device), clock_(now ? std::move(now) : clock(steady_ms)) {}

uint64_t usb_host::now() const { return clock_(); }

// Connects the cable and does no more: enumeration starts at the first tick that sees the device
// present. Failed attempts are counted afresh from here.
void usb_host::plug() {
  if (state_ != state::unplugged) return;
  device_->bus_cable(true);
  state_ = state::waiting;
  out_.status = usb_transfer_status::idle;
  in_.status = usb_transfer_status::idle;
  in_.data.clear();
  attempts_ = 0;
  failure_.clear();
}

void usb_host::unplug() {
  if (state_ == state::unplugged) return;
  lose_device();
  device_->bus_cable(false);
  state_ = state::unplugged;
}

// Ends the open work when the device or the cable goes. Transfers that had already finished keep
// their status, so a caller can still collect the result.
void usb_host::lose_device() {
  // Must come before the callbacks below: an enumeration request among the jobs would otherwise
  // reach on_step as a failure and could start a new attempt.
  ++generation_;
  std::deque<control_job> jobs;
  // The queue is emptied into a local first, so a callback that queues another request does not
  // change the deque being walked.
  jobs.swap(jobs_);
  for (control_job& j : jobs) {
    if (j.done) j.done({usb_transfer_status::gone, {}});
  }
  if (out_.status == usb_transfer_status::pending) out_.status = usb_transfer_status::gone;
  if (in_.status == usb_transfer_status::pending) in_.status = usb_transfer_status::gone;
  address_ = 0;
}

// Returns the first match in descriptor order, or null while the device is not configured. The
// pointer leads into info_, which the next enumeration replaces, so it must not be kept across a
// loss of the device.
const usb_interface_info* usb_host::find_interface(uint8_t class_code, uint8_t subclass,
                                                   uint8_t protocol) const {
  if (state_ != state::configured) return nullptr;
  for (const usb_interface_info& i : info_.interfaces) {
    if (i.class_code == class_code && i.subclass == subclass && i.protocol == protocol) return &i;
  }
  return nullptr;
}

// The address includes the direction bit, so 0x01 and 0x81 are different endpoints. 0 stands for
// an unknown endpoint; the begin calls refuse it, which also keeps run_out from dividing by zero.
uint16_t usb_host::max_packet_of(uint8_t endpoint) const {
  for (const usb_interface_info& i : info_.interfaces) {
    for (const usb_endpoint_info& e : i.endpoints) {
      if (e.address == endpoint) return e.max_packet;
    }
  }
  return 0;
}

// ---- enumeration ----

void usb_host::start_enumeration() {
  // Answers still due to an earlier attempt carry the old number and are ignored.
  ++generation_;
  info_ = usb_device_info{};
  // After a bus reset a device answers at address 0 until SET_ADDRESS gives it another.
  address_ = 0;
  device_->bus_reset();
  info_.speed = device_->bus_speed();
  // A provisional packet size for endpoint 0, used until the first 8 bytes of the device
  // descriptor give the real one. Those bytes fit in one packet even at size 8.
  max_packet0_ =
      info_.speed == dw3_regs::SPEED_HIGH || info_.speed == dw3_regs::SPEED_SUPER ? 64 : 8;
  state_ = state::enumerating;
  step_ = step::device_head;
  request_step();
}

// Starts over with a bus reset while attempts remain and the device is present. Otherwise the
// state becomes failed, where tick does nothing until the cable is unplugged and plugged again.
// The reason stays in failure_ even if a later attempt succeeds.
void usb_host::enumeration_failed(const std::string& why) {
  ++attempts_;
  failure_ = why;
  if (attempts_ < ENUMERATION_ATTEMPTS && device_->bus_present()) {
    start_enumeration();
    return;
  }
  ++generation_;
  state_ = state::failed;
}

void usb_host::queue_request(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index,
                             uint16_t length) {
  // The 8-byte setup packet, with 16-bit fields low byte first. Asking for the 18-byte device
  // descriptor gives 80 06 00 01 00 00 12 00.
  std::vector<uint8_t> setup = {request_type,
                                request,
                                static_cast<uint8_t>(value),
                                static_cast<uint8_t>(value >> 8),
                                static_cast<uint8_t>(index),
                                static_cast<uint8_t>(index >> 8),
                                static_cast<uint8_t>(length),
                                static_cast<uint8_t>(length >> 8)};
  // The callback compares this copy with the current number, so an answer from an abandoned
  // attempt cannot advance the new one.
  unsigned generation = generation_;
  control(std::move(setup), {}, [this, generation](const usb_control_result& r) {
    if (generation == generation_) on_step(r);
  });
}

// Sends the request that belongs to step_ without changing it; on_step moves step_ on when the
// answer arrives.
void usb_host::request_step() {
  switch (step_) {
    case step::device_head:
      queue_request(0x80, GET_DESCRIPTOR, DEVICE_DESCRIPTOR_TYPE << 8, 0, 8);
      return;
    case step::set_address:
      queue_request(0x00, SET_ADDRESS, next_address_, 0, 0);
      return;
    case step::device:
      queue_request(0x80, GET_DESCRIPTOR, DEVICE_DESCRIPTOR_TYPE << 8, 0, 18);
      return;
    case step::configuration_head:
      queue_request(0x80, GET_DESCRIPTOR, CONFIGURATION_DESCRIPTOR_TYPE << 8, 0, 9);
      return;
    // Bytes 2 and 3 of the head hold the total length of the configuration with its interfaces and
    // endpoints; on_step has checked that it is at least 9.
    case step::configuration:
      queue_request(0x80, GET_DESCRIPTOR, CONFIGURATION_DESCRIPTOR_TYPE << 8, 0,
                    le16(&info_.configuration_head[2]));
      return;
    case step::languages:
      queue_request(0x80, GET_DESCRIPTOR, STRING_DESCRIPTOR_TYPE << 8, 0, STRING_REQUEST_LENGTH);
      return;
    case step::strings:
      // The low byte picks the string: index 2 gives the value 0x0302.
      queue_request(
          0x80, GET_DESCRIPTOR,
          static_cast<uint16_t>((STRING_DESCRIPTOR_TYPE << 8) | string_indexes_[string_at_]),
          info_.language, STRING_REQUEST_LENGTH);
      return;
    case step::set_configuration:
      // Byte 5 of the configuration descriptor is the value that selects this configuration.
      queue_request(0x00, SET_CONFIGURATION, info_.configuration_head[5], 0, 0);
      return;
    case step::get_configuration:
      queue_request(0x80, GET_CONFIGURATION, 0, 0, 1);
      return;
    case step::get_status:
      queue_request(0x80, GET_STATUS, 0, 0, 2);
      return;
  }
}

// Walks the descriptors by their length bytes. A 9-byte configuration, a 9-byte interface and two
// 7-byte endpoints are visited at 0, 9, 18 and 25, ending at 32. Other types are stepped over.
bool usb_host::parse_configuration(std::string* why) {
  const std::vector<uint8_t>& c = info_.configuration;
  usb_interface_info* current = nullptr;
  for (size_t at = 0; at < c.size();) {
    uint8_t length = c[at];
    // A length below 2 would leave no type byte, and 0 would keep the walk in place for ever. The
    // second test keeps the reads below inside the data.
    if (length < 2 || at + length > c.size()) {
      *why = "the configuration descriptor has a descriptor of length " + std::to_string(length) +
             " at byte " + std::to_string(at);
      return false;
    }
    uint8_t type = c[at + 1];
    if (type == INTERFACE_DESCRIPTOR_TYPE && length >= 9) {
      info_.interfaces.push_back(
          {c[at + 2], c[at + 3], c[at + 5], c[at + 6], c[at + 7], c[at + 8], {}});
      // Taken again after each push_back, since growing the vector can move its elements.
      // Endpoints go to the latest interface; one that precedes the first interface is dropped.
      current = &info_.interfaces.back();
    } else if (type == ENDPOINT_DESCRIPTOR_TYPE && length >= 7 && current) {
      current->endpoints.push_back({c[at + 2], c[at + 3], le16(&c[at + 4])});
    }
    at += length;
  }
  return true;
}

// Checks the answer to step_, stores it and chooses the next step, which request_step sends at the
// end. The failure paths return instead, because enumeration_failed may already have queued the
// first request of a new attempt.
void usb_host::on_step(const usb_control_result& r) {
  const std::vector<uint8_t>& d = r.data;
  // Tells a failed transfer from a wrong answer: "SET_ADDRESS: stall" against
  // "GET_DESCRIPTOR(device, 8): unexpected answer of 4 bytes".
  auto failed = [&](const std::string& request) {
    enumeration_failed(request + (r.status == usb_transfer_status::done
                                      ? std::string(": unexpected answer of ") +
                                            std::to_string(d.size()) + " bytes"
                                      : std::string(": ") + usb_transfer_status_name(r.status)));
  };
  bool ok = r.status == usb_transfer_status::done;
  switch (step_) {
    case step::device_head: {
      if (!ok || d.size() != 8 || d[1] != DEVICE_DESCRIPTOR_TYPE)
        return failed("GET_DESCRIPTOR(device, 8)");
      uint8_t mps = d[7];
      if (mps != 8 && mps != 16 && mps != 32 && mps != 64)
        return failed("bMaxPacketSize0 " + std::to_string(mps));
      info_.device_head = d;
      max_packet0_ = mps;
      step_ = step::set_address;
      break;
    }
    case step::set_address:
      if (!ok) return failed("SET_ADDRESS");
      // Switched only now: SET_ADDRESS itself, including its status stage, runs at the old
      // address.
      address_ = next_address_;
      info_.address = next_address_;
      // Cycles through 1 to 127: 1 gives 2, and 127 gives 1. Address 0 is left out because it
      // belongs to devices without an address.
      next_address_ = static_cast<uint8_t>(next_address_ % 127 + 1);
      step_ = step::device;
      break;
    case step::device:
      // Byte 17 is the number of configurations; with none there is nothing to select later.
      if (!ok || d.size() != 18 || d[0] != 18 || d[1] != DEVICE_DESCRIPTOR_TYPE || d[17] == 0)
        return failed("GET_DESCRIPTOR(device)");
      info_.device = d;
      step_ = step::configuration_head;
      break;
    case step::configuration_head:
      if (!ok || d.size() != 9 || d[1] != CONFIGURATION_DESCRIPTOR_TYPE || le16(&d[2]) < 9)
        return failed("GET_DESCRIPTOR(configuration, 9)");
      info_.configuration_head = d;
      step_ = step::configuration;
      break;
    case step::configuration: {
      if (!ok || d.size() != le16(&info_.configuration_head[2]))
        return failed("GET_DESCRIPTOR(configuration)");
      info_.configuration = d;
      std::string why;
      if (!parse_configuration(&why)) return enumeration_failed(why);
      string_indexes_.clear();
      // The manufacturer, product and serial number strings, then the configuration's own. Byte 6
      // exists because the total length was checked to be at least 9.
      for (uint8_t index :
           {info_.device[14], info_.device[15], info_.device[16], info_.configuration[6]}) {
        string_indexes_.push_back(index);
      }
      for (const usb_interface_info& i : info_.interfaces)
        string_indexes_.push_back(i.string_index);
      std::vector<uint8_t> unique;
      for (uint8_t index : string_indexes_) {
        // Index 0 means no string, and a shared index is fetched once: 1, 2, 3, 0, 2 becomes 1, 2,
        // 3.
        if (index != 0 && std::find(unique.begin(), unique.end(), index) == unique.end())
          unique.push_back(index);
      }
      string_indexes_ = unique;
      string_at_ = 0;
      step_ = string_indexes_.empty() ? step::set_configuration : step::languages;
      break;
    }
    case step::languages:
      // Strings are not needed to use the device: without a language table they are skipped.
      step_ = step::set_configuration;
      if (ok && d.size() >= 4 && d[1] == STRING_DESCRIPTOR_TYPE && d[0] <= d.size()) {
        info_.languages = d;
        info_.language = le16(&d[2]);
        // The first language in the table is the default, and English replaces it if listed. The
        // bound drops an odd byte at the end.
        for (size_t at = 2; at + 1 < std::min<size_t>(d[0], d.size()); at += 2) {
          if (le16(&d[at]) == ENGLISH) info_.language = ENGLISH;
        }
        step_ = step::strings;
      }
      break;
    case step::strings:
      // A string that cannot be read leaves no entry in the map, and enumeration goes on with the
      // next.
      if (ok && d.size() >= 2 && d[1] == STRING_DESCRIPTOR_TYPE)
        info_.strings[string_indexes_[string_at_]] = d;
      if (++string_at_ >= string_indexes_.size()) step_ = step::set_configuration;
      break;
    case step::set_configuration:
      if (!ok) return failed("SET_CONFIGURATION");
      info_.configuration_value = info_.configuration_head[5];
      step_ = step::get_configuration;
      break;
    case step::get_configuration:
      // This answer and the status below are recorded for information; a failure of either does
      // not stop enumeration.
      if (ok && d.size() == 1) info_.get_configuration = d[0];
      step_ = step::get_status;
      break;
    case step::get_status:
      if (ok && d.size() == 2) info_.status = le16(d.data());
      // The chain ends here: no further request is queued, and from now on transfers can begin and
      // interfaces can be found.
      state_ = state::configured;
      return;
  }
  request_step();
}

// ---- transfers ----

void usb_host::control(std::vector<uint8_t> setup, std::vector<uint8_t> out_data,
                       std::function<void(const usb_control_result&)> done) {
  // With no device to talk to, the request is answered at once, so done runs before this call
  // returns. During enumeration a request is accepted and waits its turn in the queue.
  if (state_ == state::unplugged || state_ == state::waiting || state_ == state::failed) {
    if (done) done({usb_transfer_status::gone, {}});
    return;
  }
  control_job job;
  job.setup = std::move(setup);
  job.out = std::move(out_data);
  job.done = std::move(done);
  jobs_.push_back(std::move(job));
}

// Runs the jobs strictly in order, each as far as the device lets it. A job that has to wait stays
// at the front with its stage and byte count, and the next tick resumes there.
bool usb_host::run_control() {
  bool progress = false;
  while (!jobs_.empty()) {
    control_job& j = jobs_.front();
    // The time limit starts when the job reaches the front, so waiting behind other jobs does not
    // count against it.
    if (!j.started) {
      j.started = true;
      j.deadline = now() + CONTROL_TIMEOUT_MS;
    }
    usb_handshake h = usb_handshake::nak;
    bool finished = false;
    usb_transfer_status status = usb_transfer_status::done;
    switch (j.stage) {
      case control_job::stage::setup:
        h = device_->bus_setup(address_, j.setup.data(), j.setup.size());
        if (h == usb_handshake::ack) {
          // Bit 7 of the request type gives the direction and bytes 6 and 7 the length. With
          // length 0 there is no data stage. Outgoing data is cut or zero-filled to that length,
          // so the data stage cannot read past its buffer.
          j.in = (j.setup[0] & 0x80) != 0;
          j.length = le16(&j.setup[6]);
          j.stage = j.length > 0 ? control_job::stage::data : control_job::stage::status;
          if (j.in)
            j.data.resize(j.length);
          else
            j.out.resize(j.length);
          progress = true;
          continue;
        }
        break;
      case control_job::stage::data: {
        size_t moved = 0;
        bool ended = false;
        if (j.in) {
          h = device_->bus_in(address_, 0, j.data.data() + j.moved, j.length - j.moved,
                              max_packet0_, &moved, &ended);
        } else {
          h = device_->bus_out(address_, 0, j.out.data() + j.moved, j.length - j.moved, true,
                               max_packet0_, &moved);
        }
        if (h == usb_handshake::ack) {
          j.moved += moved;
          // The device may end the stage early: if it ends after 18 of 255 requested bytes, the
          // result holds 18.
          if (ended || j.moved == j.length) {
            j.data.resize(j.in ? j.moved : 0);
            j.stage = control_job::stage::status;
          }
          progress = true;
          continue;
        }
        break;
      }
      case control_job::stage::status: {
        size_t moved = 0;
        bool ended = false;
        // The status stage runs against the direction of the data; a request without data takes
        // its status from the device.
        if (j.in && j.length > 0) {
          h = device_->bus_out(address_, 0, nullptr, 0, true, max_packet0_, &moved);
        } else {
          h = device_->bus_in(address_, 0, nullptr, 0, max_packet0_, &moved, &ended);
        }
        if (h == usb_handshake::ack) finished = true;
        break;
      }
    }
    if (!finished) {
      // Stall and babble end the job at once. Other handshakes, no_response among them, are
      // retried until the deadline, which is tested after the attempt, so even a late job gets one
      // try.
      if (h == usb_handshake::stall) {
        status = usb_transfer_status::stall;
      } else if (h == usb_handshake::babble) {
        status = usb_transfer_status::babble;
      } else if (now() >= j.deadline) {
        status = usb_transfer_status::timeout;
      } else {
        break;  // the device is not ready: try again at the next tick
      }
    }
    // A job that fails in its data stage hands over just the bytes that arrived.
    if (j.in && j.stage == control_job::stage::data) j.data.resize(j.moved);
    usb_control_result result{status, std::move(j.data)};
    // The job leaves the queue before its callback runs, since the callback may queue more, as
    // on_step does. This loop picks those up too, so a device that answers promptly can go through
    // several enumeration steps in one tick.
    auto done = std::move(j.done);
    jobs_.pop_front();
    if (done) done(result);
    progress = true;
  }
  return progress;
}

// Refused unless the device is configured, no OUT transfer is pending and the endpoint is a known
// OUT one. A total of 0 is valid and sends one empty packet.
bool usb_host::out_begin(uint8_t endpoint, uint64_t total, uint64_t timeout_ms) {
  if (state_ != state::configured || out_.status == usb_transfer_status::pending) return false;
  uint16_t mps = max_packet_of(endpoint);
  if (mps == 0 || (endpoint & 0x80)) return false;
  out_.status = usb_transfer_status::pending;
  out_.endpoint = endpoint;
  out_.max_packet = mps;
  out_.total = total;
  out_.sent = 0;
  out_.begin = out_.fill = 0;
  // A deadline of 0 means no limit.
  out_.deadline = timeout_ms ? now() + timeout_ms : 0;
  if (out_.buffer.size() < OUT_STAGING) out_.buffer.resize(OUT_STAGING);
  return true;
}

// Lends the caller the free tail of the staging buffer. What is written there counts once
// out_commit is called, which must happen before the next tick: sending can shift the fill
// position away from the bytes just written.
uint8_t* usb_host::out_buffer(size_t* room) {
  *room = 0;
  if (out_.status != usb_transfer_status::pending) return nullptr;
  // Unsent bytes move to the front only when the buffer is drained or at least half of it is
  // spent, which avoids a copy on each call.
  if (out_.begin > 0 && (out_.begin == out_.fill || out_.begin >= out_.buffer.size() / 2)) {
    std::memmove(out_.buffer.data(), out_.buffer.data() + out_.begin, out_.fill - out_.begin);
    out_.fill -= out_.begin;
    out_.begin = 0;
  }
  *room = static_cast<size_t>(std::min<uint64_t>(out_.buffer.size() - out_.fill, out_wanted()));
  return out_.buffer.data() + out_.fill;
}

// Asks for the room again and caps n by it, so a caller cannot commit past the buffer. Without a
// pending transfer it does nothing.
void usb_host::out_commit(size_t n) {
  size_t room = 0;
  if (out_buffer(&room) == nullptr) return;
  out_.fill += std::min(n, room);
}

// Clears a finished result; a pending transfer is left alone.
void usb_host::out_reset() {
  if (out_.status == usb_transfer_status::pending) return;
  out_.status = usb_transfer_status::idle;
}

bool usb_host::run_out() {
  if (out_.status != usb_transfer_status::pending) return false;
  bool progress = false;
  for (;;) {
    size_t held = out_.fill - out_.begin;
    uint64_t left = out_.total - out_.sent;
    // True once all the remaining bytes are staged, so the last packet may be short.
    bool final = held == left;
    // Before that, only whole packets go out, since a short one would end the transfer early. With
    // 512-byte packets and 1300 bytes held, 1024 are offered and 276 wait for more data.
    size_t offer = final ? held : held / out_.max_packet * out_.max_packet;
    // An empty offer means there is nothing to send yet, except in a transfer of total 0, whose
    // single packet is empty.
    if (offer == 0 && !(final && out_.total == 0)) break;
    size_t taken = 0;
    usb_handshake h =
        device_->bus_out(address_, out_.endpoint & 0x0F, out_.buffer.data() + out_.begin, offer,
                         final, out_.max_packet, &taken);
    if (h == usb_handshake::ack) {
      progress = true;
      out_.begin += taken;
      out_.sent += taken;
      if (out_.sent == out_.total) {
        out_.status = usb_transfer_status::done;
        break;
      }
      if (taken < offer) break;  // the device took what it had room for
      continue;
    }
    // A nak matches none of these, so the transfer stays pending for the next tick.
    if (h == usb_handshake::stall) out_.status = usb_transfer_status::stall;
    if (h == usb_handshake::babble) out_.status = usb_transfer_status::babble;
    if (h == usb_handshake::no_response) out_.status = usb_transfer_status::no_response;
    break;
  }
  if (out_.begin == out_.fill) out_.begin = out_.fill = 0;
  // Tested after sending, so a transfer that completes in this tick counts as done even if its
  // time has run out.
  if (out_.status == usb_transfer_status::pending && out_.deadline && now() >= out_.deadline)
    out_.status = usb_transfer_status::timeout;
  return progress;
}

// The counterpart for IN endpoints, which have bit 7 set. The buffer takes its full size now, so
// run_in can receive straight into it; until the transfer ends, just the first got bytes are
// valid.
bool usb_host::in_begin(uint8_t endpoint, size_t room, uint64_t timeout_ms) {
  if (state_ != state::configured || in_.status == usb_transfer_status::pending) return false;
  uint16_t mps = max_packet_of(endpoint);
  if (mps == 0 || !(endpoint & 0x80) || room == 0) return false;
  in_.status = usb_transfer_status::pending;
  in_.endpoint = endpoint;
  in_.max_packet = mps;
  in_.room = room;
  in_.data.resize(room);
  in_.got = 0;
  in_.deadline = timeout_ms ? now() + timeout_ms : 0;
  return true;
}

// Drops the received data too, so it must be taken first. A pending transfer is left alone.
void usb_host::in_reset() {
  if (in_.status == usb_transfer_status::pending) return;
  in_.status = usb_transfer_status::idle;
  in_.data.clear();
}

bool usb_host::run_in() {
  if (in_.status != usb_transfer_status::pending) return false;
  bool progress = false;
  for (;;) {
    size_t got = 0;
    bool ended = false;
    usb_handshake h = device_->bus_in(address_, in_.endpoint & 0x0F, in_.data.data() + in_.got,
                                      in_.room - in_.got, in_.max_packet, &got, &ended);
    if (h == usb_handshake::ack) {
      progress = true;
      in_.got += got;
      // Complete when the device ends the transfer or the room is full. If it ends after 612 of
      // 1024 bytes, the data shrinks to 612.
      if (ended || in_.got == in_.room) {
        in_.data.resize(in_.got);
        in_.status = usb_transfer_status::done;
        break;
      }
      continue;
    }
    if (h == usb_handshake::stall) in_.status = usb_transfer_status::stall;
    if (h == usb_handshake::babble) in_.status = usb_transfer_status::babble;
    if (h == usb_handshake::no_response) in_.status = usb_transfer_status::no_response;
    break;
  }
  if (in_.status == usb_transfer_status::pending && in_.deadline && now() >= in_.deadline)
    in_.status = usb_transfer_status::timeout;
  // A failed transfer keeps the bytes that arrived before the failure, without the unused rest of
  // the buffer.
  if (in_.status != usb_transfer_status::pending && in_.status != usb_transfer_status::done)
    in_.data.resize(in_.got);
  return progress;
}

// Advances the link by one round and returns whether anything happened, so a caller can tell
// progress from waiting.
bool usb_host::tick() {
  if (state_ == state::unplugged || state_ == state::failed) return false;
  bool present = device_->bus_present();
  bool progress = false;
  if (state_ == state::waiting) {
    if (!present) return false;
    start_enumeration();
    progress = true;
  } else if (!present) {
    // The cable is still connected here, so the host goes back to waiting and enumerates again
    // when the device returns.
    lose_device();
    state_ = state::waiting;
    return true;
  }
  progress |= run_control();
  // Tested after run_control, which may just have finished enumeration or begun it again.
  if (state_ == state::configured) {
    progress |= run_out();
    progress |= run_in();
  }
  return progress;
}

}  // namespace machine
