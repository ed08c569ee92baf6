// The file system, image loader and partition handles of esp_double.h.
#include "unit/common/esp_double.h"

namespace fs_double {

// Stands in for the firmware's file and image services with an in-memory tree of nodes. An open
// hands out a protocol table that is the first member of a record, so the static callbacks cast
// the pointer back to reach the record, its node and its file system. The image loader swaps its
// own functions into the boot services, finds a file system by comparing device paths, and reads
// the program straight from that tree. Partition handles join a disk's Block I/O to such a file
// system under one device path. Calls are logged in plain members, mostly before their arguments
// are checked, so that a test can also see refused ones.
std::string narrow(const CHAR16* s) {
  std::string out;
  for (; s && *s; s++) out += char(*s);
  return out;
}

std::string lower(std::string s) {
  for (char& c : s) c = char(tolower(static_cast<unsigned char>(c)));
  return s;
}

// The child is held by pointer, so the returned node keeps its address when later additions make
// the vector grow. Duplicate names are not looked for here; callers that care call find first.
fs_node* fs_node::add(const std::string& child, bool is_dir, std::vector<UINT8> bytes) {
  children.push_back(std::make_unique<fs_node>());
  fs_node* n = children.back().get();
  n->name = child;
  n->dir = is_dir;
  n->data = std::move(bytes);
  n->parent = this;
  return n;
}

fs_node* fs_node::find(const std::string& child) {
  for (auto& c : children)
    if (lower(c->name) == lower(child)) return c.get();
  return nullptr;
}

fs_node* fs_node::at(const std::string& path) {
  fs_node* node = this;
  size_t start = 0;
  // The step past the last part sets start to size + 1, which ends the loop. Empty parts are
  // skipped, so "/a//b" and "a/b" name the same node and "" names this one. Here "." and ".." are
  // ordinary names, unlike in file_open.
  while (node && start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    // A file in the middle of the path has nothing below it, so the walk ends with null.
    if (!part.empty()) node = node->dir ? node->find(part) : nullptr;
    start = end + 1;
  }
  return node;
}

fs_node* fs_node::put(const std::string& path, std::vector<UINT8> bytes) {
  fs_node* node = this;
  size_t start = 0;
  for (;;) {
    size_t end = path.find_first_of("/\\", start);
    std::string part =
        path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // The part after the last separator is the file; those before it are directories. For
    // "EFI/BOOT/x.efi" the loop finds or adds EFI, then BOOT, and sets the data of x.efi,
    // replacing what an existing file held.
    if (end == std::string::npos) {
      fs_node* file = node->find(part);
      if (!file) file = node->add(part, false);
      file->data = std::move(bytes);
      return file;
    }
    if (!part.empty()) {
      fs_node* sub = node->find(part);
      node = sub ? sub : node->add(part, true);
    }
    start = end + 1;
  }
}

// Sums this node's own data and that of the subtree. Deleted nodes have left the tree and no
// longer count, so a delete frees room for file_write.
UINT64 fs_node::bytes_below() const {
  UINT64 total = data.size();
  for (auto& c : children) total += c->bytes_below();
  return total;
}

// The record stays in files after a close. That keeps the pointer valid, so a late call or a
// second close is reported as a test failure and open_count can tell open handles from closed
// ones.
EFI_FILE_PROTOCOL* file_system::make(fs_node* node, UINT64 mode) {
  files.push_back(std::make_unique<open_file>());
  open_file* f = files.back().get();
  f->fs = this;
  f->node = node;
  f->mode = mode;
  EFI_FILE_PROTOCOL& p = f->proto;
  p = EFI_FILE_PROTOCOL{};
  p.Revision = EFI_FILE_PROTOCOL_REVISION;
  p.Open = file_open;
  p.Close = file_close;
  p.Delete = file_delete;
  p.Read = file_read;
  p.Write = file_write;
  p.GetPosition = get_position;
  p.SetPosition = set_position;
  p.GetInfo = get_info;
  p.SetInfo = set_info;
  p.Flush = flush;
  return &p;
}

// Accepts only pointers that make handed out. A closed handle fails the test but the call still
// goes on, which works because both the record and its node are kept.
open_file* file_system::of(EFI_FILE_PROTOCOL* p) {
  open_file* f = reinterpret_cast<open_file*>(p);
  if (!f->open) ADD_FAILURE() << "call on a closed file: " << f->node->name;
  return f;
}

EFI_STATUS EFIAPI file_system::open_volume(EFI_FILE_IO_INTERFACE* self, EFI_FILE_PROTOCOL** root) {
  file_system* fs = reinterpret_cast<file_system*>(self);
  fs->volumes_opened++;
  *root = fs->make(&fs->root, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE);
  return EFI_SUCCESS;
}

// Checks one component. The backslash is not in the list because file_open has already split the
// path at it. Control characters are tested first, which also keeps a zero byte from matching the
// terminator that strchr would find.
bool file_system::valid_name(const std::string& part) {
  if (part.size() > 255) return false;
  for (char c : part)
    if (static_cast<unsigned char>(c) < 0x20 || strchr("\"*:<>?|/", c)) return false;
  return true;
}

EFI_STATUS EFIAPI file_system::file_open(EFI_FILE_PROTOCOL* self, EFI_FILE_PROTOCOL** out,
                                         CHAR16* name, UINT64 mode, UINT64 attributes) {
  open_file* f = of(self);
  file_system* fs = f->fs;
  std::string path = narrow(name);
  // Logged before any check, so refused opens appear in both lists too.
  fs->opened.push_back(path);
  fs->opens.push_back({path, mode, attributes});
  const UINT64 rw = EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE;
  // Three modes are accepted: read, read with write, and read with write and create. Write alone
  // or create without write is refused.
  if (mode != EFI_FILE_MODE_READ && mode != rw && mode != (rw | EFI_FILE_MODE_CREATE))
    return EFI_INVALID_PARAMETER;
  if (!f->node->dir) return EFI_NOT_FOUND;
  fs_node* node = f->node;
  size_t start = 0;
  // A leading separator restarts at the root whatever directory self is. The name "\" alone leaves
  // one empty part and so opens the root itself.
  if (!path.empty() && path[0] == '\\') {
    node = &fs->root;
    start = 1;
  }
  for (;;) {
    size_t end = path.find('\\', start);
    bool last = end == std::string::npos;
    std::string part = path.substr(start, last ? std::string::npos : end - start);
    if (part == "..") {
      // The root has no parent, so climbing above it finds nothing.
      if (!node->parent) return EFI_NOT_FOUND;
      node = node->parent;
    } else if (!part.empty() && part != ".") {
      if (!valid_name(part)) return EFI_INVALID_PARAMETER;
      fs_node* child = node->dir ? node->find(part) : nullptr;
      if (!child) {
        // Only the last component can be created; a missing directory on the way is an error. An
        // existing child is opened as it is, and attributes are then not looked at.
        if (!last || !(mode & EFI_FILE_MODE_CREATE) || !node->dir) return EFI_NOT_FOUND;
        child = node->add(part, (attributes & EFI_FILE_DIRECTORY) != 0);
      }
      node = child;
    }
    if (last) break;
    start = end + 1;
  }
  // Both flags are tested on the node the path ends at, not on the directories passed on the way.
  if (node->unopenable) return EFI_ACCESS_DENIED;
  if (node->read_only && (mode & EFI_FILE_MODE_WRITE)) return EFI_ACCESS_DENIED;
  *out = fs->make(node, mode);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI file_system::file_close(EFI_FILE_PROTOCOL* self) {
  open_file* f = reinterpret_cast<open_file*>(self);
  // Does not go through of, so that a second close gets a message of its own.
  if (!f->open) ADD_FAILURE() << "closed twice: " << f->node->name;
  f->open = false;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI file_system::file_delete(EFI_FILE_PROTOCOL* self) {
  open_file* f = of(self);
  // The handle is closed even when the delete is refused below, so the caller must not close it
  // again.
  f->open = false;
  fs_node* node = f->node;
  // Refused for the root, for a directory that still has children and for a handle opened without
  // write access. The answer is a warning code, which EFI_ERROR does not count as an error.
  if (node->undeletable || !node->parent || !node->children.empty() ||
      !(f->mode & EFI_FILE_MODE_WRITE))
    return EFI_WARN_DELETE_FAILURE;
  f->fs->deleted.push_back(node->name);
  auto& siblings = node->parent->children;
  for (auto it = siblings.begin(); it != siblings.end(); ++it) {
    if (it->get() == node) {
      // Ownership moves to removed before the empty slot is erased, so other handles open on this
      // node still point at live memory. The loop must then stop, as erase invalidates the
      // iterator.
      f->fs->removed.push_back(std::move(*it));
      siblings.erase(it);
      break;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI file_system::file_read(EFI_FILE_PROTOCOL* self, UINTN* size, void* buffer) {
  open_file* f = of(self);
  if (!f->node->dir) {
    const std::vector<UINT8>& data = f->node->data;
    // Clamping to the file's size keeps the subtraction below from wrapping. With 10 bytes of
    // data, position 8 and a request for 4, n is 2; at the end n is 0 and the call still succeeds.
    UINT64 at = std::min<UINT64>(f->position, data.size());
    UINTN n = std::min<UINTN>(*size, data.size() - at);
    if (n) memcpy(buffer, data.data() + at, n);
    f->position = at + n;
    *size = n;
    return EFI_SUCCESS;
  }
  // A directory read gives one entry a call, and a size of 0 with success marks the end of the
  // list.
  if (f->next >= f->node->children.size()) {
    *size = 0;
    return EFI_SUCCESS;
  }
  const fs_node& c = *f->node->children[f->next];
  // The name takes two bytes a character plus a terminator: "BOOT" adds 10 bytes to the fixed
  // part.
  UINTN need = SIZE_OF_EFI_FILE_INFO + (c.name.size() + 1) * sizeof(CHAR16);
  // next does not move here, so a retry with a larger buffer gets the same entry.
  if (*size < need) {
    *size = need;
    return EFI_BUFFER_TOO_SMALL;
  }
  fill_info(c, buffer, need);
  *size = need;
  f->next++;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI file_system::file_write(EFI_FILE_PROTOCOL* self, UINTN* size, void* buffer) {
  open_file* f = of(self);
  f->fs->writes++;
  if (f->node->dir) return EFI_UNSUPPORTED;
  if (!(f->mode & EFI_FILE_MODE_WRITE)) return EFI_ACCESS_DENIED;
  std::vector<UINT8>& data = f->node->data;
  UINT64 end = f->position + *size;
  // Overwriting existing bytes costs no room. For a file of 20 bytes, a write of 10 at position 15
  // ends at 25 and grows the volume by 5. The test against capacity comes before the resize, so a
  // refused write leaves data and position alone.
  UINT64 growth = end > data.size() ? end - data.size() : 0;
  if (f->fs->root.bytes_below() + growth > f->fs->capacity) return EFI_VOLUME_FULL;
  // When the position lies past the old end, resize fills the gap with zeros.
  if (end > data.size()) data.resize(end);
  if (*size) memcpy(data.data() + f->position, buffer, *size);
  f->position = end;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI file_system::get_position(EFI_FILE_PROTOCOL* self, UINT64* position) {
  open_file* f = of(self);
  if (f->node->dir) return EFI_UNSUPPORTED;
  *position = f->position;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI file_system::set_position(EFI_FILE_PROTOCOL* self, UINT64 position) {
  open_file* f = of(self);
  if (f->node->dir) {
    // A directory can only be rewound, which starts the listing again from its first child.
    if (position) return EFI_UNSUPPORTED;
    f->next = 0;
    return EFI_SUCCESS;
  }
  // The all-ones position means the end of the file. Other values are stored unchecked, even
  // beyond the end.
  f->position = position == ~UINT64(0) ? f->node->data.size() : position;
  return EFI_SUCCESS;
}

// The buffer must hold size bytes, and size must cover the name and its terminator as get_info and
// file_read compute it. Starting from zeros supplies that terminator and leaves the fields not set
// here at zero.
void file_system::fill_info(const fs_node& n, void* buffer, UINTN size) {
  std::vector<UINT8> entry(size, 0);
  EFI_FILE_INFO* info = reinterpret_cast<EFI_FILE_INFO*>(entry.data());
  info->Size = size;
  info->FileSize = n.data.size();
  info->PhysicalSize = n.data.size();
  info->Attribute = (n.dir ? EFI_FILE_DIRECTORY : 0) | (n.read_only ? EFI_FILE_READ_ONLY : 0);
  // Going through UINT8 stops sign extension: the byte 0xE9 becomes 0x00E9 and not 0xFFE9.
  for (size_t i = 0; i < n.name.size(); i++) info->FileName[i] = CHAR16(UINT8(n.name[i]));
  memcpy(buffer, entry.data(), size);
}

EFI_STATUS EFIAPI file_system::get_info(EFI_FILE_PROTOCOL* self, EFI_GUID* type, UINTN* size,
                                        void* buffer) {
  open_file* f = of(self);
  if (memcmp(type, &GenericFileInfo, sizeof(EFI_GUID)) != 0) return EFI_UNSUPPORTED;
  UINTN need = SIZE_OF_EFI_FILE_INFO + (f->node->name.size() + 1) * sizeof(CHAR16);
  if (*size < need) {
    *size = need;
    return EFI_BUFFER_TOO_SMALL;
  }
  fill_info(*f->node, buffer, need);
  *size = need;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI file_system::set_info(EFI_FILE_PROTOCOL* self, EFI_GUID* type, UINTN size,
                                        void* buffer) {
  open_file* f = of(self);
  f->fs->set_infos++;
  if (memcmp(type, &GenericFileInfo, sizeof(EFI_GUID)) != 0) return EFI_UNSUPPORTED;
  // The smallest valid record has a name of just the terminator.
  if (size < SIZE_OF_EFI_FILE_INFO + sizeof(CHAR16)) return EFI_BAD_BUFFER_SIZE;
  const EFI_FILE_INFO* info = static_cast<const EFI_FILE_INFO*>(buffer);
  if (info->Size != size) return EFI_BAD_BUFFER_SIZE;
  // The name must be the node's present one, since a different name would ask for a rename.
  if (lower(narrow(info->FileName)) != lower(f->node->name)) return EFI_ACCESS_DENIED;
  if (!(f->mode & EFI_FILE_MODE_WRITE)) return EFI_ACCESS_DENIED;
  if (f->node->dir) return info->FileSize == 0 ? EFI_SUCCESS : EFI_ACCESS_DENIED;
  // Cuts the file or extends it with zeros; the handle's position stays where it was.
  f->node->data.resize(info->FileSize);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI file_system::flush(EFI_FILE_PROTOCOL* self) { return of(self)->fs->flush_result; }

std::string file_node_text(const EFI_DEVICE_PATH* path) {
  std::string text;
  const UINT8* p = reinterpret_cast<const UINT8*>(path);
  // The walk is bounded to 64 nodes, so a path without an end node cannot keep it running.
  for (int guard = 0; guard < 64; guard++) {
    // Lengths are put together from bytes, low byte first, because nodes in a packed path need not
    // be aligned.
    UINT16 length = UINT16(p[2] | p[3] << 8);
    if (p[0] == END_DEVICE_PATH_TYPE || length < 4) break;
    if (p[0] == MEDIA_DEVICE_PATH && p[1] == MEDIA_FILEPATH_DP) {
      // Each file node replaces the text of an earlier one, so the last one wins.
      text.clear();
      for (UINT16 i = 4; i + 1 < length; i += 2) {
        CHAR16 c = CHAR16(p[i] | p[i + 1] << 8);
        if (!c) break;
        text += char(c);
      }
    }
    p += length;
  }
  return text;
}

std::vector<UINT8> path_bytes(const EFI_DEVICE_PATH* path) {
  const UINT8* p = reinterpret_cast<const UINT8*>(path);
  size_t total = 0;
  for (int guard = 0; guard < 64; guard++) {
    UINT16 length = UINT16(p[total + 2] | p[total + 3] << 8);
    if (length < 4) break;
    total += length;
    // Only the end of the entire path stops the count; an end-of-instance node is counted and
    // passed. The node's length is already in total, hence the step back to look at its type.
    if (p[total - length] == END_DEVICE_PATH_TYPE &&
        p[total - length + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE)
      break;
  }
  return std::vector<UINT8>(p, p + total);
}

image_loader::image_loader() {
  saved_load = BS->LoadImage;
  saved_unload = BS->UnloadImage;
  // The boot service signatures carry no context pointer, so load and unload find their object
  // here. There can be one loader at a time, as the destructor resets this to null.
  current() = this;
  BS->LoadImage = load;
  BS->UnloadImage = unload;
}

image_loader::~image_loader() {
  BS->LoadImage = saved_load;
  BS->UnloadImage = saved_unload;
  current() = nullptr;
}

image_loader*& image_loader::current() {
  static image_loader* instance = nullptr;
  return instance;
}

EFI_HANDLE image_loader::new_image() {
  // The address of the heap integer serves as the handle. It stays allocated until the loader
  // goes, so a handle is not reused after its unload.
  images.push_back(std::make_unique<int>(0));
  live.push_back(images.back().get());
  return images.back().get();
}

EFI_FILE_IO_INTERFACE* image_loader::device_of(const std::vector<UINT8>& path) {
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  if (EFI_ERROR(BS->LocateHandleBuffer(ByProtocol, &FileSystemProtocol, nullptr, &count, &handles)))
    return nullptr;
  EFI_FILE_IO_INTERFACE* found = nullptr;
  for (UINTN i = 0; i < count && !found; i++) {
    EFI_DEVICE_PATH* dp = nullptr;
    if (EFI_ERROR(
            BS->HandleProtocol(handles[i], &DevicePathProtocol, reinterpret_cast<void**>(&dp))) ||
        !dp)
      continue;
    std::vector<UINT8> own = path_bytes(dp);
    // Guards the subtraction below against a path too short to hold an end node.
    if (own.size() < 4) continue;
    own.resize(own.size() - 4);
    // Strictly longer, because something must follow the device part. A handle path of 46 bytes is
    // compared by its first 42, and the first handle that matches ends the search.
    if (path.size() > own.size() && std::equal(own.begin(), own.end(), path.begin()))
      BS->HandleProtocol(handles[i], &FileSystemProtocol, reinterpret_cast<void**>(&found));
  }
  FreePool(handles);
  return found;
}

EFI_STATUS EFIAPI image_loader::load(BOOLEAN boot_policy, EFI_HANDLE parent, EFI_DEVICE_PATH* path,
                                     VOID* buffer, UINTN, EFI_HANDLE* image) {
  image_loader* self = current();
  std::vector<UINT8> bytes = path ? path_bytes(path) : std::vector<UINT8>();
  std::string file = path ? file_node_text(path) : "";
  // Recorded before the checks. The buffer's presence is noted but its contents are never used;
  // the program comes from the path.
  self->loads.push_back({boot_policy, parent, bytes, file, buffer != nullptr});
  if (!path || !image) return EFI_INVALID_PARAMETER;
  // Refusals come before the device lookup, so the file need not exist to be refused.
  for (auto& [name, status] : self->refuse) {
    if (lower(name) != lower(file)) continue;
    // This image also enters live, so a test can see whether the caller unloads it.
    if (status == EFI_SECURITY_VIOLATION) *image = self->new_image();
    return status;
  }
  EFI_FILE_IO_INTERFACE* fs = device_of(bytes);
  if (!fs) return EFI_NOT_FOUND;
  // The cast relies on proto being the first member, and on the file systems installed on handles
  // being these doubles.
  fs_node* node = reinterpret_cast<file_system*>(fs)->root.at(file);
  if (!node || node->dir) return EFI_NOT_FOUND;
  if (node->data.size() < 2 || node->data[0] != 'M' || node->data[1] != 'Z') return EFI_LOAD_ERROR;
  *image = self->new_image();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI image_loader::unload(EFI_HANDLE image) {
  image_loader* self = current();
  self->unloads.push_back(image);
  auto it = std::find(self->live.begin(), self->live.end(), image);
  // An unknown or already unloaded handle is refused before unload_result is considered.
  if (it == self->live.end()) return EFI_INVALID_PARAMETER;
  // A forced failure leaves the image in live, as if it were still loaded.
  if (EFI_ERROR(self->unload_result)) return self->unload_result;
  self->live.erase(it);
  return EFI_SUCCESS;
}

// The size must be at least 2 for the signature. Bytes wrap modulo 256: with seed 5, index 10
// gives 315, stored as 59. Two programs of different seeds differ at each index from 2 on.
std::vector<UINT8> program(UINT8 seed, size_t size) {
  std::vector<UINT8> v(size);
  for (size_t i = 0; i < size; i++) v[i] = UINT8(i * 31 + seed);
  v[0] = 'M';
  v[1] = 'Z';
  return v;
}

partition_handle* esp_env::add_partition(storage_test::disk_double* disk,
                                         const std::vector<UINT8>& disk_path, UINT32 number,
                                         UINT64 first, UINT64 last, file_system* fs) {
  partitions_.push_back(std::make_unique<partition_handle>());
  partition_handle* p = partitions_.back().get();
  p->media = *disk->b.bio.Media;
  p->media.LogicalPartition = TRUE;
  // Blocks are counted from the partition's start: first 2048 and last 4095 give a LastBlock of
  // 2047, while the media node gets the size 2048.
  p->media.LastBlock = last - first;
  p->bio = disk->b.bio;
  // The copied Block I/O still points at the disk's media and must be turned to the partition's
  // own copy.
  p->bio.Media = &p->media;
  std::vector<UINT8> path = disk_path;
  path.resize(path.size() - 4);  // without the end node
  std::vector<UINT8> hd =
      storage_test::path_builder().harddrive(number, first, last - first + 1).end();
  path.insert(path.end(), hd.begin(), hd.end());
  p->path = path;
  // The handle keeps pointers into p, so its path must not be resized afterwards. The record is on
  // the heap and stays put when more partitions are added; fs is not owned and must outlive its
  // use through the handle.
  install(&p->handle, DevicePathProtocol, p->path.data());
  install(&p->handle, BlockIoProtocol, &p->bio);
  if (fs) install(&p->handle, FileSystemProtocol, &fs->proto);
  return p;
}
}  // namespace fs_double
