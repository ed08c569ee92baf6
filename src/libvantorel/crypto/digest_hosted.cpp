// The hosted digest backend: BoringSSL.
// BoringSSL's headers first: they bring the C library's declarations that efi.h repeats.
#include <openssl/md5.h>
#include <openssl/sha.h>

#include "libvantorel/crypto/digest.h"

// Runs the digest calls on BoringSSL, with its SHA-1 or MD5 context placed in the raw bytes of the
// caller's digest_context. Init must succeed before update or final will accept the context, and
// final ends its use until the next init. BoringSSL reports success as a nonzero int, which is
// turned into an EFI status here.
static_assert(sizeof(SHA_CTX) <= sizeof(digest_context::state));
static_assert(sizeof(MD5_CTX) <= sizeof(digest_context::state));

namespace {
SHA_CTX* sha1_of(digest_context* c) { return reinterpret_cast<SHA_CTX*>(c->state); }
MD5_CTX* md5_of(digest_context* c) { return reinterpret_cast<MD5_CTX*>(c->state); }
}  // namespace

EFI_STATUS digest_init(digest_context* context, digest_algorithm algorithm) {
  if (!context) return EFI_INVALID_PARAMETER;
  context->started = false;
  int ok = 0;
  switch (algorithm) {
    case DIGEST_SHA1:
      ok = SHA1_Init(sha1_of(context));
      break;
    case DIGEST_MD5:
      ok = MD5_Init(md5_of(context));
      break;
    default:
      return EFI_UNSUPPORTED;
  }
  // Returning before started is set keeps a context that BoringSSL failed to initialise out of
  // update and final.
  if (!ok) return EFI_DEVICE_ERROR;
  context->algorithm = algorithm;
  context->started = true;
  return EFI_SUCCESS;
}

EFI_STATUS digest_update(digest_context* context, const void* data, UINTN size) {
  if (!context || !context->started || (!data && size)) return EFI_INVALID_PARAMETER;
  // An empty update succeeds here, so a null data pointer with size 0 does not reach BoringSSL.
  if (!size) return EFI_SUCCESS;
  int ok = context->algorithm == DIGEST_SHA1 ? SHA1_Update(sha1_of(context), data, size)
                                             : MD5_Update(md5_of(context), data, size);
  return ok ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

EFI_STATUS digest_final(digest_context* context, UINT8* out, UINTN out_size) {
  if (!context || !context->started || !out) return EFI_INVALID_PARAMETER;
  if (out_size < digest_length(context->algorithm)) return EFI_BUFFER_TOO_SMALL;
  // Cleared before the result is known: even a failed final leaves the context needing a new init.
  context->started = false;
  int ok = context->algorithm == DIGEST_SHA1 ? SHA1_Final(out, sha1_of(context))
                                             : MD5_Final(out, md5_of(context));
  return ok ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}
