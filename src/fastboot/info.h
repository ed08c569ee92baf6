// Device information for fastboot hosts: the build's fixed identity strings and the group
// of variables describing the platform, the verified-boot and lock state and the serial
// number.
#pragma once

#include "efi/efi.h"

// The build's product name.
#ifndef VANTOREL_PRODUCT_NAME
#define VANTOREL_PRODUCT_NAME "quilvane_ref"
#endif

// "Fastboot-vQRT-1.0-userdebug" in this build.
const char* get_bootloader_version_string();
// "N/A" in this build.
const char* get_baseband_version_string();
// "N/A" in this build.
const char* get_variant_string();
// The product name.
const char* get_product_string();
// The SMBIOS system version (type 1, offset 6), or "N/A".
const char* get_hw_revision_string();

// Publishes "secureboot", "product-name", "firmware", "boot-state", "device-state",
// "board" and "serialno" in that order, stopping at the first failure: the publishing
// status (EFI_BUFFER_TOO_SMALL for a value of 64 characters or more), or
// EFI_INVALID_PARAMETER when a text cannot be formatted.
EFI_STATUS publish_device_info_vars();
