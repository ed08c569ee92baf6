// The UEFI application's digest backend: the portable SHA-1 and MD5 code.
#include "libvantorel/crypto/digest.h"
#include "libvantorel/crypto/digest_portable.h"

// Forwards digest calls to the portable SHA-1 or MD5 code, whose state lives in the raw bytes of
// the caller's digest_context. Init records the algorithm and sets started; update and final
// refuse a context without that flag and use the recorded algorithm to pick the state type. Final
// clears the flag, so the context needs a new init before it can hash again. These asserts stop
// the build if a portable state outgrows the storage.
static_assert(sizeof(portable_crypto::sha1_state) <= sizeof(digest_context::state));
static_assert(sizeof(portable_crypto::md5_state) <= sizeof(digest_context::state));

namespace {
portable_crypto::sha1_state* sha1_of(digest_context* c) {
  return reinterpret_cast<portable_crypto::sha1_state*>(c->state);
}
portable_crypto::md5_state* md5_of(digest_context* c) {
  return reinterpret_cast<portable_crypto::md5_state*>(c->state);
}
}  // namespace

EFI_STATUS digest_init(digest_context* context, digest_algorithm algorithm) {
  if (!context) return EFI_INVALID_PARAMETER;
  // Cleared first, so a reused context whose new algorithm is unsupported is refused by update and
  // final.
  context->started = false;
  switch (algorithm) {
    case DIGEST_SHA1:
      portable_crypto::sha1_init(sha1_of(context));
      break;
    case DIGEST_MD5:
      portable_crypto::md5_init(md5_of(context));
      break;
    default:
      return EFI_UNSUPPORTED;
  }
  context->algorithm = algorithm;
  context->started = true;
  return EFI_SUCCESS;
}

EFI_STATUS digest_update(digest_context* context, const void* data, UINTN size) {
  if (!context || !context->started || (!data && size)) return EFI_INVALID_PARAMETER;
  if (context->algorithm == DIGEST_SHA1)
    portable_crypto::sha1_update(sha1_of(context), data, size);
  else
    portable_crypto::md5_update(md5_of(context), data, size);
  return EFI_SUCCESS;
}

EFI_STATUS digest_final(digest_context* context, UINT8* out, UINTN out_size) {
  if (!context || !context->started || !out) return EFI_INVALID_PARAMETER;
  // Checked before started is cleared, so a caller with a short buffer can retry with a larger
  // one.
  if (out_size < digest_length(context->algorithm)) return EFI_BUFFER_TOO_SMALL;
  context->started = false;
  if (context->algorithm == DIGEST_SHA1)
    portable_crypto::sha1_final(sha1_of(context), out);
  else
    portable_crypto::md5_final(md5_of(context), out);
  return EFI_SUCCESS;
}
