// Requests of the sync service as bytes (see sync_service_request.h).
#include "adb/sync_service_request.h"

// Decodes the header's two words before filling the record, so a message under 8 bytes leaves it
// untouched.
bool sync_parse_request(byte_view message, sync_request* request) {
  UINT32 id = 0, path_length = 0;
  if (!request || !message.le32(0, &id) || !message.le32(4, &path_length)) return false;
  request->id = id;
  request->path_follows = message.size() > SYNC_HEADER_SIZE;
  request->path = byte_view();
  // With exactly 8 bytes the stated path length goes unchecked.
  if (!request->path_follows) return true;
  return message.sub(SYNC_HEADER_SIZE, path_length, &request->path);
}
