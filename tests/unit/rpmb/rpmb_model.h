// A software RPMB that answers frames as a JEDEC RPMB does (key programmed once, write
// counter, HMAC-SHA256 with BoringSSL over bytes 228..511), with faults that a test can
// put into its responses, and the three transports the loader's backends speak: the
// virtio RPMB sequence-command buffer behind a pass-through interface, eMMC SDIO commands,
// and UFS SECURITY PROTOCOL commands.
#pragma once

#include <openssl/hmac.h>

#include <cstring>
#include <functional>
#include <vector>

#include "efi/storage_protocols.h"
#include "libvantorel/rpmb.h"

namespace rpmb_test {

using frame = rpmb_data_frame;

// Plays the device side of RPMB in memory, so that loader code can be driven through a protocol
// interface and its effects inspected. Each transport double unpacks its own command format,
// passes request frames to request() and copies what respond() returns into the caller's buffer.
// The doubles hold a plain pointer to the model, which must outlive them. Requests change the
// state or note a pending read, and the next respond() builds the answer from it. MACs on both
// sides come from one helper that joins the covered part of every frame and hashes it with the
// 32-byte key.
inline std::vector<UINT8> hmac_frames(const UINT8* key, const frame* frames, size_t n) {
  std::vector<UINT8> covered;
  for (size_t i = 0; i < n; i++) {
    const UINT8* f = reinterpret_cast<const UINT8*>(&frames[i]);
    covered.insert(covered.end(), f + RPMB_DATA_OFFSET, f + RPMB_FRAME_SIZE);
  }
  std::vector<UINT8> mac(32);
  unsigned int length = 0;
  HMAC(EVP_sha256(), key, 32, covered.data(), covered.size(), mac.data(), &length);
  mac.resize(length);
  return mac;
}

// For a write response, every value but none and bad_nonce also keeps the write from happening.
// For read responses just the frames change.
enum class fault { none, bad_mac, bad_nonce, bad_type, stuck_counter, result };

struct rpmb_model {
  bool programmed = false;
  UINT8 key[32] = {};
  UINT32 counter = 0;
  // 256 KiB in blocks of 256 bytes gives addresses 0 to 1023.
  std::vector<UINT8> data = std::vector<UINT8>(256 * 1024, 0);
  // The fault and the response type it is put into (0: every response).
  fault broken = fault::none;
  UINT16 broken_type = 0;
  UINT16 broken_result = 5;
  int key_programs = 0;
  int data_writes = 0;
  std::vector<UINT16> requests;  // request types in order

  // Stays in place after it is returned, so asking again gives the same answer until the next key
  // or data write replaces it.
  frame last_result{};   // what a result-read request returns
  frame pending_read{};  // the last counter or data read request
  bool have_read = false;

  // Sets the key directly, without the checks of a key-write frame and without counting in
  // key_programs. A test can use it to start with a programmed device.
  void program(const UINT8* k) {
    programmed = true;
    memcpy(key, k, 32);
  }
  const UINT8* block(UINT16 b) const { return data.data() + size_t(b) * 256; }

  // Frames are handled one by one, so several write frames are separate writes, each with its own
  // MAC and counter, and last_result keeps the answer to the last. The reliable flag matters just
  // for programming the key.
  void request(const frame* frames, size_t n, bool reliable) {
    for (size_t i = 0; i < n; i++) {
      const frame& f = frames[i];
      UINT16 type = bytes::be16(f.req_resp);
      requests.push_back(type);
      switch (type) {
        case RPMB_REQUEST_KEY_WRITE: {
          last_result = frame{};
          bytes::put_be16(last_result.req_resp, RPMB_RESPONSE_KEY_WRITE);
          if (!reliable || programmed) {
            bytes::put_be16(last_result.result, RPMB_RES_GENERAL_FAILURE);
          } else {
            program(f.key_mac);
            key_programs++;
          }
          break;
        }
        case RPMB_REQUEST_AUTH_WRITE: {
          last_result = frame{};
          bytes::put_be16(last_result.req_resp, RPMB_RESPONSE_AUTH_WRITE);
          memcpy(last_result.address, f.address, 2);
          UINT16 result = RPMB_RES_OK;
          UINT16 address = bytes::be16(f.address);
          // The first failing check decides the result. A frame with a valid MAC but counter 6
          // while the device is at 7 gets a counter failure, even if its address is out of range
          // too. Address 1023 is the last accepted; 1024 * 256 equals the data size and fails.
          if (!programmed)
            result = RPMB_RES_NO_AUTH_KEY;
          else if (hmac_frames(key, &f, 1) != std::vector<UINT8>(f.key_mac, f.key_mac + 32))
            result = RPMB_RES_AUTH_FAILURE;
          else if (bytes::be32(f.write_counter) != counter)
            result = RPMB_RES_COUNTER_FAILURE;
          else if (size_t(address) * 256 >= data.size())
            result = RPMB_RES_ADDR_FAILURE;
          // A broken write answer is one for a write that did not happen; a bad MAC
          // marks a forged "done", with the counter moved as a real one would be.
          bool refuse = applies(RPMB_RESPONSE_AUTH_WRITE) && broken != fault::none &&
                        broken != fault::bad_nonce;
          // With the counter at 7, a normal write stores the block and reports 8. A forged one
          // stores nothing, keeps 7 and reports 8, while stuck_counter stores nothing and reports
          // OK with 7.
          bool forged = refuse && broken == fault::bad_mac && result == RPMB_RES_OK;
          if (result == RPMB_RES_OK && !refuse) {
            memcpy(data.data() + size_t(address) * 256, f.data, 256);
            counter++;
            data_writes++;
          }
          bytes::put_be16(last_result.result, result);
          bytes::put_be32(last_result.write_counter, forged ? counter + 1 : counter);
          // Signing comes before the fault, since a bad MAC is made by flipping a bit of the
          // finished one. Without a key there is nothing to sign with.
          if (programmed) sign(&last_result, 1);
          break_response(&last_result, 1, RPMB_RESPONSE_AUTH_WRITE);
          break;
        }
        case RPMB_REQUEST_COUNTER_READ:
        case RPMB_REQUEST_AUTH_READ:
          // The answer is built in respond(), so it shows the counter, data and fault as they are
          // then.
          pending_read = f;
          have_read = true;
          break;
        case RPMB_REQUEST_RESULT_READ:
          // Dropping a pending read makes respond() return last_result instead.
          have_read = false;
          break;
        default:
          break;
      }
    }
  }

  // n must be at least 1, because the first frame is always filled. Outside a read, the remaining
  // frames stay zero.
  std::vector<frame> respond(size_t n) {
    std::vector<frame> out(n);
    if (!have_read) {
      out[0] = last_result;
      return out;
    }
    // A read is answered once; a further respond() without a new request falls back to
    // last_result.
    have_read = false;
    UINT16 type = bytes::be16(pending_read.req_resp);
    if (type == RPMB_REQUEST_COUNTER_READ) {
      frame& r = out[0];
      bytes::put_be16(r.req_resp, RPMB_RESPONSE_COUNTER_READ);
      memcpy(r.nonce, pending_read.nonce, 16);
      bytes::put_be32(r.write_counter, counter);
      bytes::put_be16(r.result, programmed ? RPMB_RES_OK : RPMB_RES_NO_AUTH_KEY);
      if (programmed) sign(out.data(), 1);
      break_response(out.data(), 1, RPMB_RESPONSE_COUNTER_READ);
      return out;
    }
    UINT16 address = bytes::be16(pending_read.address);
    for (size_t i = 0; i < n; i++) {
      frame& r = out[i];
      bytes::put_be16(r.req_resp, RPMB_RESPONSE_AUTH_READ);
      memcpy(r.nonce, pending_read.nonce, 16);
      bytes::put_be16(r.address, address);
      bytes::put_be16(r.block_count, UINT16(n));
      size_t at = (size_t(address) + i) * 256;
      // Each block is judged by itself. A read of two blocks at address 1023 gets OK in the first
      // frame and an address failure, with zero data, in the second.
      UINT16 result = !programmed         ? RPMB_RES_NO_AUTH_KEY
                      : at >= data.size() ? RPMB_RES_ADDR_FAILURE
                                          : RPMB_RES_OK;
      bytes::put_be16(r.result, result);
      if (result == RPMB_RES_OK) memcpy(r.data, data.data() + at, 256);
    }
    // One MAC covers all n frames and sits in the last, so every frame has to be complete first.
    if (programmed) sign(out.data(), n);
    break_response(out.data(), n, RPMB_RESPONSE_AUTH_READ);
    return out;
  }

 private:
  bool applies(UINT16 type) const { return broken_type == 0 || broken_type == type; }
  void sign(frame* frames, size_t n) {
    std::vector<UINT8> mac = hmac_frames(key, frames, n);
    // The MAC field lies before the covered bytes, so storing it does not change what was hashed
    // and frames can be signed again after a fault.
    memcpy(frames[n - 1].key_mac, mac.data(), 32);
  }
  void break_response(frame* frames, size_t n, UINT16 type) {
    if (broken == fault::none || !applies(type)) return;
    frame& last = frames[n - 1];
    switch (broken) {
      case fault::bad_mac:
        last.key_mac[5] ^= 0x40;
        break;
      case fault::bad_nonce:
        // In a read of several blocks, just the last frame gets the wrong nonce.
        last.nonce[3] ^= 0x01;
        break;
      case fault::bad_type:
        // The result can be another real type: a counter-read response, 0x0200, becomes 0x0300,
        // the one for a data write.
        bytes::put_be16(frames[0].req_resp, UINT16(type + 0x100));
        break;
      case fault::stuck_counter:
        bytes::put_be32(last.write_counter, counter - 0);
        break;
      case fault::result:
        bytes::put_be16(frames[0].result, broken_result);
        break;
      default:
        break;
    }
    // Apart from a broken MAC the device vouches for what it sends: a replayed or wrong
    // answer carries a valid MAC, so only the other checks can catch it.
    if (broken != fault::bad_mac && programmed) sign(frames, n);
  }
};

// ---- virtual media: the RPMB pass-through interface ----
struct sequence_call {
  UINT64 commands;
  // One pair per command, with a count of 0 already turned into 1.
  std::vector<std::pair<UINT32, UINT32>> flags_and_counts;
  UINT32 length;
  UINTN buffer;
};
struct pass_through_double {
  // Must stay the first member, because the callback casts the protocol pointer back to the whole
  // double.
  EFI_EXT_SCSI_PASS_THRU_PROTOCOL proto{};
  rpmb_model* model;
  std::vector<sequence_call> calls;
  EFI_STATUS fail = EFI_SUCCESS;
  explicit pass_through_double(rpmb_model* m) : model(m) { proto.PassThru = &pass_thru; }

  static EFI_STATUS EFIAPI pass_thru(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* self, UINT8*, UINT64,
                                     EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET* p, EFI_EVENT) {
    auto* d = reinterpret_cast<pass_through_double*>(self);
    // A set failure returns before the model sees anything, and the call is not recorded.
    if (d->fail != EFI_SUCCESS) return d->fail;
    if (p->InTransferLength == 0) return EFI_SUCCESS;
    UINT8* buffer = static_cast<UINT8*>(p->InDataBuffer);
    if (!buffer || p->InTransferLength > (4u << 20)) return EFI_INVALID_PARAMETER;
    sequence_call call{};
    memcpy(&call.commands, buffer, 8);
    call.length = p->InTransferLength;
    call.buffer = reinterpret_cast<UINTN>(buffer);
    if (call.commands < 1 || call.commands > 4) return EFI_INVALID_PARAMETER;
    // Frames start after the 8-byte command count and one 16-byte slot more than there are
    // commands: at 40 for one command, at 72 for three. Each command's frames follow those of the
    // one before.
    size_t offset = 8 + 16 * (call.commands + 1);
    for (UINT64 k = 0; k < call.commands; k++) {
      UINT32 flags, count;
      memcpy(&flags, buffer + 8 + 16 * k, 4);
      memcpy(&count, buffer + 12 + 16 * k, 4);
      if (count == 0) count = 1;
      call.flags_and_counts.push_back({flags, count});
      // The frames must lie inside the buffer the caller named.
      if (offset + size_t(count) * 512 > p->InTransferLength) return EFI_INVALID_PARAMETER;
      frame* frames = reinterpret_cast<frame*>(buffer + offset);
      // Flags 0 reads frames from the device, other values write, and 3 marks the write as
      // reliable.
      if (flags == 0) {
        std::vector<frame> answer = d->model->respond(count);
        memcpy(frames, answer.data(), count * 512);
      } else {
        d->model->request(frames, count, flags == 3);
      }
      offset += size_t(count) * 512;
    }
    d->calls.push_back(call);
    return EFI_SUCCESS;
  }
};

// ---- eMMC: SDIO commands ----
struct mmc_command {
  UINT16 index;
  UINT32 argument;
  UINT32 block_count;
};
// A transfer needs earlier commands: a SWITCH (6) that selects the RPMB partition, then a block
// count (23), then the write (25) or read (18) of exactly that many blocks.
struct mmc_double {
  EFI_SDIO_PROTOCOL proto{};
  rpmb_model* model;
  UINT8 partition_config = 0;
  UINT32 pending_count = 0;
  bool pending_reliable = false;
  std::vector<mmc_command> commands;
  // A SWITCH to this partition fails (0xFF: none).
  UINT8 fail_switch_to = 0xFF;
  explicit mmc_double(rpmb_model* m) : model(m) { proto.SendCommand = &send; }

  static EFI_STATUS EFIAPI send(EFI_SDIO_PROTOCOL* self, UINT16 index, UINT32 argument, UINT32,
                                UINT32, UINT8* buffer, UINT32 block_size, UINT32 block_count,
                                UINT32, UINT32* card_status) {
    auto* d = reinterpret_cast<mmc_double*>(self);
    d->commands.push_back({index, argument, block_count});
    *card_status = 0x900;  // ready for data, transfer state
    switch (index) {
      case 8: {
        UINT8 ext_csd[512] = {};
        // Byte 179 of the EXT_CSD register is PARTITION_CONFIG; the others read as zero.
        ext_csd[179] = d->partition_config;
        memcpy(buffer, ext_csd, 512);
        return EFI_SUCCESS;
      }
      case 6: {
        UINT8 value = UINT8(argument >> 8);
        // The whole new byte is compared, not just its partition bits: 0x4B also selects partition
        // 3 but does not match a fail_switch_to of 3. A failed switch leaves the old partition
        // selected.
        if (value == d->fail_switch_to) return EFI_DEVICE_ERROR;
        d->partition_config = value;
        return EFI_SUCCESS;
      }
      case 23:
        d->pending_count = argument & 0xFFFF;
        // Bit 31 asks for a reliable write, so 0x80000001 means one reliable block.
        d->pending_reliable = (argument >> 31) != 0;
        return EFI_SUCCESS;
      case 25:
        if ((d->partition_config & 7) != 3 || block_size != 512 || block_count != d->pending_count)
          return EFI_DEVICE_ERROR;
        d->model->request(reinterpret_cast<frame*>(buffer), block_count, d->pending_reliable);
        return EFI_SUCCESS;
      case 18: {
        if ((d->partition_config & 7) != 3 || block_count != d->pending_count)
          return EFI_DEVICE_ERROR;
        std::vector<frame> answer = d->model->respond(block_count);
        memcpy(buffer, answer.data(), block_count * 512);
        return EFI_SUCCESS;
      }
      default:
        return EFI_SUCCESS;
    }
  }
};

// ---- UFS: SECURITY PROTOCOL OUT / IN ----
struct ufs_request {
  std::vector<UINT8> cdb;
  UINT64 lun;
  UINT8 direction;
  UINT32 in_length, out_length;
  UINT64 timeout;
  std::vector<UINT8> target;
};
struct ufs_double {
  EFI_EXT_SCSI_PASS_THRU_PROTOCOL proto{};
  EFI_EXT_SCSI_PASS_THRU_MODE mode{};
  rpmb_model* model;
  std::vector<ufs_request> requests;
  explicit ufs_double(rpmb_model* m) : model(m) {
    mode.IoAlign = 8;
    // Points into this same object, so a copy of the double would still refer to the first one's
    // mode.
    proto.Mode = &mode;
    proto.PassThru = &pass_thru;
  }
  static EFI_STATUS EFIAPI pass_thru(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* self, UINT8* target,
                                     UINT64 lun, EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET* p,
                                     EFI_EVENT) {
    auto* d = reinterpret_cast<ufs_double*>(self);
    const UINT8* cdb = static_cast<const UINT8*>(p->Cdb);
    // Recorded before the command is decoded, so unsupported ones show up too. The CDB and target
    // bytes are copied, as the caller's buffers may be gone when a test looks.
    d->requests.push_back({std::vector<UINT8>(cdb, cdb + p->CdbLength), lun, p->DataDirection,
                           p->InTransferLength, p->OutTransferLength, p->Timeout,
                           std::vector<UINT8>(target, target + TARGET_MAX_BYTES)});
    if (cdb[0] == 0xB5) {
      // This command carries no reliable flag, so its writes count as reliable and a key can be
      // programmed.
      d->model->request(static_cast<frame*>(p->OutDataBuffer), p->OutTransferLength / 512, true);
      return EFI_SUCCESS;
    }
    if (cdb[0] == 0xA2) {
      // The transfer length must be a whole number of 512-byte frames, at least one, since the
      // copy below takes the full length from the answer.
      std::vector<frame> answer = d->model->respond(p->InTransferLength / 512);
      memcpy(p->InDataBuffer, answer.data(), p->InTransferLength);
      return EFI_SUCCESS;
    }
    return EFI_UNSUPPORTED;
  }
};

}  // namespace rpmb_test
