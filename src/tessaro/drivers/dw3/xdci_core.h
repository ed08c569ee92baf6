// The controller core of the "dw3" driver: drives a USB controller with the DesignWare
// USB 3 register layout in device role. One controller, one context; everything is
// polled (xdci_process_events), nothing uses interrupts.
//
// Every wait for the controller is bounded: a command's active bit is polled every 1 ms,
// up to 5000 times for endpoint commands and 1000 times for device commands, the soft
// reset and the run and halt waits. Running out is EFI_DEVICE_ERROR.
//
// Without a context (before xdci_core_init) every operation answers EFI_NOT_STARTED.
#pragma once

#include "efi/efi.h"

namespace tessaro {

// The five values handed to the core at init.
struct xdci_config {
  UINT32 index;      // controller index: 0
  UINT32 base;       // register base
  UINT32 reserved;   // 0
  UINT32 speed;      // initial speed code: 4
  UINT32 port_role;  // 2: device
};

// An endpoint as the controller sees it, taken from the endpoint descriptor and, when
// there is one, the SuperSpeed companion descriptor.
struct xdci_ep_info {
  UINT32 number;              // bEndpointAddress bits 0-3
  UINT32 direction;           // bEndpointAddress bit 7: 0 OUT, 1 IN
  UINT32 type;                // bmAttributes bits 0-1
  UINT32 max_packet;          // wMaxPacketSize
  UINT32 max_streams;         // companion bmAttributes bits 0-4
  UINT32 burst;               // companion bMaxBurst
  UINT32 interval;            // bInterval
  UINT32 bytes_per_interval;  // companion wBytesPerInterval
};

// The physical endpoint of an endpoint: number * 2 + direction.
inline UINT32 xdci_physical(const xdci_ep_info& ep) { return ep.number * 2 + ep.direction; }
constexpr UINT32 XDCI_ENDPOINT_COUNT = 16;
constexpr UINT32 XDCI_RING_TRBS = 32;
// Transfers are described by TRBs of at most this many bytes...
constexpr UINT32 XDCI_PIECE_SIZE = 0xF00000;
// ...unless the whole transfer is shorter than this, which one TRB holds.
constexpr UINT32 XDCI_SINGLE_TRB_LIMIT = 0x1000000;
constexpr UINT32 XDCI_MAX_CHAINED = 31;

struct xdci_transfer_request;
// Called when a transfer on an endpoint other than the control endpoint completed, with
// the request as it was queued and the number of bytes transferred.
typedef void (*xdci_completion)(const xdci_transfer_request& request, UINT32 transferred);

struct xdci_transfer_request {
  void* buffer;
  UINT32 length;
  xdci_ep_info ep;
  xdci_completion complete;
};

// What a handler is told. Slot 13 (a setup packet arrived) gets the 8-byte packet; slot
// 14 (transfer not ready on the control endpoint) the control endpoint's state; slot 3
// (link state change) the new link state; slot 15 (a transfer completed) the physical
// endpoint.
struct xdci_event {
  UINT32 slot;
  UINT32 value;
  const UINT8* setup;
};
typedef void (*xdci_handler)(const xdci_event& event);

// Event handler slots.
constexpr UINT32 XDCI_ON_BUS_RESET = 1;
constexpr UINT32 XDCI_ON_CONNECTION_DONE = 2;
constexpr UINT32 XDCI_ON_LINK_STATE = 3;
constexpr UINT32 XDCI_ON_SETUP = 13;
constexpr UINT32 XDCI_ON_CONTROL_NOT_READY = 14;
constexpr UINT32 XDCI_ON_TRANSFER_DONE = 15;

// States of an endpoint record; the control endpoint's (record 0) is 3 while a setup
// stage is queued and 7 while a status stage is queued.
constexpr UINT32 XDCI_STATE_COMPLETED = 1;
constexpr UINT32 XDCI_STATE_SETUP = 3;
constexpr UINT32 XDCI_STATE_BUSY = 6;
constexpr UINT32 XDCI_STATE_STATUS = 7;

// Makes (or, on a later call, reuses) the context and brings the controller up in device
// role: soft reset, event buffers, control endpoint configured and enabled. The context
// lives until xdci_core_exit. EFI_INVALID_PARAMETER for a register base of 0, EFI_OUT_OF_RESOURCES
// without memory, EFI_DEVICE_ERROR when a wait runs out.
EFI_STATUS xdci_core_init(const xdci_config& config);
// Forgets the controller and frees the context (the driver's exit). The controller is
// left as it is.
void xdci_core_exit();
// Sets the run bit and waits for the controller to leave the halted state.
EFI_STATUS xdci_connect();
// Processes what is pending, ends every transfer, clears the run bit and waits for the
// halted state.
EFI_STATUS xdci_disconnect();
// EFI_INVALID_PARAMETER for an address of 128 or more.
EFI_STATUS xdci_set_address(UINT32 address);
// Configures the endpoint (set endpoint configuration, then set transfer resource).
// EFI_INVALID_PARAMETER for a physical endpoint of 16 or more.
EFI_STATUS xdci_ep_config(const xdci_ep_info& ep);
EFI_STATUS xdci_ep_enable(const xdci_ep_info& ep);
EFI_STATUS xdci_ep_disable(const xdci_ep_info& ep);
// Queues an IN (send) or OUT (receive) transfer of request.length bytes from or into
// request.buffer, which must stay valid until it completes. EFI_OUT_OF_RESOURCES when the
// transfer needs more TRBs than the endpoint's ring holds (nothing is started);
// xdci_receive answers EFI_NOT_READY while a receive on the endpoint is pending.
EFI_STATUS xdci_send(const xdci_transfer_request& request);
EFI_STATUS xdci_receive(const xdci_transfer_request& request);
// Starts the status stage of a control request without a data stage.
EFI_STATUS xdci_control_status();
// Handles the events the controller has written since the last call; handlers run from
// here. Does nothing when called from inside a handler.
EFI_STATUS xdci_process_events();
// Fills a handler slot (null empties it). Slots above 15 and slots 6 and 8 are not
// available: EFI_INVALID_PARAMETER.
EFI_STATUS xdci_set_handler(UINT32 slot, xdci_handler handler);

// The state of an endpoint record (0 for p of 16 or more, or without a context).
UINT32 xdci_ep_state(UINT32 physical);
// The connection speed of the last connection done (the initial speed code before).
UINT32 xdci_speed();

}  // namespace tessaro
