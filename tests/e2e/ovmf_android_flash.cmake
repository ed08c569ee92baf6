# Fastboot on OVMF against the Android disk: registered only when the UEFI image is built.
if(TARGET vantorel_efi)
  vantorel_e2e(ovmf_android_flash ovmf_android_flash.py TIMEOUT 300)
  set_tests_properties(e2e_ovmf_android_flash PROPERTIES SKIP_RETURN_CODE 77 LABELS "e2e;ovmf")
endif()
