# Crash mode on OVMF: registered only when the UEFI image is built.
if(TARGET vantorel_efi)
  vantorel_e2e(ovmf_android_crashmode ovmf_android_crashmode.py TIMEOUT 240)
  set_tests_properties(e2e_ovmf_android_crashmode PROPERTIES SKIP_RETURN_CODE 77 LABELS "e2e;ovmf")
endif()
