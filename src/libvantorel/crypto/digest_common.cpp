// What both digest backends share.
#include "libvantorel/crypto/digest.h"

UINTN digest_length(digest_algorithm algorithm) {
  switch (algorithm) {
    case DIGEST_SHA1:
      return SHA1_DIGEST_SIZE;
    case DIGEST_MD5:
      return MD5_DIGEST_SIZE;
  }
  return 0;
}
