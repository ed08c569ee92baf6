// The built-in key area in the hosted program: a section of its own, ".oemkeys".
#include "avb/lib/avb_oem_key.h"

__attribute__((section(".oemkeys"), used,
               aligned(16))) extern const avb_oem_key_area_bytes avb_oem_key_area =
    avb_oem_key_area_content();
