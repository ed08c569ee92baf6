// The machine's RPMB, its protocol: the JEDEC request and response frames over the store,
// with the HMAC-SHA256 of every authenticated exchange and the RPMB faults of --fault.
#include <openssl/hmac.h>

#include <cstring>

#include "efi/bytes.h"
#include "machine/devices/virtio_rpmb.h"
#include "machine/devices/virtio_rpmb_frame.h"

namespace machine {

namespace {

using namespace rpmb_frame;
using bytes::be16;
using bytes::be32;
using bytes::put_be16;
using bytes::put_be32;

// These codes go into the F_RESULT field of a response frame, and write_data returns them
// unchanged to deliver.
constexpr uint16_t RES_OK = 0;
constexpr uint16_t RES_GENERAL = 1;
constexpr uint16_t RES_AUTH = 2;
constexpr uint16_t RES_COUNTER = 3;
constexpr uint16_t RES_ADDRESS = 4;
constexpr uint16_t RES_WRITE = 5;
constexpr uint16_t RES_READ = 6;
constexpr uint16_t RES_NO_KEY = 7;
// A flag rather than a code of its own: write_data ORs it onto RES_WRITE, so a write refused at
// the end of the counter is answered with 0x0085.
constexpr uint16_t RES_COUNTER_EXPIRED = 0x0080;

// HMAC-SHA256 over bytes 228..511 of each of n frames. false when it cannot be computed.
bool frames_mac(const uint8_t key[32], const uint8_t* frames, size_t n, uint8_t out[32]) {
  HMAC_CTX ctx;
  HMAC_CTX_init(&ctx);
  // The first failing step clears ok and the later ones are skipped, but the context is still
  // cleaned up on the single way out.
  bool ok = HMAC_Init_ex(&ctx, key, 32, EVP_sha256(), nullptr) == 1;
  for (size_t i = 0; ok && i < n; ++i)
    ok = HMAC_Update(&ctx, frames + i * rpmb_engine::FRAME_SIZE + F_DATA,
                     rpmb_engine::FRAME_SIZE - F_DATA) == 1;
  unsigned length = 0;
  ok = ok && HMAC_Final(&ctx, out, &length) == 1 && length == 32;
  HMAC_CTX_cleanup(&ctx);
  return ok;
}

// Constant-time comparison of two MACs.
bool mac_equal(const uint8_t* a, const uint8_t* b) {
  uint8_t diff = 0;
  // Every byte is looked at even after a difference, so the time taken does not tell where the
  // MACs part.
  for (size_t i = 0; i < 32; ++i) diff |= uint8_t(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

// Starts a fresh one-frame response, zero but for type and result, so a caller adds nonce,
// counter, address and MAC only afterwards. With ready false the frame is parked until REQ_RESULT
// asks for it. A read that was waiting is dropped.
void rpmb_engine::answer(uint16_t type, uint16_t result, bool ready) {
  response_.assign(FRAME_SIZE, 0);
  put_be16(response_.data() + F_TYPE, type);
  put_be16(response_.data() + F_RESULT, result);
  response_ready_ = ready;
  read_pending_ = false;
}

// One MAC covers all n frames and sits in the last one. The MAC field lies below F_DATA, outside
// the bytes hashed, so storing it does not change what it covers. Without a programmed key the
// field is left as it was.
void rpmb_engine::mac_frames(uint8_t* frames, size_t n) const {
  if (!store_->key_programmed() || n == 0) return;
  uint8_t* last = frames + (n - 1) * FRAME_SIZE;
  if (!frames_mac(store_->key(), frames, n, last + F_KEY_MAC)) std::memset(last + F_KEY_MAC, 0, 32);
}

// Checks a write of n frames, n at least 1, and carries it out only when store is true. With store
// false all the checks still run, so the caller learns what the result would have been. The order
// of the checks decides which error is reported when several apply.
uint16_t rpmb_engine::write_data(const uint8_t* frames, size_t n, bool reliable, bool store) {
  const uint8_t* first = frames;
  const uint8_t* last = frames + (n - 1) * FRAME_SIZE;
  uint16_t address = be16(first + F_ADDRESS);
  uint16_t count = be16(first + F_COUNT);
  if (!reliable || count != n) return RES_GENERAL;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* f = frames + i * FRAME_SIZE;
    // All frames of one write repeat the same address, count and counter; only data and nonce may
    // differ, and the MAC is taken from the last frame alone.
    if (be16(f + F_TYPE) != REQ_WRITE || be16(f + F_ADDRESS) != address ||
        be16(f + F_COUNT) != count || be32(f + F_COUNTER) != be32(first + F_COUNTER))
      return RES_GENERAL;
  }
  if (!store_->key_programmed()) return RES_NO_KEY;
  uint8_t mac[32];
  if (!frames_mac(store_->key(), frames, n, mac)) return RES_GENERAL;
  // Ahead of the counter and address checks, so a request with a wrong MAC gets RES_AUTH whatever
  // else it holds.
  if (!mac_equal(mac, last + F_KEY_MAC)) return RES_AUTH;
  // A successful write moves the counter on by one, so the same frames sent again carry the old
  // value and end here.
  if (be32(first + F_COUNTER) != store_->counter()) return RES_COUNTER;
  // Summed in more than 16 bits: address 65535 with 2 frames gives 65537 and is refused on a
  // 65,536-block store, where a 16-bit sum would wrap to 1 and pass.
  if (uint32_t(address) + n > store_->blocks()) return RES_ADDRESS;
  if (store_->counter() == 0xFFFFFFFFu) return RES_WRITE | RES_COUNTER_EXPIRED;
  if (!store) return RES_OK;
  std::vector<uint8_t> data(n * rpmb_store::BLOCK_SIZE);
  for (size_t i = 0; i < n; ++i)
    std::memcpy(data.data() + i * rpmb_store::BLOCK_SIZE, frames + i * FRAME_SIZE + F_DATA,
                rpmb_store::BLOCK_SIZE);
  return store_->write_blocks(address, uint32_t(n), data.data()) ? RES_OK : RES_WRITE;
}

// Takes one request and prepares what the next collect returns. Key programming and writes park
// their response until REQ_RESULT, counter reads are answered at once, and a data read is only
// noted here.
void rpmb_engine::deliver(const uint8_t* frames, size_t n, bool reliable) {
  if (n == 0) return;
  uint16_t type = be16(frames + F_TYPE);
  switch (type) {
    case REQ_PROGRAM_KEY: {
      uint16_t result = RES_OK;
      if (n != 1 || !reliable || store_->key_programmed())
        result = RES_GENERAL;
      else if (!spoilt_ && !store_->program_key(frames + F_KEY_MAC))
        result = RES_WRITE;
      answer(0x0100, result, false);
      return;
    }
    case REQ_COUNTER: {
      if (n != 1) {
        answer(0x0200, RES_GENERAL, true);
        return;
      }
      answer(0x0200, store_->key_programmed() ? RES_OK : RES_NO_KEY, true);
      // Must follow answer, which zeroes the frame, and precede mac_frames, because the nonce is
      // part of the hashed bytes.
      std::memcpy(response_.data() + F_NONCE, frames + F_NONCE, 16);
      if (store_->key_programmed()) {
        put_be32(response_.data() + F_COUNTER, store_->counter());
        mac_frames(response_.data(), 1);
      }
      return;
    }
    case REQ_WRITE: {
      uint16_t result = write_data(frames, n, reliable, !spoilt_);
      answer(0x0300, result, false);
      // An exchange that is not carried out answers as if it had been.
      uint32_t counter = store_->counter();
      // A stored write has already moved the counter in the store, so only the skipped one needs
      // the step added here.
      if (spoilt_ && result == RES_OK) ++counter;
      put_be32(response_.data() + F_COUNTER, counter);
      put_be16(response_.data() + F_ADDRESS, be16(frames + F_ADDRESS));
      mac_frames(response_.data(), 1);
      return;
    }
    case REQ_READ:
      if (n != 1) {
        answer(0x0400, RES_GENERAL, true);
        return;
      }
      // The number of blocks is not known yet: it is the number of frames collect is given.
      // Address and nonce are kept until then.
      response_.clear();
      response_ready_ = true;
      read_pending_ = true;
      std::memcpy(read_nonce_, frames + F_NONCE, 16);
      read_address_ = be16(frames + F_ADDRESS);
      return;
    case REQ_RESULT:
      // The response of the last key programming or write becomes readable.
      if (!response_.empty() && !response_ready_ && n == 1) {
        response_ready_ = true;
        return;
      }
      answer(0, RES_GENERAL, true);
      return;
    default:
      answer(0, RES_GENERAL, true);
      return;
  }
}

// Fills the caller's n frames with the waiting response and consumes it, so a second collect
// without a new request yields RES_GENERAL. A data read is carried out here, one block for each
// frame.
void rpmb_engine::collect(uint8_t* frames, size_t n) {
  if (n == 0) return;
  std::memset(frames, 0, n * FRAME_SIZE);
  if (!response_ready_) {
    put_be16(frames + F_RESULT, RES_GENERAL);
  } else if (read_pending_) {
    uint16_t result = RES_OK;
    std::vector<uint8_t> data(n * rpmb_store::BLOCK_SIZE, 0);
    if (!store_->key_programmed())
      result = RES_NO_KEY;
    else if (uint32_t(read_address_) + n > store_->blocks())
      result = RES_ADDRESS;
    else if (!store_->read_blocks(read_address_, uint32_t(n), data.data()))
      result = RES_READ;
    // A failed read still fills every frame with nonce, address, count and result, leaving the
    // data zero, and is signed like a good one.
    for (size_t i = 0; i < n; ++i) {
      uint8_t* f = frames + i * FRAME_SIZE;
      if (result == RES_OK)
        std::memcpy(f + F_DATA, data.data() + i * rpmb_store::BLOCK_SIZE, rpmb_store::BLOCK_SIZE);
      std::memcpy(f + F_NONCE, read_nonce_, 16);
      put_be16(f + F_ADDRESS, read_address_);
      put_be16(f + F_COUNT, uint16_t(n));
      put_be16(f + F_RESULT, result);
      put_be16(f + F_TYPE, 0x0400);
    }
    mac_frames(frames, n);
  } else {
    std::memcpy(frames, response_.data(), FRAME_SIZE);
  }
  response_.clear();
  response_ready_ = false;
  read_pending_ = false;
  if (spoilt_) spoil(frames, n);
}

// Arms one fault for the next response collected. Until then deliver also keeps key programming
// and writes away from the store.
void rpmb_engine::spoil_next(fault_kind kind, uint16_t result) {
  spoilt_ = true;
  spoil_kind_ = kind;
  spoil_result_ = result;
}

void rpmb_engine::spoil(uint8_t* frames, size_t n) {
  spoilt_ = false;
  uint8_t* last = frames + (n - 1) * FRAME_SIZE;
  // Returns before the MAC is recomputed below, since a fresh MAC would undo this fault.
  if (spoil_kind_ == fault_kind::rpmb_bad_mac) {
    last[F_KEY_MAC] ^= 0x5A;
    return;
  }
  for (size_t i = 0; i < n; ++i) {
    uint8_t* f = frames + i * FRAME_SIZE;
    switch (spoil_kind_) {
      case fault_kind::rpmb_stale_counter:
        put_be32(f + F_COUNTER, be32(f + F_COUNTER) - 1);
        break;
      case fault_kind::rpmb_bad_nonce:
        for (size_t k = 0; k < 16; ++k) f[F_NONCE + k] ^= 0xA5;
        break;
      case fault_kind::rpmb_result:
        put_be16(f + F_RESULT, spoil_result_);
        break;
      default:
        break;
    }
  }
  // Everything but the MAC is wrong: the answer authenticates. A key-programming answer
  // carries no MAC.
  if (be16(last + F_TYPE) != 0x0100) mac_frames(frames, n);
}

}  // namespace machine
