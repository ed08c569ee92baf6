// Slot verification (see avb_slot_verify.h). Everything read from a partition is
// untrusted: names, sizes and offsets from footers and descriptors are checked before
// they are used, and digests and keys are compared in constant time.
#include "avb/lib/avb_slot_verify.h"

#include "avb/lib/avb_chain_partition_descriptor.h"
#include "avb/lib/avb_cmdline.h"
#include "avb/lib/avb_descriptor.h"
#include "avb/lib/avb_footer.h"
#include "avb/lib/avb_hash_descriptor.h"
#include "avb/lib/avb_hashtree_descriptor.h"
#include "avb/lib/avb_kernel_cmdline_descriptor.h"
#include "avb/lib/avb_sysdeps.h"
#include "avb/lib/avb_util.h"

namespace {

using Result = AvbSlotVerifyResult;
// Results travel up the walk as return values. Three of them (verification, rollback index,
// rejected key) can be tolerated when the caller allows errors; the others end the walk in either
// mode.
constexpr Result OK = AVB_SLOT_VERIFY_RESULT_OK;
constexpr Result ERROR_OOM = AVB_SLOT_VERIFY_RESULT_ERROR_OOM;
constexpr Result ERROR_IO = AVB_SLOT_VERIFY_RESULT_ERROR_IO;
constexpr Result ERROR_VERIFICATION = AVB_SLOT_VERIFY_RESULT_ERROR_VERIFICATION;
constexpr Result ERROR_ROLLBACK_INDEX = AVB_SLOT_VERIFY_RESULT_ERROR_ROLLBACK_INDEX;
constexpr Result ERROR_PUBLIC_KEY_REJECTED = AVB_SLOT_VERIFY_RESULT_ERROR_PUBLIC_KEY_REJECTED;
constexpr Result ERROR_INVALID_METADATA = AVB_SLOT_VERIFY_RESULT_ERROR_INVALID_METADATA;
constexpr Result ERROR_UNSUPPORTED_VERSION = AVB_SLOT_VERIFY_RESULT_ERROR_UNSUPPORTED_VERSION;
constexpr Result ERROR_INVALID_ARGUMENT = AVB_SLOT_VERIFY_RESULT_ERROR_INVALID_ARGUMENT;

constexpr char MAIN_VBMETA[] = "vbmeta";
// Without the terminating NUL: 6, to compare with names that carry a length and no NUL.
constexpr size_t MAIN_VBMETA_LENGTH = sizeof MAIN_VBMETA - 1;
constexpr char BOOT_PARTITION[] = "boot";

// The results that ALLOW_VERIFICATION_ERROR lets the walk go on after.
bool continuable(Result r) {
  // The other results mean that data could not be read, stored or understood, so there is nothing
  // sound to go on with, whatever the flags say.
  return r == OK || r == ERROR_VERIFICATION || r == ERROR_ROLLBACK_INDEX ||
         r == ERROR_PUBLIC_KEY_REJECTED;
}

// What one walk over a slot shares.
struct walk {
  AvbOps* ops;
  // Ends with a null entry; the list itself may be null, which requests nothing.
  const char* const* requested;
  // Appended to partition names unless a descriptor opts out; empty when the device has no slots.
  const char* suffix;
  size_t suffix_length;
  // Set from ALLOW_VERIFICATION_ERROR: a continuable error is remembered and the walk goes on.
  bool allow;
  // Filled during the walk but not owned by it; avb_slot_verify holds the owner and frees a
  // half-filled one.
  AvbSlotData* data;
};

// A NUL-terminated copy of length bytes, or null.
char* copy_text(const void* bytes, size_t length) {
  // length + 1 would wrap to 0 here and the copy would run past the allocation.
  if (length == SIZE_MAX) return nullptr;
  char* text = static_cast<char*>(avb_alloc(length + 1));
  if (!text) {
    avb_error("Failed to allocate memory.\n");
    return nullptr;
  }
  avb_memcpy(text, bytes, length);
  text[length] = 0;
  return text;
}

// True when name (length bytes, not NUL-terminated) is one of the requested partitions.
// Returns that entry of the list through *match.
bool is_requested(const char* const* requested, const uint8_t* name, size_t length,
                  const char** match) {
  for (const char* const* r = requested; r && *r; r++) {
    // The length is compared first, so "boot" does not match "boot_a". A name with a NUL inside
    // cannot match either, because the list entries have none before their end.
    if (avb_strlen(*r) == length && avb_memcmp(*r, name, length) == 0) {
      *match = *r;
      return true;
    }
  }
  return false;
}

// Feeds size bytes to a digest in pieces that fit its 32-bit length.
struct any_digest {
  // Chooses which of the two contexts is live; init sets it and has to run before update, final
  // and size.
  bool sha512;
  AvbSHA256Ctx c256;
  AvbSHA512Ctx c512;

  void init(bool use_sha512) {
    sha512 = use_sha512;
    if (sha512)
      avb_sha512_init(&c512);
    else
      avb_sha256_init(&c256);
  }
  void update(const uint8_t* bytes, size_t size) {
    // 1 GiB, well inside 32 bits. An input of 2.5 GiB goes in as two pieces of 1 GiB and one of
    // 0.5 GiB; an input of 0 bytes makes no call.
    constexpr size_t piece = 1u << 30;
    while (size > 0) {
      uint32_t n = static_cast<uint32_t>(size < piece ? size : piece);
      if (sha512)
        avb_sha512_update(&c512, bytes, n);
      else
        avb_sha256_update(&c256, bytes, n);
      bytes += n;
      size -= n;
    }
  }
  const uint8_t* final() { return sha512 ? avb_sha512_final(&c512) : avb_sha256_final(&c256); }
  size_t size() const { return sha512 ? AVB_SHA512_DIGEST_SIZE : AVB_SHA256_DIGEST_SIZE; }
};

// Loads size bytes from the start of partition (name with suffix) into a new buffer.
Result load_partition(AvbOps* ops, const char* partition, uint64_t size, avb_ptr<uint8_t>* out) {
  out->reset();
  // Must come before the casts to size_t: where size_t has 32 bits, a size of 5 GiB would
  // otherwise be cut to 1 GiB.
  if (size > SIZE_MAX - 1) {
    avb_error("Failed to allocate memory.\n");
    return ERROR_OOM;
  }
  // One byte more than nothing keeps an empty partition an ordinary allocation.
  avb_ptr<uint8_t> buffer(static_cast<uint8_t*>(avb_alloc(size ? static_cast<size_t>(size) : 1)));
  if (!buffer) {
    avb_error("Failed to allocate memory.\n");
    return ERROR_OOM;
  }
  size_t count_read = 0;
  AvbIOResult io =
      ops->read_partition(ops, partition, 0, static_cast<size_t>(size), buffer.get(), &count_read);
  if (io == IO_ERROR_OOM) return ERROR_OOM;
  if (io != IO_OK) {
    avb_error(partition, ": Error loading data from partition.\n");
    return ERROR_IO;
  }
  // A short read is an error here, since the rest of the buffer would hold bytes that never came
  // from the partition. read_vbmeta, in contrast, accepts one.
  if (count_read != size) {
    avb_error(partition, ": Read incorrect number of bytes.\n");
    return ERROR_IO;
  }
  *out = std::move(buffer);
  return OK;
}

// The size of partition (name with suffix).
Result partition_size(AvbOps* ops, const char* partition, uint64_t* size) {
  AvbIOResult io = ops->get_size_of_partition(ops, partition, size);
  if (io == IO_ERROR_OOM) return ERROR_OOM;
  if (io != IO_OK) {
    avb_error(partition, ": Error determining partition size.\n");
    return ERROR_IO;
  }
  return OK;
}

// Hands data (size bytes) to the slot data as a loaded partition named name. partition
// is the name with its suffix, for the messages. The data is consumed: on failure it is
// freed.
Result add_loaded(AvbSlotData* data, const char* name, const char* partition,
                  avb_ptr<uint8_t>&& bytes, size_t size) {
  // Taking the buffer into a local is what frees it on the early returns below.
  avb_ptr<uint8_t> owned = std::move(bytes);
  if (data->num_loaded_partitions >= AVB_MAX_NUM_LOADED_PARTITIONS) {
    avb_error(partition, ": Too many loaded partitions.\n");
    return ERROR_OOM;
  }
  char* copy = avb_strdup(name);
  if (!copy) return ERROR_OOM;
  // The count goes up only after the last step that can fail, so slot_data_free, which walks up to
  // the count, never meets a half-built entry.
  AvbLoadedPartition& p = data->loaded_partitions[data->num_loaded_partitions++];
  p.partition_name = copy;
  p.data = owned.release();
  p.data_size = size;
  // Marks the buffer as allocated here, so slot_data_free releases it.
  p.preloaded = false;
  return OK;
}

// True when the NUL-padded 32-byte algorithm field names exactly name.
bool algorithm_is(const uint8_t field[32], const char* name) {
  size_t length = avb_strlen(name);
  // Comparing length + 1 bytes takes in the NUL: a field holding "sha256x" does not pass for
  // "sha256". The limit of 32 keeps that extra byte inside the field.
  return length < 32 && avb_memcmp(field, name, length + 1) == 0;
}

// Checks one hash descriptor: loads the partition it covers when requested and compares
// its digest.
Result verify_hash_descriptor(const walk& w, byte_view raw) {
  AvbHashDescriptor desc;
  if (!hash_descriptor_validate(raw, &desc)) return ERROR_INVALID_METADATA;
  // The validator has proven that name, salt and digest lie inside the descriptor.
  const uint8_t* name = raw.data() + sizeof(AvbHashDescriptor);
  // The three parts lie back to back without padding, so each start is the previous start plus the
  // previous length.
  const uint8_t* salt = name + desc.partition_name_len;
  const uint8_t* digest = salt + desc.salt_len;
  if (!validate_utf8(name, desc.partition_name_len)) {
    avb_error("Partition name is not valid UTF-8.\n");
    return ERROR_INVALID_METADATA;
  }
  const char* requested_name = nullptr;
  // A partition nobody asked for is neither loaded nor hashed, and its descriptor counts as OK.
  // The match also supplies the NUL-terminated name that add_loaded copies later.
  if (!is_requested(w.requested, name, desc.partition_name_len, &requested_name)) return OK;

  char partition[AVB_PART_NAME_MAX_SIZE];
  const char* name_text = reinterpret_cast<const char*>(name);
  // The usual case puts the slot suffix on the name: "boot" with "_a" reads partition "boot_a".
  // With the flag set the name is used as it stands, whatever the slot.
  if (!(desc.flags & AVB_HASH_DESCRIPTOR_FLAGS_DO_NOT_USE_AB)) {
    if (desc.digest_len == 0 && w.suffix_length != 0) {
      avb_error("Cannot use A/B with a persistent digest.\n");
      return ERROR_INVALID_METADATA;
    }
    if (!bounded_concat(partition, sizeof partition, name_text, desc.partition_name_len, w.suffix,
                        w.suffix_length)) {
      avb_error("Partition name and suffix does not fit.\n");
      return ERROR_INVALID_METADATA;
    }
  } else if (!bounded_concat(partition, sizeof partition, name_text, desc.partition_name_len, "",
                             0)) {
    avb_error("Partition name does not fit.\n");
    return ERROR_INVALID_METADATA;
  }

  // With allowed errors the whole partition is loaded, so that a changed image can still
  // be booted.
  uint64_t load_size = desc.image_size;
  if (w.allow) {
    Result r = partition_size(w.ops, partition, &load_size);
    if (r != OK) return r;
  }
  avb_ptr<uint8_t> image;
  Result r = load_partition(w.ops, partition, load_size, &image);
  if (r != OK) return r;

  any_digest d;
  if (algorithm_is(desc.hash_algorithm, "sha256")) {
    d.init(false);
  } else if (algorithm_is(desc.hash_algorithm, "sha512")) {
    d.init(true);
  } else {
    avb_error(partition, ": Unsupported hash algorithm.\n");
    return ERROR_INVALID_METADATA;
  }
  // Without allowed errors load_size equals image_size and all of it is hashed. With them, a 64
  // MiB partition holding a 20 MiB image is loaded whole but hashed over 20 MiB, while a 16 MiB
  // partition is hashed over its 16 MiB, so the digest never reads past the buffer.
  uint64_t hashed = desc.image_size < load_size ? desc.image_size : load_size;
  // The salt goes in before the image; the order is part of the digest.
  d.update(salt, desc.salt_len);
  d.update(image.get(), static_cast<size_t>(hashed));
  const uint8_t* computed = d.final();

  if (desc.digest_len == 0) {
    avb_error(partition, ": Persistent values are not implemented.\n");
    return ERROR_INVALID_METADATA;
  }
  // Has to hold before the comparison below, which reads d.size() bytes from the descriptor: 32
  // for sha256, 64 for sha512.
  if (desc.digest_len != d.size()) {
    avb_error(partition, ": Digest in descriptor not of expected size.\n");
    return ERROR_INVALID_METADATA;
  }
  Result ret = OK;
  if (safe_memcmp(computed, digest, d.size()) != 0) {
    avb_error(partition, ": Hash of data does not match digest in descriptor.\n");
    ret = ERROR_VERIFICATION;
  }
  // A mismatching image is handed over too; the caller boots it only when errors are
  // allowed.
  r = add_loaded(w.data, requested_name, partition, std::move(image),
                 static_cast<size_t>(load_size));
  // A failure to store the image outranks a mismatch, because the mismatch may be tolerated and
  // the caller would then miss the partition.
  return r != OK ? r : ret;
}

// A hashtree descriptor needs nothing here unless it asks for a persistent root digest,
// which this platform does not offer.
Result check_hashtree_descriptor(const walk& w, byte_view raw, const char* vbmeta) {
  AvbHashtreeDescriptor desc;
  if (!hashtree_descriptor_validate(raw, &desc)) {
    avb_error(vbmeta, ": Hashtree descriptor is invalid.\n");
    return ERROR_INVALID_METADATA;
  }
  // With a root digest present, the tree is not checked here: no partition is read and the
  // descriptor is accepted on its layout alone.
  if (desc.root_digest_len != 0) return OK;
  const uint8_t* name = raw.data() + sizeof(AvbHashtreeDescriptor);
  if (!validate_utf8(name, desc.partition_name_len)) {
    avb_error("Partition name is not valid UTF-8.\n");
    return ERROR_INVALID_METADATA;
  }
  if (w.suffix_length != 0 && !(desc.flags & AVB_HASHTREE_DESCRIPTOR_FLAGS_DO_NOT_USE_AB)) {
    avb_error("Cannot use A/B with a persistent root digest.\n");
    return ERROR_INVALID_METADATA;
  }
  char partition[AVB_PART_NAME_MAX_SIZE];
  if (!bounded_concat(partition, sizeof partition, reinterpret_cast<const char*>(name),
                      desc.partition_name_len, "", 0)) {
    avb_error("Partition name does not fit.\n");
    return ERROR_INVALID_METADATA;
  }
  // From here on every path fails; the remaining tests only decide which message is logged.
  if (!algorithm_is(desc.hash_algorithm, "sha1") && !algorithm_is(desc.hash_algorithm, "sha256") &&
      !algorithm_is(desc.hash_algorithm, "sha512")) {
    avb_error(partition, ": Unsupported hash algorithm.\n");
    return ERROR_INVALID_METADATA;
  }
  avb_error(partition, ": Persistent values are not implemented.\n");
  return ERROR_INVALID_METADATA;
}

// Appends a kernel command-line fragment (length bytes) to the slot's command line, after
// one space unless it is the first.
Result append_fragment(AvbSlotData* data, const uint8_t* text, size_t length) {
  avb_ptr<char> fragment(copy_text(text, length));
  if (!fragment) return ERROR_OOM;
  // The first fragment becomes the command line itself, with no leading space; "a=1" followed by
  // "b=2" then gives "a=1 b=2".
  if (!data->cmdline) {
    data->cmdline = fragment.release();
    return OK;
  }
  // The new text is built before the old one is freed, so when memory runs out data->cmdline still
  // points to a valid string for slot_data_free.
  char* joined = join_texts(data->cmdline, " ", fragment.get(), nullptr);
  if (!joined) return ERROR_OOM;
  avb_free(data->cmdline);
  data->cmdline = joined;
  return OK;
}

// Reads the vbmeta image of a partition (name with suffix): the first 64 KiB of the main
// "vbmeta", else what the footer in the last 64 bytes locates. *out_missing is set when
// the partition does not exist.
Result read_vbmeta(AvbOps* ops, const char* partition, bool is_main, avb_ptr<uint8_t>* out,
                   size_t* out_length, bool* out_missing) {
  out->reset();
  *out_length = 0;
  *out_missing = false;
  int64_t offset = 0;
  size_t size = AVB_VBMETA_IMAGE_MAX_SIZE;
  if (!is_main) {
    uint8_t raw[AVB_FOOTER_SIZE];
    size_t count_read = 0;
    // A negative offset counts back from the end of the partition, which makes this the last 64
    // bytes without asking for the partition's size.
    AvbIOResult io = ops->read_partition(ops, partition, -static_cast<int64_t>(AVB_FOOTER_SIZE),
                                         AVB_FOOTER_SIZE, raw, &count_read);
    if (io == IO_ERROR_OOM) return ERROR_OOM;
    if (io != IO_OK || count_read != AVB_FOOTER_SIZE) {
      avb_error(partition, ": Error loading footer.\n");
      return ERROR_IO;
    }
    AvbImageFooter footer;
    if (!footer_validate(byte_view(raw), &footer)) {
      avb_error(partition, ": Error validating footer.\n");
      return ERROR_INVALID_METADATA;
    }
    // Bounds the allocation below: the size comes from the partition and has not been verified
    // yet.
    if (footer.vbmeta_size > AVB_VBMETA_IMAGE_MAX_SIZE) {
      avb_error(partition, ": Invalid vbmeta size in footer.\n");
      return ERROR_INVALID_METADATA;
    }
    // An offset beyond what a signed offset can say would read from the partition's end
    // instead; it lies outside every partition.
    if (footer.vbmeta_offset > static_cast<uint64_t>(INT64_MAX)) {
      avb_error(partition, ": Error loading vbmeta data.\n");
      return ERROR_IO;
    }
    offset = static_cast<int64_t>(footer.vbmeta_offset);
    size = static_cast<size_t>(footer.vbmeta_size);
  }
  avb_ptr<uint8_t> buffer(static_cast<uint8_t*>(avb_alloc(size ? size : 1)));
  if (!buffer) {
    avb_error("Failed to allocate memory.\n");
    return ERROR_OOM;
  }
  size_t count_read = 0;
  AvbIOResult io = ops->read_partition(ops, partition, offset, size, buffer.get(), &count_read);
  if (io == IO_ERROR_OOM) return ERROR_OOM;
  // Told apart from other read errors because verify_vbmeta_tree answers a missing main partition
  // by trying "boot". For any other partition the footer read above comes first, and its failure
  // returns plain ERROR_IO.
  if (io == IO_ERROR_NO_SUCH_PARTITION) {
    *out_missing = true;
    return ERROR_IO;
  }
  if (io != IO_OK) {
    avb_error(partition, ": Error loading vbmeta data.\n");
    return ERROR_IO;
  }
  *out = std::move(buffer);
  *out_length = count_read < size ? count_read : size;
  return OK;
}

// Declared ahead because the two functions call each other: this one reads and checks an image,
// then hands its descriptors to walk_descriptors, which comes back here for each chained partition
// with that descriptor's key and rollback index location. Location 0 stands for the top-level
// image throughout.
Result verify_vbmeta_tree(const walk& w, const char* name, size_t name_length, uint32_t location,
                          uint32_t toplevel_flags, const uint8_t* expected_key,
                          size_t expected_key_length, uint32_t* out_algorithm);

// Walks the descriptors of an image and handles every one; ret is the result so far.
Result walk_descriptors(const walk& w, byte_view image, const char* vbmeta, uint32_t location,
                        uint32_t toplevel_flags, Result ret) {
  size_t count = 0;
  // The list is freed on return, but its views point into the image, which the slot data owns by
  // now; they stay valid through the nested calls for chained partitions.
  avb_ptr<byte_view> list(descriptor_list(image, &count));
  if (!list) return ERROR_OOM;
  // Picks the fragments to leave out. With hashtrees disabled the mask is 1, so flags 1 are
  // skipped while 0 and 2 are appended; otherwise the mask is 2 and flags 2 are skipped. A
  // fragment with both bits set is skipped either way.
  uint32_t mask = (toplevel_flags & FLAG_HASHTREE_DISABLED) ? USE_ONLY_IF_HASHTREE_NOT_DISABLED
                                                            : USE_ONLY_IF_HASHTREE_DISABLED;
  for (size_t i = 0; i < count; i++) {
    const byte_view raw = list[i];
    const uint8_t* bytes = raw.data();
    AvbDescriptor header;
    // Needed for the tag in host order, since the views show the bytes as stored on disk.
    if (!descriptor_validate_header(raw, &header)) {
      avb_error(vbmeta, ": Descriptor is invalid.\n");
      ret = ERROR_INVALID_METADATA;
      break;
    }
    Result r = OK;
    switch (header.tag) {
      case AVB_DESCRIPTOR_TAG_HASH:
        r = verify_hash_descriptor(w, raw);
        break;
      case AVB_DESCRIPTOR_TAG_KERNEL_CMDLINE: {
        AvbKernelCmdlineDescriptor desc;
        if (!kernel_cmdline_descriptor_validate(raw, &desc)) {
          avb_error(vbmeta, ": Kernel cmdline descriptor is invalid.\n");
          r = ERROR_INVALID_METADATA;
          break;
        }
        const uint8_t* text = bytes + sizeof(AvbKernelCmdlineDescriptor);
        if (!validate_utf8(text, desc.kernel_cmdline_length)) {
          avb_error(vbmeta, ": Kernel cmdline is not valid UTF-8.\n");
          r = ERROR_INVALID_METADATA;
          break;
        }
        if ((desc.flags & mask) == 0) r = append_fragment(w.data, text, desc.kernel_cmdline_length);
        break;
      }
      case AVB_DESCRIPTOR_TAG_CHAIN_PARTITION: {
        // Chains go one level down from the top-level image: an image verified at another location
        // may not delegate further.
        if (location != 0) {
          avb_error(vbmeta, ": Encountered chain descriptor not in main image.\n");
          r = ERROR_INVALID_METADATA;
          break;
        }
        AvbChainPartitionDescriptor desc;
        if (!chain_descriptor_validate(raw, &desc)) {
          avb_error(vbmeta, ": Chain partition descriptor is invalid.\n");
          r = ERROR_INVALID_METADATA;
          break;
        }
        const uint8_t* chained = bytes + sizeof(AvbChainPartitionDescriptor);
        const uint8_t* key = chained + desc.partition_name_len;
        // No algorithm is asked for, so the one reported to avb_slot_verify is that of the
        // top-level image. toplevel_flags goes along because a chained image has no flags of its
        // own to steer its command-line fragments.
        r = verify_vbmeta_tree(w, reinterpret_cast<const char*>(chained), desc.partition_name_len,
                               desc.rollback_index_location, toplevel_flags, key,
                               desc.public_key_len, nullptr);
        break;
      }
      case AVB_DESCRIPTOR_TAG_HASHTREE:
        r = check_hashtree_descriptor(w, raw, vbmeta);
        break;
      default:  // properties and unknown tags
        break;
    }
    // A break inside a case leaves only the switch, so every outcome is judged here. An OK leaves
    // ret alone, which keeps an error tolerated earlier; a later error replaces it.
    if (r == OK) continue;
    if (r == ERROR_VERIFICATION || r == ERROR_ROLLBACK_INDEX || r == ERROR_PUBLIC_KEY_REJECTED) {
      ret = r;
      if (w.allow) continue;
    } else {
      ret = r;
    }
    // Reached on a fatal result, or on a continuable one when errors are not allowed; it ends the
    // loop over the descriptors.
    break;
  }
  return ret;
}

// Verifies the vbmeta image of partition name (name_length bytes, without suffix) at
// rollback index location, and everything it covers. expected_key is the key a chain
// descriptor names (null for the top-level image).
Result verify_vbmeta_tree(const walk& w, const char* name, size_t name_length, uint32_t location,
                          uint32_t toplevel_flags, const uint8_t* expected_key,
                          size_t expected_key_length, uint32_t* out_algorithm) {
  Result ret = OK;
  // Decided on the name before the suffix is added, so "vbmeta" counts as the main partition in
  // every slot.
  bool is_main =
      name_length == MAIN_VBMETA_LENGTH && avb_memcmp(name, MAIN_VBMETA, name_length) == 0;
  if (!validate_utf8(reinterpret_cast<const uint8_t*>(name), name_length)) {
    avb_error("Partition name is not valid UTF-8.\n");
    return ERROR_INVALID_METADATA;
  }
  char vbmeta[AVB_PART_NAME_MAX_SIZE];
  if (!bounded_concat(vbmeta, sizeof vbmeta, name, name_length, w.suffix, w.suffix_length)) {
    avb_error("Partition name and suffix does not fit.\n");
    return ERROR_INVALID_METADATA;
  }

  avb_ptr<uint8_t> owned_image;
  size_t length = 0;
  bool missing = false;
  Result r = read_vbmeta(w.ops, vbmeta, is_main, &owned_image, &length, &missing);
  // Tested before r, because a missing partition also comes back as ERROR_IO and the fallback
  // would otherwise never run. The fallback cannot repeat itself: "boot" is not the main name.
  if (missing) {
    // A slot without "vbmeta" keeps its top-level image appended to "boot".
    if (is_main && location == 0)
      return verify_vbmeta_tree(w, BOOT_PARTITION, sizeof BOOT_PARTITION - 1, 0, 0, nullptr, 0,
                                out_algorithm);
    avb_error(vbmeta, ": Error loading vbmeta data.\n");
    return ERROR_IO;
  }
  if (r != OK) return r;
  // Freed on every early return; owned by the slot data once it is recorded there.
  const uint8_t* image = owned_image.get();

  const uint8_t* key = nullptr;
  size_t key_length = 0;
  AvbVBMetaVerifyResult verified = vbmeta_verify(byte_view(image, length), &key, &key_length);
  // An unsigned image, a wrong hash and a wrong signature are tolerable when errors are allowed.
  // An unsupported version or a bad header is fatal in either mode, since the fields used below
  // could not be relied on.
  switch (verified) {
    case AVB_VBMETA_VERIFY_RESULT_OK:
      break;
    case AVB_VBMETA_VERIFY_RESULT_OK_NOT_SIGNED:
    case AVB_VBMETA_VERIFY_RESULT_HASH_MISMATCH:
    case AVB_VBMETA_VERIFY_RESULT_SIGNATURE_MISMATCH:
      avb_error(vbmeta, ": Error verifying vbmeta image: ", vbmeta_result_name(verified), "\n");
      ret = ERROR_VERIFICATION;
      if (!w.allow) return ret;
      break;
    case AVB_VBMETA_VERIFY_RESULT_UNSUPPORTED_VERSION:
      avb_error(vbmeta, ": Error verifying vbmeta image: unsupported AVB version\n");
      return ERROR_UNSUPPORTED_VERSION;
    case AVB_VBMETA_VERIFY_RESULT_INVALID_VBMETA_HEADER:
    default:
      avb_error(vbmeta, ": Error verifying vbmeta image: invalid vbmeta header\n");
      return ERROR_INVALID_METADATA;
  }

  // Every result that reaches here has passed the header's size checks.
  AvbVBMetaHeader header;
  vbmeta_header_parse(byte_view(image, length), &header);
  // The top-level flags govern the whole tree. A chained image with flags of its own is refused,
  // so it cannot switch off verification or hashtrees for itself.
  if (location == 0) {
    toplevel_flags = header.flags;
  } else if (header.flags != 0) {
    avb_error(vbmeta, ": chained vbmeta image has non-zero flags\n");
    return ERROR_INVALID_METADATA;
  }

  // Skipped when vbmeta_verify gave no key. A key is then judged in one of two ways: against the
  // key named by the chain descriptor, or, for the top-level image, by the platform's callback.
  if (key) {
    if (expected_key) {
      // The lengths must agree first, or the comparison could read beyond the shorter key.
      if (key_length != expected_key_length || safe_memcmp(key, expected_key, key_length) != 0) {
        avb_error(vbmeta,
                  ": Public key used to sign data does not match key in chain partition "
                  "descriptor.\n");
        ret = ERROR_PUBLIC_KEY_REJECTED;
        if (!w.allow) return ret;
      }
    } else {
      // The auxiliary block follows the header and the authentication block, and the metadata
      // offset counts from its start. Without metadata the callback gets null and a size of 0.
      const uint8_t* aux =
          image + AVB_VBMETA_IMAGE_HEADER_SIZE + header.authentication_data_block_size;
      const uint8_t* metadata =
          header.public_key_metadata_size ? aux + header.public_key_metadata_offset : nullptr;
      bool trusted = false;
      AvbIOResult io = w.ops->check_vbmeta_public_key(
          w.ops, key, key_length, metadata, static_cast<size_t>(header.public_key_metadata_size),
          &trusted);
      if (io == IO_ERROR_OOM) {
        return ERROR_OOM;
      }
      // A callback that fails is different from one that says no: without an answer the walk stops
      // even when errors are allowed.
      if (io != IO_OK) {
        avb_error(vbmeta, ": Error while checking public key used to sign data.\n");
        return ERROR_IO;
      }
      if (!trusted) {
        avb_error(vbmeta, ": Public key used to sign data rejected.\n");
        ret = ERROR_PUBLIC_KEY_REJECTED;
        if (!w.allow) return ret;
      }
    }
  }

  uint64_t stored = 0;
  AvbIOResult io = w.ops->read_rollback_index(w.ops, location, &stored);
  if (io == IO_ERROR_OOM) {
    return ERROR_OOM;
  }
  if (io != IO_OK) {
    avb_error(vbmeta, ": Error getting rollback index for location.\n");
    return ERROR_IO;
  }
  // Equal is accepted: with 5 stored, an image with index 5 passes and one with 4 is a rollback.
  // The stored value is only read here.
  if (header.rollback_index < stored) {
    avb_error(vbmeta, ": Image rollback index is less than the stored rollback index.\n");
    ret = ERROR_ROLLBACK_INDEX;
    if (!w.allow) return ret;
  }

  AvbSlotData* data = w.data;
  if (data->num_vbmeta_images >= AVB_MAX_NUM_VBMETA_IMAGES) {
    avb_error(vbmeta, ": Too many vbmeta images.\n");
    return ERROR_OOM;
  }
  char* entry_name = copy_text(name, name_length);
  if (!entry_name) {
    return ERROR_OOM;
  }
  // The image is recorded before its descriptors are walked, so a parent always precedes its
  // chained images and entry 0 is the top-level one. avb_slot_verify relies on that.
  AvbVBMetaImageEntry& entry = data->vbmeta_images[data->num_vbmeta_images++];
  entry.partition_name = entry_name;
  // Only the ownership moves; image, and what was derived from it, keeps pointing to the same
  // bytes for the rest of this function.
  entry.vbmeta_data = owned_image.release();  // owned by the slot data from here on
  entry.vbmeta_data_size = length;
  // The size the header declares, which can be less than vbmeta_data_size: the main partition is
  // read up to the maximum, whatever its image needs.
  entry.vbmeta_size =
      static_cast<size_t>(AVB_VBMETA_IMAGE_HEADER_SIZE + header.authentication_data_block_size +
                          header.auxiliary_data_block_size);
  entry.verify_result = verified;

  // Only the top-level image gets here with the flag, because chained images with flags were
  // refused above. Its signature, key and rollback index have been judged already, so the flag
  // itself is covered by those checks.
  if (header.flags & FLAG_VERIFICATION_DISABLED) {
    // Nothing is verified: the requested partitions are loaded whole and no descriptor
    // is looked at.
    for (const char* const* p = w.requested; p && *p; p++) {
      char partition[AVB_PART_NAME_MAX_SIZE];
      if (!bounded_concat(partition, sizeof partition, *p, avb_strlen(*p), w.suffix,
                          w.suffix_length)) {
        avb_error("Partition name and suffix does not fit.\n");
        return ERROR_INVALID_METADATA;
      }
      uint64_t size = 0;
      r = partition_size(w.ops, partition, &size);
      if (r != OK) return r;
      avb_ptr<uint8_t> bytes;
      r = load_partition(w.ops, partition, size, &bytes);
      if (r != OK) return r;
      r = add_loaded(data, *p, partition, std::move(bytes), static_cast<size_t>(size));
      if (r != OK) return r;
    }
    // Leaves before the rollback index and the algorithm are reported; both keep their initial
    // values.
    return ret;
  }

  ret = walk_descriptors(w, byte_view(image, length), vbmeta, location, toplevel_flags, ret);
  // Stops on a fatal result, and on a tolerable one unless errors are allowed, so a failed image
  // does not get its rollback index reported.
  if (!continuable(ret) || (ret != OK && !w.allow)) return ret;

  // Guards the array index below, since the location of a chained image comes from its descriptor.
  if (location >= AVB_MAX_NUMBER_OF_ROLLBACK_INDEX_LOCATIONS) {
    avb_error(vbmeta, ": Invalid rollback_index_location.\n");
    return ERROR_INVALID_METADATA;
  }
  data->rollback_indexes[location] = header.rollback_index;
  if (out_algorithm) *out_algorithm = header.algorithm_type;
  return ret;
}

// How an owner of the slot data releases it, with everything it holds.
struct slot_data_release {
  void operator()(AvbSlotData* data) const { slot_data_free(data); }
};

}  // namespace

// Also takes data that was only partly built: the structure and both arrays start zeroed, the
// arrays may still be null, and the counts cover just the finished entries.
void slot_data_free(AvbSlotData* data) {
  if (!data) return;
  avb_free(data->ab_suffix);
  avb_free(data->cmdline);
  if (data->vbmeta_images) {
    for (size_t i = 0; i < data->num_vbmeta_images; i++) {
      avb_free(data->vbmeta_images[i].partition_name);
      avb_free(data->vbmeta_images[i].vbmeta_data);
    }
    avb_free(data->vbmeta_images);
  }
  if (data->loaded_partitions) {
    for (size_t i = 0; i < data->num_loaded_partitions; i++) {
      AvbLoadedPartition& p = data->loaded_partitions[i];
      avb_free(p.partition_name);
      // A preloaded buffer belongs to someone else and is left alone.
      if (!p.preloaded) avb_free(p.data);
    }
    avb_free(data->loaded_partitions);
  }
  avb_free(data);
}

// Checks its arguments, builds empty slot data and lets verify_vbmeta_tree fill it from the
// top-level image down. The kernel command line is finished only afterwards, as it depends on the
// top-level header and on where that image was found. Until the last step the data belongs to a
// local owner, so each early return frees everything gathered so far.
AvbSlotVerifyResult avb_slot_verify(AvbOps* ops, const char* const* requested_partitions,
                                    const char* ab_suffix, AvbSlotVerifyFlags flags,
                                    AvbVerityErrorMode verity_error_mode, AvbSlotData** out_data) {
  // Done before any check, so the caller finds null after every failure that yields no data.
  if (out_data) *out_data = nullptr;
  bool allow = (flags & ALLOW_VERIFICATION_ERROR) != 0;
  // Logging mode lets a corrupted system run on, so it is accepted only from a caller that allows
  // verification errors.
  if (verity_error_mode == VERITY_LOGGING && !allow) return ERROR_INVALID_ARGUMENT;
  if (!ops || !ab_suffix || !ops->read_partition || !ops->check_vbmeta_public_key ||
      !ops->read_rollback_index || !ops->get_size_of_partition)
    return ERROR_INVALID_ARGUMENT;

  avb_ptr<AvbSlotData, slot_data_release> owned(
      static_cast<AvbSlotData*>(avb_alloc_zero(sizeof(AvbSlotData))));
  if (!owned) return ERROR_OOM;
  AvbSlotData* data = owned.get();
  data->vbmeta_images = static_cast<AvbVBMetaImageEntry*>(
      avb_alloc_zero(sizeof(AvbVBMetaImageEntry) * AVB_MAX_NUM_VBMETA_IMAGES));
  data->loaded_partitions = static_cast<AvbLoadedPartition*>(
      avb_alloc_zero(sizeof(AvbLoadedPartition) * AVB_MAX_NUM_LOADED_PARTITIONS));
  // Either array may be missing; the owner frees the one that was allocated.
  if (!data->vbmeta_images || !data->loaded_partitions) return ERROR_OOM;

  walk w{ops, requested_partitions, ab_suffix, avb_strlen(ab_suffix), allow, data};
  uint32_t algorithm = ALG_NONE;
  Result ret = verify_vbmeta_tree(w, MAIN_VBMETA, MAIN_VBMETA_LENGTH, 0, 0, nullptr, 0, &algorithm);
  // Proves that entry 0 exists and is long enough for a header before both are used below. An OK
  // without such an image becomes ERROR_INVALID_METADATA, so success is never returned without
  // data.
  if ((ret != OK && !allow) || !continuable(ret) || data->num_vbmeta_images == 0 ||
      data->vbmeta_images[0].vbmeta_data_size < AVB_VBMETA_IMAGE_HEADER_SIZE)
    return ret != OK ? ret : ERROR_INVALID_METADATA;

  const AvbVBMetaImageEntry& top = data->vbmeta_images[0];
  // The recorded name has no suffix, so it differs from "vbmeta" only when the fallback to "boot"
  // was taken.
  bool vbmeta_in_boot = avb_strcmp(top.partition_name, MAIN_VBMETA) != 0;
  AvbVBMetaHeader header;
  vbmeta_header_parse(byte_view(top.vbmeta_data, top.vbmeta_data_size), &header);

  data->ab_suffix = avb_strdup(ab_suffix);
  if (!data->ab_suffix) return ERROR_OOM;

  // The same flag made the walk skip all descriptors, so there are no fragments or digests from
  // which options could be built.
  if (header.flags & FLAG_VERIFICATION_DISABLED) {
    // Only the root device is named; nothing else is added.
    avb_free(data->cmdline);
    data->cmdline = avb_strdup("root=PARTUUID=$(ANDROID_SYSTEM_PARTUUID)");
    if (!data->cmdline) return ERROR_OOM;
  } else {
    Result r = cmdline_append_options(ops, data, &header, algorithm, verity_error_mode);
    if (r != OK) return r;
  }

  // Runs last, so that text from the fragments, the added options and the fixed root argument all
  // get their substitutions.
  if (data->cmdline) {
    char* substituted = cmdline_substitute(ops, data->cmdline, ab_suffix, vbmeta_in_boot);
    if (!substituted) return ERROR_OOM;
    avb_free(data->cmdline);
    data->cmdline = substituted;
  }

  // Without out_data the owner frees the result on return, and the call serves as a pure check.
  if (out_data) *out_data = owned.release();
  // With allowed errors this can be an error although *out_data is set, so the caller has to look
  // at both and free the data in either case.
  return ret;
}

const char* slot_verify_result_name(AvbSlotVerifyResult result) {
  // Has no default case, which lets a compiler warn when a new result is not named here; a value
  // outside the enum falls through to the log and "(unknown)".
  switch (result) {
    case AVB_SLOT_VERIFY_RESULT_OK:
      return "OK";
    case AVB_SLOT_VERIFY_RESULT_ERROR_OOM:
      return "ERROR_OOM";
    case AVB_SLOT_VERIFY_RESULT_ERROR_IO:
      return "ERROR_IO";
    case AVB_SLOT_VERIFY_RESULT_ERROR_VERIFICATION:
      return "ERROR_VERIFICATION";
    case AVB_SLOT_VERIFY_RESULT_ERROR_ROLLBACK_INDEX:
      return "ERROR_ROLLBACK_INDEX";
    case AVB_SLOT_VERIFY_RESULT_ERROR_PUBLIC_KEY_REJECTED:
      return "ERROR_PUBLIC_KEY_REJECTED";
    case AVB_SLOT_VERIFY_RESULT_ERROR_INVALID_METADATA:
      return "ERROR_INVALID_METADATA";
    case AVB_SLOT_VERIFY_RESULT_ERROR_UNSUPPORTED_VERSION:
      return "ERROR_UNSUPPORTED_VERSION";
    case AVB_SLOT_VERIFY_RESULT_ERROR_INVALID_ARGUMENT:
      return "ERROR_INVALID_ARGUMENT";
  }
  avb_error("Unknown AvbSlotVerifyResult value.\n");
  return "(unknown)";
}
