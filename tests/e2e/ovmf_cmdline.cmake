# Host words passed to vantorel.efi by OVMF's shell: registered only when the image is built.
if(TARGET vantorel_efi)
  vantorel_e2e(ovmf_cmdline ovmf_cmdline.py TIMEOUT 300)
  set_tests_properties(e2e_ovmf_cmdline PROPERTIES SKIP_RETURN_CODE 77 LABELS "e2e;ovmf")
endif()
