// RPMB data frames: the MAC over a run of frames, and the request/response rules of the
// four frame operations, common to every backend.
#include "libvantorel/crypto/crypto.h"
#include "libvantorel/log.h"
#include "libvantorel/random.h"
#include "libvantorel/rpmb/rpmb_private.h"
#include "libvantorel/text.h"

// Builds RPMB requests, runs them over a backend's rpmb_link and checks what comes back. Each of
// the four link operations goes through exchange, which calls the transport and tests the response
// type and result; MAC and nonce checks follow in the operation. A write first reads the counter,
// because every write request carries the current value under its MAC. *result is set only once a
// response of the expected type has arrived, so after a transport failure it keeps its earlier
// value.
EFI_STATUS rpmb_frames_mac(const rpmb_data_frame* frames, UINTN count, const UINT8* key,
                           UINT8 mac[RPMB_MAC_SIZE]) {
  if (!frames || !count || !key || !mac) return EFI_INVALID_PARAMETER;
  // One chunk per frame keeps the list on the stack small: frames are hashed in batches.
  constexpr UINTN batch = 16;
  if (count > batch) {
    // Long runs (data reads of many blocks) are rare; one pool list covers them.
    pool_ptr<crypto_chunk> chunks = pool_ptr<crypto_chunk>::allocate(count);
    if (!chunks) return EFI_OUT_OF_RESOURCES;
    // Each chunk starts at byte 228 of its frame and runs to the frame's end, so 17 frames are
    // hashed as one message of 17 x 284 = 4828 bytes.
    for (UINTN i = 0; i < count; i++)
      chunks[i] = {reinterpret_cast<const UINT8*>(&frames[i]) + RPMB_DATA_OFFSET,
                   RPMB_MAC_COVERED_SIZE};
    UINTN size = 0;
    EFI_STATUS status = hmac_sha256(key, RPMB_KEY_SIZE, chunks.get(), count, mac, &size);
    if (EFI_ERROR(status)) return EFI_DEVICE_ERROR;
    return size == RPMB_MAC_SIZE ? EFI_SUCCESS : EFI_DEVICE_ERROR;
  }
  crypto_chunk chunks[batch];
  for (UINTN i = 0; i < count; i++)
    chunks[i] = {reinterpret_cast<const UINT8*>(&frames[i]) + RPMB_DATA_OFFSET,
                 RPMB_MAC_COVERED_SIZE};
  UINTN size = 0;
  EFI_STATUS status = hmac_sha256(key, RPMB_KEY_SIZE, chunks, count, mac, &size);
  if (EFI_ERROR(status)) return EFI_DEVICE_ERROR;
  return size == RPMB_MAC_SIZE ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

bool rpmb_frames_mac_check(const rpmb_data_frame* frames, UINTN count, const UINT8* key) {
  UINT8 mac[RPMB_MAC_SIZE];
  if (EFI_ERROR(rpmb_frames_mac(frames, count, key, mac))) return false;
  // rpmb_frames_mac has already refused null frames and a zero count, so the index count - 1
  // cannot wrap here.
  bool equal = crypto_equal(mac, frames[count - 1].key_mac, RPMB_MAC_SIZE);
  SetMem(mac, sizeof(mac), 0);
  return equal;
}

// All fields but the type stay zero: a result request carries no nonce, address or MAC.
void rpmb_build_result_read(rpmb_data_frame* frame) {
  SetMem(frame, sizeof(*frame), 0);
  bytes::put_be16(frame->req_resp, RPMB_REQUEST_RESULT_READ);
}

namespace {

// A backend's own text must take the same two numbers in this order, expected type first, because
// exchange passes them to either text.
const CHAR16* const DEFAULT_UNEXPECTED =
    W("The response is not expected, expected resp=0x%08x, returned resp=0x%08x\n");

// A new nonce for each read lets the caller tell the answer to this request from a replay of an
// older one.
EFI_STATUS fresh_nonce(rpmb_data_frame* request) {
  EFI_STATUS status = generate_random_numbers(request->nonce, RPMB_NONCE_SIZE);
  if (EFI_ERROR(status)) log_error(W("Failed to generate random numbers: %r\n"), status);
  return status;
}

// Runs one exchange and checks the first response's type and result.
EFI_STATUS exchange(const rpmb_link* link, rpmb_operation op, const rpmb_data_frame* request,
                    bool reliable, bool result_read, rpmb_data_frame* responses, UINT16 count,
                    UINT16 expected, INT32* result) {
  EFI_STATUS status =
      link->transact(link->context, request, reliable, result_read, responses, count);
  if (EFI_ERROR(status)) {
    const CHAR16* message = link->messages ? link->messages->transport_failed[op] : nullptr;
    if (message) log_error(message, status);
    return status;
  }
  // Only the first frame's type and result are looked at; in a longer read the remaining frames
  // are covered by the MAC check, when a key is given.
  UINT16 type = bytes::be16(responses[0].req_resp);
  if (type != expected) {
    const CHAR16* message = link->messages && link->messages->unexpected_response[op]
                                ? link->messages->unexpected_response[op]
                                : DEFAULT_UNEXPECTED;
    log_error(message, static_cast<UINT32>(expected), static_cast<UINT32>(type));
    return EFI_ABORTED;
  }
  *result = bytes::be16(responses[0].result);
  // A refusal by the device gives EFI_ABORTED with its code in *result, for example 7 when no key
  // is programmed. An unexpected type gives the same status but leaves *result untouched.
  if (*result != RPMB_RES_OK) return EFI_ABORTED;
  return EFI_SUCCESS;
}

bool link_valid(const rpmb_link* link) { return link && link->transact; }

}  // namespace

EFI_STATUS rpmb_link_program_key(const rpmb_link* link, const UINT8* key, INT32* result) {
  if (!link_valid(link) || !key || !result) return EFI_INVALID_PARAMETER;
  rpmb_data_frame request;
  SetMem(&request, sizeof(request), 0);
  // The key travels in the MAC field, and this request has no MAC of its own since the device has
  // no key yet to check one with.
  CopyMem(request.key_mac, const_cast<UINT8*>(key), RPMB_KEY_SIZE);
  bytes::put_be16(request.req_resp, RPMB_REQUEST_KEY_WRITE);
  rpmb_data_frame response;
  // Starts as zeros so that a transport which fills nothing in yields type 0, which fails the type
  // check.
  SetMem(&response, sizeof(response), 0);
  EFI_STATUS status = exchange(link, RPMB_OP_PROGRAM_KEY, &request, true, true, &response, 1,
                               RPMB_RESPONSE_KEY_WRITE, result);
  // The request holds the key itself, so it is cleared whether or not the exchange succeeded.
  SetMem(&request, sizeof(request), 0);
  return status;
}

EFI_STATUS rpmb_link_read_counter(const rpmb_link* link, UINT32* counter, const UINT8* key,
                                  INT32* result) {
  if (!link_valid(link) || !counter || !result) return EFI_INVALID_PARAMETER;
  rpmb_data_frame request;
  SetMem(&request, sizeof(request), 0);
  bytes::put_be16(request.req_resp, RPMB_REQUEST_COUNTER_READ);
  EFI_STATUS status = fresh_nonce(&request);
  if (EFI_ERROR(status)) return status;
  rpmb_data_frame response;
  SetMem(&response, sizeof(response), 0);
  status = exchange(link, RPMB_OP_READ_COUNTER, &request, false, false, &response, 1,
                    RPMB_RESPONSE_COUNTER_READ, result);
  if (EFI_ERROR(status)) return status;
  // Without a key neither the MAC nor the nonce is checked, and the counter is simply what the
  // device reported.
  if (key) {
    // A device holding another key answers with a MAC made with that key: for the caller
    // that is an authentication failure (which is how the key set-up tells candidates
    // apart).
    if (!rpmb_frames_mac_check(&response, 1, key)) {
      *result = RPMB_RES_AUTH_FAILURE;
      return EFI_ABORTED;
    }
    // The nonce lies in the bytes the MAC covers, so a match counts only after the MAC has passed.
    // On a mismatch *result is still RPMB_RES_OK and only the status shows the failure.
    if (CompareMem(response.nonce, request.nonce, RPMB_NONCE_SIZE) != 0) return EFI_ABORTED;
  }
  *counter = bytes::be32(response.write_counter);
  return EFI_SUCCESS;
}

EFI_STATUS rpmb_link_read_data(const rpmb_link* link, UINT16 count, UINT16 first, void* buffer,
                               const UINT8* key, INT32* result) {
  if (!link_valid(link) || !count || !buffer || !result) return EFI_INVALID_PARAMETER;
  rpmb_data_frame request;
  SetMem(&request, sizeof(request), 0);
  bytes::put_be16(request.req_resp, RPMB_REQUEST_AUTH_READ);
  bytes::put_be16(request.address, first);
  EFI_STATUS status = fresh_nonce(&request);
  if (EFI_ERROR(status)) return status;
  pool_ptr<rpmb_data_frame> responses = pool_ptr<rpmb_data_frame>::allocate(count, true);
  if (!responses) return EFI_OUT_OF_RESOURCES;
  status = exchange(link, RPMB_OP_READ_DATA, &request, false, false, responses.get(), count,
                    RPMB_RESPONSE_AUTH_READ, result);
  if (EFI_ERROR(status)) return status;
  // A mismatch leaves *result at RPMB_RES_OK, so callers have to test the status as well.
  if (key && !rpmb_frames_mac_check(responses.get(), count, key)) return EFI_INVALID_PARAMETER;
  // Only the last frame's nonce is compared, and this happens without a key too.
  if (CompareMem(responses[count - 1].nonce, request.nonce, RPMB_NONCE_SIZE) != 0)
    return EFI_ABORTED;
  // The buffer is touched only after all checks have passed. It must hold count x 256 bytes, 768
  // for 3 blocks.
  UINT8* out = static_cast<UINT8*>(buffer);
  for (UINTN i = 0; i < count; i++)
    CopyMem(out + i * RPMB_BLOCK_SIZE, responses[i].data, RPMB_BLOCK_SIZE);
  return EFI_SUCCESS;
}

EFI_STATUS rpmb_link_write_data(const rpmb_link* link, UINT16 count, UINT16 first,
                                const void* buffer, const UINT8* key, INT32* result) {
  if (!link_valid(link) || !count || !buffer || !key || !result) return EFI_INVALID_PARAMETER;
  // Addresses have 16 bits, so the last block is 0xFFFF: first 0xFFFE with count 2 passes, with
  // count 3 it is refused. Otherwise the address below would wrap round to block 0.
  if (static_cast<UINT32>(first) + count > 0x10000) return EFI_INVALID_PARAMETER;
  UINT32 counter = 0;
  // This read also tests the key: a wrong one ends here, with RPMB_RES_AUTH_FAILURE in *result,
  // before anything is written.
  EFI_STATUS status = rpmb_link_read_counter(link, &counter, key, result);
  if (EFI_ERROR(status)) {
    log_error(W("Failed to get counter: %r\n"), status);
    return status;
  }
  const UINT8* data = static_cast<const UINT8*>(buffer);
  // Each block is its own authenticated write, so a failure at block k leaves the k blocks before
  // it written.
  for (UINT16 k = 0; k < count; k++) {
    rpmb_data_frame request;
    SetMem(&request, sizeof(request), 0);
    bytes::put_be16(request.req_resp, RPMB_REQUEST_AUTH_WRITE);
    bytes::put_be16(request.block_count, 1);
    bytes::put_be16(request.address, static_cast<UINT16>(first + k));
    bytes::put_be32(request.write_counter, counter);
    CopyMem(request.data, const_cast<UINT8*>(data + k * RPMB_BLOCK_SIZE), RPMB_BLOCK_SIZE);
    // Must come after the fields above are filled, because the MAC covers them. The MAC field
    // itself lies before byte 228, outside the covered range, so the result can go straight into
    // the frame.
    if (EFI_ERROR(rpmb_frames_mac(&request, 1, key, request.key_mac))) return EFI_INVALID_PARAMETER;
    rpmb_data_frame response;
    SetMem(&response, sizeof(response), 0);
    status = exchange(link, RPMB_OP_WRITE_DATA, &request, true, true, &response, 1,
                      RPMB_RESPONSE_AUTH_WRITE, result);
    if (EFI_ERROR(status)) return status;
    // The answer's MAC is what proves the write happened: without it a forged "done" would
    // pass for a recorded block.
    if (!rpmb_frames_mac_check(&response, 1, key)) {
      *result = RPMB_RES_AUTH_FAILURE;
      log_error(W("RPMB write response failed authentication\n"));
      return EFI_ABORTED;
    }
    UINT32 returned = bytes::be32(response.write_counter);
    // A completed write raises the device's counter: after a request with 41 an answer of 42 is
    // accepted, while 41 or less means that nothing was recorded.
    if (returned <= counter) {
      status = EFI_ABORTED;
      const CHAR16* message = link->messages ? link->messages->counter_not_incremented : nullptr;
      if (message) log_error(message, returned, status);
      return status;
    }
    // Follows the device's count without another counter read: starting at 41, three blocks go out
    // with 41, 42 and 43.
    counter++;
  }
  return EFI_SUCCESS;
}
