// The built-in key area in the UEFI image. The image keeps only the sections its linker
// script names, and that script gathers every ".rodata*" input into the image's data
// section: a ".rodata.oemkeys" input lands there, where the firmware maps it.
#include "avb/lib/avb_oem_key.h"

__attribute__((section(".rodata.oemkeys"), used,
               aligned(16))) extern const avb_oem_key_area_bytes avb_oem_key_area =
    avb_oem_key_area_content();
