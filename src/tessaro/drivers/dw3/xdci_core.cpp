// The controller core of the "dw3" driver (see xdci_core.h).
#include "tessaro/drivers/dw3/xdci_core.h"

#include "efi/bytes.h"

#include "runtime/runtime.h"
#include "tessaro/drivers/dw3/dw3_registers.h"

namespace tessaro {

namespace {

using namespace dw3;

constexpr UINT32 EVENT_RING_SIZE = 256;
// Event buffer n is programmed at ring address + n * 4096; each gets a ring of its own
// there.
constexpr UINT32 EVENT_BUFFER_STRIDE = 4096;
constexpr UINT32 MAX_EVENT_BUFFERS = 64;  // what hw_params.event_buffers can report
constexpr UINT32 REGISTER_POLL_INTERVAL_US = 1000;
constexpr UINT32 ENDPOINT_COMMAND_POLLS = 5000;
constexpr UINT32 DEVICE_POLLS = 1000;
// Disconnect drains the events still pending; a controller that keeps producing them
// does not hold it for longer than this many rounds.
constexpr UINT32 DISCONNECT_DRAIN_ROUNDS = 1000;
constexpr UINT32 SETUP_PACKET_SIZE = 8;
constexpr UINT32 CONTROL_MAX_PACKET_DEFAULT = 512;
constexpr UINT32 TRANSFER_TYPE_CONTROL = 0;
constexpr UINT32 EP_DIRECTION_IN = 1;
// Handler slots that can be filled (6 and 8 cannot).
constexpr UINT32 HANDLER_SLOTS_PERMITTED = 0xFEBF;

struct endpoint_record {
  xdci_ep_info info;
  xdci_transfer_request request;  // the transfer in progress (or the last one)
  UINT32 requested;
  UINT32 transferred;
  UINT32 trb_count;  // TRBs of the transfer in progress
  UINT32 resource;   // transfer resource index of the running transfer (0: none)
  UINT32 state;
  bool receive_pending;
  bool configured;  // a set endpoint configuration succeeded since init
};

struct context {
  // The TRB area: a ring of 32 TRBs per physical endpoint. First, so that the context's
  // alignment gives it (and the setup buffer after it) the alignment they need.
  trb trbs[XDCI_ENDPOINT_COUNT][XDCI_RING_TRBS];
  alignas(8) UINT8 setup[SETUP_PACKET_SIZE];
  xdci_config config;
  uintptr_t base;
  UINT32 speed;
  // Event rings: event_buffers of them, EVENT_BUFFER_STRIDE bytes apart.
  UINT8* events;
  UINT32 event_area_buffers;  // how many rings the area has room for
  UINT32 event_buffers;
  UINT32 event_position[MAX_EVENT_BUFFERS];
  bool events_in_progress;
  endpoint_record ep[XDCI_ENDPOINT_COUNT];
  xdci_handler handlers[16];
  UINT32 link_state;
  UINT32 link_bit20;
  UINT32 link_bits21_24;
};
static_assert(sizeof(trb) * XDCI_RING_TRBS == 512);

context* ctx;

// ---- registers ----

template <typename R>
reg_value read(unsigned index = 0) {
  return reg_value(rt::read32(ctx->base + R::offset(index)));
}
template <typename R>
void write(reg_value value, unsigned index = 0) {
  rt::write32(ctx->base + R::offset(index), value.raw());
}
template <typename R>
void write(UINT32 raw, unsigned index = 0) {
  write<R>(reg_value(raw), index);
}

// Polls field of R until it reads want, every 1 ms, up to polls times; *last gets the
// register as the last poll read it.
template <typename R>
EFI_STATUS wait_for(bits field, UINT32 want, UINT32 polls, unsigned index = 0,
                    reg_value* last = nullptr) {
  for (UINT32 i = 0; i < polls; i++) {
    reg_value value = read<R>(index);
    if (last) *last = value;
    if (value.get(field) == want) return EFI_SUCCESS;
    rt::udelay(REGISTER_POLL_INTERVAL_US);
  }
  return EFI_DEVICE_ERROR;
}

// ---- memory the controller reads and writes ----

void barrier() { __asm__ __volatile__("" ::: "memory"); }

UINT32 load(const UINT32* word) { return *static_cast<const volatile UINT32*>(word); }
void store(UINT32* word, UINT32 value) { *static_cast<volatile UINT32*>(word) = value; }

UINT32 address_of(const void* pointer) {
  return static_cast<UINT32>(reinterpret_cast<uintptr_t>(pointer));
}

// Whether length bytes at pointer lie below 4 GiB, where the controller is told they are.
bool below_4g(const void* pointer, UINT64 length) {
  UINT64 start = reinterpret_cast<uintptr_t>(pointer);
  return start <= 0x100000000ull && length <= 0x100000000ull - start;
}

trb* ring_of(UINT32 p) { return ctx->trbs[p]; }

void set_trb(trb* t, UINT32 buffer, UINT32 size, UINT32 control) {
  store(&t->buffer_low, buffer);
  store(&t->buffer_high, 0);
  store(&t->size_status, reg_value().set(trb_size_status::SIZE, size).raw());
  store(&t->control, control);
}

UINT32 trb_control_word(UINT32 type, bool last) {
  reg_value c;
  c.set(trb_control::OWNED).set(trb_control::TYPE, type).set(trb_control::ALWAYS);
  if (last) {
    c.set(trb_control::LAST);
  } else {
    c.set(trb_control::CHAIN);
  }
  return c.raw();
}

bool first_trb_owned(UINT32 p) {
  return reg_value(load(&ring_of(p)->control)).test(trb_control::OWNED);
}

void clear_ring(UINT32 p) {
  trb* ring = ring_of(p);
  for (UINT32 i = 0; i < XDCI_RING_TRBS; i++) set_trb(&ring[i], 0, 0, 0);
}

// ---- commands ----

// Runs an endpoint command; *done gets the command register as it read when it finished.
EFI_STATUS endpoint_command_run(UINT32 p, UINT32 command, UINT32 param1, UINT32 param0,
                                reg_value* done = nullptr) {
  barrier();
  write<endpoint_param2>(0, p);
  write<endpoint_param1>(param1, p);
  write<endpoint_param0>(param0, p);
  write<endpoint_command>(command, p);
  return wait_for<endpoint_command>(endpoint_command::ACTIVE, 0, ENDPOINT_COMMAND_POLLS, p, done);
}

EFI_STATUS device_command_run(UINT32 command, UINT32 param) {
  write<device_command_param>(param);
  write<device_command>(command);
  return wait_for<device_command>(device_command::ACTIVE, 0, DEVICE_POLLS);
}

void flush_all_fifos() { device_command_run(DEVICE_COMMAND_FLUSH_ALL_FIFOS, 0); }

void flush_transmit_fifo(UINT32 fifo) {
  reg_value param;
  param.set(device_command_param::FIFO_NUMBER, fifo).set(device_command_param::FIFO_TRANSMIT);
  device_command_run(DEVICE_COMMAND_FLUSH_FIFO, param.raw());
}

EFI_STATUS set_endpoint_config(UINT32 p, bool modify) {
  endpoint_record& e = ctx->ep[p];
  const xdci_ep_info& ep = e.info;
  reg_value param1;
  param1.set(endpoint_config_param1::EVENTS, ENDPOINT_CONFIG_EVENTS)
      .set(endpoint_config_param1::DIRECTION, ep.direction)
      .set(endpoint_config_param1::NUMBER, ep.number);
  if (ep.max_streams) param1.set(endpoint_config_param1::STREAMS);
  if (ep.interval) param1.set(endpoint_config_param1::INTERVAL, ep.interval - 1);
  UINT32 fields = (ep.max_packet << endpoint_config_param0::MAX_PACKET.low);
  if (ep.direction == EP_DIRECTION_IN) fields |= ep.number << endpoint_config_param0::FIFO.low;
  reg_value param0(
      (fields & endpoint_config_param0::FIELDS_MASK) |
      ((ep.burst << endpoint_config_param0::BURST.low) & endpoint_config_param0::BURST_MASK));
  param0.set(endpoint_config_param0::TYPE, ep.type);
  if (modify) param0.set(endpoint_config_param0::MODIFY);
  EFI_STATUS status =
      endpoint_command_run(p, ENDPOINT_COMMAND_SET_CONFIG, param1.raw(), param0.raw());
  if (!EFI_ERROR(status)) e.configured = true;
  return status;
}

EFI_STATUS set_transfer_resource(UINT32 p) {
  return endpoint_command_run(p, ENDPOINT_COMMAND_SET_RESOURCE, 0, 1);
}

// Start transfer with the ring's first TRB; keeps the resource index the controller gives.
EFI_STATUS start_transfer(UINT32 p) {
  reg_value done;
  EFI_STATUS status =
      endpoint_command_run(p, ENDPOINT_COMMAND_START_TRANSFER, address_of(ring_of(p)), 0, &done);
  if (EFI_ERROR(status)) return status;
  ctx->ep[p].resource = done.get(endpoint_command::RESOURCE_INDEX);
  return EFI_SUCCESS;
}

// Ends the transfer running on p; on success the resource index and the ring are cleared.
EFI_STATUS end_transfer(UINT32 p) {
  endpoint_record& e = ctx->ep[p];
  reg_value command(ENDPOINT_COMMAND_END_TRANSFER);
  command.set(endpoint_command::RESOURCE_INDEX, e.resource);
  EFI_STATUS status = endpoint_command_run(p, command.raw(), 0, 0);
  if (EFI_ERROR(status)) return status;
  e.resource = 0;
  clear_ring(p);
  return EFI_SUCCESS;
}

// ---- control stages ----

EFI_STATUS start_setup_stage() {
  set_trb(ring_of(0), address_of(ctx->setup), SETUP_PACKET_SIZE,
          trb_control_word(TRB_TYPE_SETUP, true));
  EFI_STATUS status = start_transfer(0);
  if (EFI_ERROR(status)) return status;
  ctx->ep[0].state = XDCI_STATE_SETUP;
  return EFI_SUCCESS;
}

EFI_STATUS start_status_stage(UINT32 p, UINT32 type) {
  set_trb(ring_of(p), address_of(ctx->setup), 0, trb_control_word(type, true));
  EFI_STATUS status = start_transfer(p);
  if (EFI_ERROR(status)) return status;
  ctx->ep[0].state = XDCI_STATE_STATUS;
  return EFI_SUCCESS;
}

bool waiting_for_setup() { return ctx->ep[0].state == XDCI_STATE_SETUP; }

void call(UINT32 slot, UINT32 value, const UINT8* setup = nullptr) {
  xdci_handler handler = ctx->handlers[slot];
  if (handler) handler({slot, value, setup});
}

// ---- events ----

// A bus reset: the host forgot every transfer, so those still running are ended before
// the control endpoint waits for the next setup packet.
void on_bus_reset() {
  flush_all_fifos();
  for (UINT32 p = 0; p < XDCI_ENDPOINT_COUNT; p++) {
    endpoint_record& e = ctx->ep[p];
    if (p == 0 && waiting_for_setup()) continue;
    if (e.resource == 0 || !first_trb_owned(p)) continue;
    e.receive_pending = false;
    if (!EFI_ERROR(end_transfer(p))) e.state = XDCI_STATE_COMPLETED;
  }
  if (!waiting_for_setup()) start_setup_stage();
  call(XDCI_ON_BUS_RESET, 0);
}

UINT32 control_max_packet(UINT32 speed) {
  switch (speed) {
    case DEVICE_SPEED_SUPER:
      return 512;
    case DEVICE_SPEED_HIGH:
    case DEVICE_SPEED_FULL:
      return 64;
    case DEVICE_SPEED_LOW:
      return 8;
    default:
      return 0;
  }
}

void on_connection_done() {
  ctx->speed = read<device_status>().get(device_status::SPEED);
  UINT32 packet = control_max_packet(ctx->speed);
  for (UINT32 p = 0; p < 2; p++) {
    ctx->ep[p].info.max_packet = packet;
    set_endpoint_config(p, true);
  }
  bool super = ctx->speed == DEVICE_SPEED_SUPER;
  write<usb2_phy_config>(read<usb2_phy_config>().set(usb2_phy_config::SUSPEND, super ? 1 : 0));
  write<usb3_phy_config>(read<usb3_phy_config>().set(usb3_phy_config::SUSPEND, super ? 0 : 1));
  call(XDCI_ON_CONNECTION_DONE, ctx->speed);
}

void on_link_state(UINT32 word) {
  ctx->link_state = device_event::LINK_STATE.get(word);
  ctx->link_bit20 = device_event::LINK_BIT20.get(word);
  ctx->link_bits21_24 = device_event::LINK_BITS21_24.get(word);
  call(XDCI_ON_LINK_STATE, ctx->link_state);
}

// The bytes of the transfer that were not transferred, over all its TRBs.
UINT64 bytes_left(UINT32 p) {
  const endpoint_record& e = ctx->ep[p];
  UINT32 count = e.trb_count ? e.trb_count : 1;
  UINT64 left = 0;
  for (UINT32 i = 0; i < count && i < XDCI_RING_TRBS; i++)
    left += trb_size_status::SIZE.get(load(&ring_of(p)[i].size_status));
  return left;
}

void on_transfer_complete(UINT32 p) {
  endpoint_record& e = ctx->ep[p];
  if (p >= 2) {
    // Only a transfer that is in progress is reported, and only once.
    if (e.state != XDCI_STATE_BUSY) return;
    e.receive_pending = false;
    UINT64 left = bytes_left(p);
    e.transferred = left <= e.requested ? e.requested - static_cast<UINT32>(left) : e.requested;
    e.state = XDCI_STATE_COMPLETED;
    // The routine may queue the next transfer on this endpoint.
    xdci_transfer_request done = e.request;
    if (done.complete) done.complete(done, e.transferred);
    call(XDCI_ON_TRANSFER_DONE, p);
    return;
  }
  barrier();
  const trb* first = ring_of(p);
  UINT32 control = load(&first->control);
  UINT32 size_status = load(&first->size_status);
  e.state = XDCI_STATE_COMPLETED;
  switch (trb_control::TYPE.get(control)) {
    case TRB_TYPE_SETUP: {
      UINT8 packet[SETUP_PACKET_SIZE];
      for (UINT32 i = 0; i < SETUP_PACKET_SIZE; i++)
        packet[i] = static_cast<volatile UINT8*>(ctx->setup)[i];
      call(XDCI_ON_SETUP, 0, packet);
      // A request with a data stage to the host ends with a status stage from it, after
      // which the setup stage starts again. Any other request is over with its status
      // stage to the host, queued by the handler: the setup stage can start now.
      bool device_to_host = (packet[0] & 0x80) != 0;
      bool has_data = bytes::le16(packet + 6) != 0;
      if (!(device_to_host && has_data) && !waiting_for_setup()) start_setup_stage();
      return;
    }
    case TRB_TYPE_STATUS3:
      call(XDCI_ON_TRANSFER_DONE, p);
      start_setup_stage();
      return;
    case TRB_TYPE_DATA:
      if (trb_size_status::STATUS.get(size_status) == TRB_STATUS_SHORT ||
          trb_size_status::SIZE.get(size_status) != 0)
        start_setup_stage();
      call(XDCI_ON_TRANSFER_DONE, p);
      return;
    default:
      return;
  }
}

void on_not_ready(UINT32 p, UINT32 word) {
  if (p >= 2) return;
  bool wants_status =
      endpoint_event::WANTS_STATUS.get(word) != 0 && endpoint_event::WANTS_DATA.get(word) == 0;
  if (wants_status && p == 0 && !first_trb_owned(0)) start_status_stage(0, TRB_TYPE_STATUS3);
  call(XDCI_ON_CONTROL_NOT_READY, ctx->ep[0].state);
}

// Handles the event at position of ring; returns its size in bytes.
UINT32 handle_event(const UINT8* ring, UINT32 position) {
  UINT32 word = load(reinterpret_cast<const UINT32*>(ring + position));
  if (event_word::DEVICE.get(word)) {
    switch (device_event::TYPE.get(word)) {
      case DEVICE_EVENT_BUS_RESET:
        on_bus_reset();
        return 4;
      case DEVICE_EVENT_CONNECTION_DONE:
        on_connection_done();
        return 4;
      case DEVICE_EVENT_LINK_STATE:
        on_link_state(word);
        return 4;
      case DEVICE_EVENT_LONG:
        return 12;
      default:
        return 4;
    }
  }
  UINT32 p = endpoint_event::ENDPOINT.get(word);
  if (p >= XDCI_ENDPOINT_COUNT) return 4;
  switch (endpoint_event::TYPE.get(word)) {
    case ENDPOINT_EVENT_TRANSFER_COMPLETE:
      on_transfer_complete(p);
      break;
    case ENDPOINT_EVENT_NOT_READY:
      on_not_ready(p, word);
      break;
    default:
      break;
  }
  return 4;
}

void process_buffer(UINT32 n) {
  UINT32 pending = read<event_count>(n).get(event_count::BYTES);
  if (pending == 0) return;
  const UINT8* ring = ctx->events + n * EVENT_BUFFER_STRIDE;
  UINT32 consumed = 0;
  barrier();
  while (consumed < pending) {
    UINT32 size = handle_event(ring, ctx->event_position[n]);
    ctx->event_position[n] = (ctx->event_position[n] + size) % EVENT_RING_SIZE;
    consumed += size;
  }
  write<event_count>(consumed, n);
}

// ---- transfers ----

// The TRBs a transfer of length bytes needs: chained pieces and the last one.
UINT32 chained_pieces(UINT32 length) {
  UINT32 pieces = 0;
  while (length >= XDCI_SINGLE_TRB_LIMIT) {
    length -= XDCI_PIECE_SIZE;
    pieces++;
  }
  return pieces;
}

EFI_STATUS check_request(const xdci_transfer_request& request, UINT32* p) {
  if (!ctx) return EFI_NOT_STARTED;
  *p = xdci_physical(request.ep);
  if (*p >= XDCI_ENDPOINT_COUNT || request.ep.direction > 1) return EFI_INVALID_PARAMETER;
  if (!request.buffer && request.length != 0) return EFI_INVALID_PARAMETER;
  if (!below_4g(request.buffer, request.length)) return EFI_INVALID_PARAMETER;
  if (chained_pieces(request.length) > XDCI_MAX_CHAINED) return EFI_OUT_OF_RESOURCES;
  return EFI_SUCCESS;
}

// Builds the TRBs of the request in p's ring and starts the transfer.
EFI_STATUS queue_transfer(UINT32 p, const xdci_transfer_request& request) {
  endpoint_record& e = ctx->ep[p];
  UINT32 type = p >= 2 ? TRB_TYPE_NORMAL : TRB_TYPE_DATA;
  trb* ring = ring_of(p);
  UINT32 buffer = address_of(request.buffer);
  UINT32 rest = request.length;
  UINT32 count = 0;
  while (rest >= XDCI_SINGLE_TRB_LIMIT) {
    set_trb(&ring[count++], buffer, XDCI_PIECE_SIZE, trb_control_word(type, false));
    buffer += XDCI_PIECE_SIZE;
    rest -= XDCI_PIECE_SIZE;
  }
  set_trb(&ring[count++], buffer, rest, trb_control_word(type, true));
  e.trb_count = count;
  e.requested = request.length;
  e.transferred = 0;
  return start_transfer(p);
}

}  // namespace

EFI_STATUS xdci_core_init(const xdci_config& config) {
  if (config.base == 0) return EFI_INVALID_PARAMETER;
  if (!ctx) {
    // TRBs need 16-byte alignment, the setup buffer 8; the context starts with them.
    ctx = static_cast<context*>(rt::memalign(256, sizeof(context)));
    if (!ctx) return EFI_OUT_OF_RESOURCES;
    __builtin_memset(static_cast<void*>(ctx), 0, sizeof(context));
  }
  // A later init reuses the context from a clean state; only the event area is kept.
  UINT8* events = ctx->events;
  UINT32 event_area_buffers = ctx->event_area_buffers;
  __builtin_memset(static_cast<void*>(ctx), 0, sizeof(context));
  ctx->events = events;
  ctx->event_area_buffers = event_area_buffers;
  ctx->config = config;
  ctx->base = config.base;

  write<device_control>(read<device_control>().set(device_control::SOFT_RESET));
  EFI_STATUS status = wait_for<device_control>(device_control::SOFT_RESET, 0, DEVICE_POLLS);
  if (EFI_ERROR(status)) return status;

  for (UINT32 p = 0; p < 2; p++) {
    xdci_ep_info& ep = ctx->ep[p].info;
    ep.number = 0;
    ep.direction = p;
    ep.type = TRANSFER_TYPE_CONTROL;
    ep.max_packet = CONTROL_MAX_PACKET_DEFAULT;
  }
  ctx->speed = config.speed;

  write<device_control>(read<device_control>()
                            .clear(device_control::INIT_BIT6)
                            .clear(device_control::INIT_BIT8)
                            .clear(device_control::BIT19));
  write<usb2_phy_config>(read<usb2_phy_config>().clear(usb2_phy_config::INIT_BIT15));

  // The hardware has buffer 0 at least: disconnect drains it whatever was reported.
  UINT32 buffers = read<hw_params>().get(hw_params::EVENT_BUFFERS);
  if (buffers == 0) buffers = 1;
  if (buffers > event_area_buffers) {
    rt::free(ctx->events);
    ctx->event_area_buffers = 0;
    ctx->events =
        static_cast<UINT8*>(rt::memalign(EVENT_BUFFER_STRIDE, buffers * EVENT_BUFFER_STRIDE));
    if (!ctx->events) return EFI_OUT_OF_RESOURCES;
    ctx->event_area_buffers = buffers;
  }
  __builtin_memset(ctx->events, 0, ctx->event_area_buffers * EVENT_BUFFER_STRIDE);
  ctx->event_buffers = buffers;
  for (UINT32 n = 0; n < buffers; n++) {
    write<event_address_low>(address_of(ctx->events + n * EVENT_BUFFER_STRIDE), n);
    write<event_address_high>(0, n);
    write<event_size>(EVENT_RING_SIZE, n);
    write<event_count>(0, n);
  }

  write<global_control>(read<global_control>()
                            .clear(global_control::INIT_BIT0)
                            .clear(global_control::INIT_BITS3_7)
                            .clear(global_control::INIT_BIT13)
                            .set(global_control::INIT_BIT0)
                            .set(global_control::INIT_BIT13));
  write<device_config>(read<device_config>().clear(device_config::SPEED));
  write<device_event_enable>(DEVICE_EVENTS_ENABLED);
  write<global_control>(read<global_control>().set(global_control::PORT_ROLE, config.port_role));

  write<usb2_phy_config>(read<usb2_phy_config>().clear(usb2_phy_config::SUSPEND));
  write<usb3_phy_config>(read<usb3_phy_config>().clear(usb3_phy_config::SUSPEND));

  status = endpoint_command_run(0, ENDPOINT_COMMAND_START_NEW_CONFIG, 0, 0);
  if (EFI_ERROR(status)) return status;
  for (UINT32 p = 0; p < 2; p++) {
    status = set_endpoint_config(p, false);
    if (EFI_ERROR(status)) return status;
  }
  for (UINT32 p = 0; p < 2; p++) {
    status = set_transfer_resource(p);
    if (EFI_ERROR(status)) return status;
  }

  write<active_endpoints>(read<active_endpoints>().raw() | 0x3);
  return EFI_SUCCESS;
}

void xdci_core_exit() {
  if (!ctx) return;
  rt::free(ctx->events);
  rt::free(ctx);
  ctx = nullptr;
}

EFI_STATUS xdci_connect() {
  if (!ctx) return EFI_NOT_STARTED;
  write<device_control>(read<device_control>()
                            .clear(device_control::LINK_STATE_REQUEST)
                            .clear(device_control::BIT19)
                            .set(device_control::RUN));
  return wait_for<device_status>(device_status::HALTED, 0, DEVICE_POLLS);
}

EFI_STATUS xdci_disconnect() {
  if (!ctx) return EFI_NOT_STARTED;
  for (UINT32 round = 0; round < DISCONNECT_DRAIN_ROUNDS; round++) {
    if (read<event_count>(0).get(event_count::BYTES) == 0) break;
    if (ctx->events_in_progress) break;
    xdci_process_events();
  }
  for (UINT32 p = 0; p < XDCI_ENDPOINT_COUNT; p++) {
    endpoint_record& e = ctx->ep[p];
    if (e.resource == 0) continue;
    e.receive_pending = false;
    end_transfer(p);
  }
  write<device_control>(read<device_control>().clear(device_control::RUN));
  return wait_for<device_status>(device_status::HALTED, 1, DEVICE_POLLS);
}

EFI_STATUS xdci_set_address(UINT32 address) {
  if (!ctx) return EFI_NOT_STARTED;
  if (address >= 128) return EFI_INVALID_PARAMETER;
  write<device_config>(read<device_config>().set(device_config::ADDRESS, address));
  return EFI_SUCCESS;
}

EFI_STATUS xdci_ep_config(const xdci_ep_info& ep) {
  if (!ctx) return EFI_NOT_STARTED;
  UINT32 p = xdci_physical(ep);
  if (p >= XDCI_ENDPOINT_COUNT || ep.direction > 1) return EFI_INVALID_PARAMETER;
  endpoint_record& e = ctx->ep[p];
  e.info = ep;
  e.receive_pending = false;
  EFI_STATUS status = set_endpoint_config(p, e.configured);
  if (EFI_ERROR(status)) return status;
  return set_transfer_resource(p);
}

EFI_STATUS xdci_ep_enable(const xdci_ep_info& ep) {
  if (!ctx) return EFI_NOT_STARTED;
  UINT32 p = xdci_physical(ep);
  if (p >= XDCI_ENDPOINT_COUNT || ep.direction > 1) return EFI_INVALID_PARAMETER;
  write<active_endpoints>(read<active_endpoints>().raw() | (1u << p));
  return EFI_SUCCESS;
}

EFI_STATUS xdci_ep_disable(const xdci_ep_info& ep) {
  if (!ctx) return EFI_NOT_STARTED;
  UINT32 p = xdci_physical(ep);
  if (p >= XDCI_ENDPOINT_COUNT || ep.direction > 1) return EFI_INVALID_PARAMETER;
  write<active_endpoints>(read<active_endpoints>().raw() & ~(1u << p));
  return EFI_SUCCESS;
}

EFI_STATUS xdci_send(const xdci_transfer_request& request) {
  UINT32 p = 0;
  EFI_STATUS status = check_request(request, &p);
  if (EFI_ERROR(status)) return status;
  endpoint_record& e = ctx->ep[p];
  e.request = request;
  e.state = XDCI_STATE_BUSY;
  if (first_trb_owned(p)) {
    status = end_transfer(p);
    if (EFI_ERROR(status)) return status;
    flush_transmit_fifo(0);
  }
  return queue_transfer(p, request);
}

EFI_STATUS xdci_receive(const xdci_transfer_request& request) {
  UINT32 p = 0;
  EFI_STATUS status = check_request(request, &p);
  if (EFI_ERROR(status)) return status;
  endpoint_record& e = ctx->ep[p];
  if (e.receive_pending) return EFI_NOT_READY;
  e.request = request;
  e.state = XDCI_STATE_BUSY;
  e.receive_pending = true;
  status = queue_transfer(p, request);
  // A receive that never started is not pending.
  if (EFI_ERROR(status)) e.receive_pending = false;
  return status;
}

EFI_STATUS xdci_control_status() {
  if (!ctx) return EFI_NOT_STARTED;
  return start_status_stage(1, TRB_TYPE_STATUS2);
}

EFI_STATUS xdci_process_events() {
  if (!ctx) return EFI_NOT_STARTED;
  if (ctx->events_in_progress) return EFI_SUCCESS;
  ctx->events_in_progress = true;
  for (UINT32 n = 0; n < ctx->event_buffers; n++) process_buffer(n);
  ctx->events_in_progress = false;
  return EFI_SUCCESS;
}

EFI_STATUS xdci_set_handler(UINT32 slot, xdci_handler handler) {
  if (!ctx) return EFI_NOT_STARTED;
  if (slot > 15 || !(HANDLER_SLOTS_PERMITTED & (1u << slot))) return EFI_INVALID_PARAMETER;
  ctx->handlers[slot] = handler;
  return EFI_SUCCESS;
}

UINT32 xdci_ep_state(UINT32 physical) {
  if (!ctx || physical >= XDCI_ENDPOINT_COUNT) return 0;
  return ctx->ep[physical].state;
}

UINT32 xdci_speed() { return ctx ? ctx->speed : 0; }

}  // namespace tessaro
