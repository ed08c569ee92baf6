// libFuzzer target: the crash-mode parsers alone, over nothing but the bytes they are
// given: the ADB message header and payload checks with the payload byte sum, the OPEN
// split into service name and arguments, the sync request header and the dump-source
// path split. Each result is checked against a plain reading of the same bytes.
//
// The first input byte chooses the parser (its value modulo 4): 0 a header and the
// payload behind it, 1 an OPEN payload, 2 a sync request, 3 a dump-source path.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "adb/adb_message.h"
#include "adb/dump_source_path.h"
#include "adb/sync_service_request.h"

namespace {

UINT32 le32_at(const std::vector<uint8_t>& bytes, size_t at) {
  return UINT32(bytes[at]) | UINT32(bytes[at + 1]) << 8 | UINT32(bytes[at + 2]) << 16 |
         UINT32(bytes[at + 3]) << 24;
}

// The text of the bytes: up to their first NUL.
size_t text_length(const std::vector<uint8_t>& bytes) {
  return bytes.empty() ? 0 : strnlen(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void check_message(const std::vector<uint8_t>& bytes) {
  byte_view view(bytes.data(), bytes.size());
  adb_msg_header h;
  if (!adb_read_header(view, &h)) {
    if (bytes.size() >= sizeof h) std::abort();
    return;
  }
  if (h.command != le32_at(bytes, 0) || h.data_length != le32_at(bytes, 12) ||
      h.magic != le32_at(bytes, 20))
    std::abort();
  adb_header_check check = adb_check_header(h);
  if ((check == adb_header_check::bad_magic) != (h.magic != ~h.command)) std::abort();
  if (check == adb_header_check::too_long && h.data_length <= ADB_RX_BUFFER_SIZE) std::abort();
  if (check != adb_header_check::ok) return;

  byte_view payload = view.from(sizeof h);
  UINT32 sum = 0;
  for (size_t i = 0; i < payload.size(); i++) sum += payload[i];
  if (adb_byte_sum(payload) != sum) std::abort();
  adb_payload_check verdict = adb_check_payload(h, payload);
  adb_payload_check expected = payload.size() != h.data_length ? adb_payload_check::wrong_length
                               : sum != h.data_check           ? adb_payload_check::corrupted
                                                               : adb_payload_check::ok;
  if (verdict != expected) std::abort();
}

void check_open(const std::vector<uint8_t>& bytes) {
  byte_view view(bytes.data(), bytes.size());
  adb_open_request request;
  if (!adb_parse_open(view, &request)) {
    if (!bytes.empty()) std::abort();
    return;
  }
  size_t text = text_length(bytes);
  const void* colon = text ? memchr(bytes.data(), ':', text) : nullptr;
  size_t name = colon ? static_cast<const uint8_t*>(colon) - bytes.data() : text;
  if (request.name.size() != name || request.has_arguments != (colon != nullptr)) std::abort();
  if (name && request.name.data() != bytes.data()) std::abort();
  size_t arguments = colon ? text - name - 1 : 0;
  if (request.arguments.size() != arguments) std::abort();
  if (arguments && request.arguments.data() != bytes.data() + name + 1) std::abort();
}

void check_sync(const std::vector<uint8_t>& bytes) {
  byte_view view(bytes.data(), bytes.size());
  sync_request request;
  bool parsed = sync_parse_request(view, &request);
  if (bytes.size() < SYNC_HEADER_SIZE) {
    if (parsed) std::abort();
    return;
  }
  UINT32 length = le32_at(bytes, 4);
  bool follows = bytes.size() > SYNC_HEADER_SIZE;
  bool fits = !follows || length <= bytes.size() - SYNC_HEADER_SIZE;
  if (parsed != fits) std::abort();
  if (!parsed) return;
  if (request.id != le32_at(bytes, 0) || request.path_follows != follows) std::abort();
  if (follows && request.path.size() != length) std::abort();
  if (!follows && !request.path.empty()) std::abort();
  if (length && follows && request.path.data() != bytes.data() + SYNC_HEADER_SIZE) std::abort();
}

void check_path(const std::vector<uint8_t>& bytes) {
  byte_view view(bytes.data(), bytes.size());
  static dump_path path;
  EFI_STATUS status = dump_path_split(view, &path);
  size_t text = text_length(bytes);
  // The words, as a plain split of the text reads them.
  std::vector<std::vector<uint8_t>> words;
  for (size_t i = 0; i < text;) {
    while (i < text && bytes[i] == ':') i++;
    size_t start = i;
    while (i < text && bytes[i] != ':') i++;
    if (i > start) words.emplace_back(bytes.begin() + start, bytes.begin() + i);
  }
  bool valid = text <= DUMP_MAX_PATH && !words.empty() && words.size() <= DUMP_MAX_WORDS + 1;
  if (EFI_ERROR(status) == valid) std::abort();

  byte_view name = dump_path_name(view);
  if (words.empty() ? !name.empty()
                    : name.size() != words[0].size() ||
                          memcmp(name.data(), words[0].data(), name.size()) != 0)
    std::abort();
  if (!valid) return;
  if (path.count != words.size()) std::abort();
  for (size_t i = 0; i < words.size(); i++) {
    if (strlen(path.words[i]) != words[i].size() ||
        memcmp(path.words[i], words[i].data(), words[i].size()) != 0)
      std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // Exact-size copies, so that any read past the bytes is caught.
  std::vector<uint8_t> bytes(data + 1, data + size);
  switch (data[0] % 4) {
    case 0:
      check_message(bytes);
      break;
    case 1:
      check_open(bytes);
      break;
    case 2:
      check_sync(bytes);
      break;
    default:
      check_path(bytes);
      break;
  }
  return 0;
}
