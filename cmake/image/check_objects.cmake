# Checks of the boot program's objects, run after they are combined:
# - no GOT-relative relocation in our own objects (only libfdt may use the GOT,
#   which relocate_library_got fixes up);
# - no global constructors (.init_array / .ctors) anywhere;
# - no absolute address outside the few words meant to hold one (header,
#   ExtensionTable, start code's layout words, global_address_table, the GOT
#   fix-up's own link address): nothing fixes others up, so they would be
#   wrong wherever the image runs;
# - on the ARMv4 baseline no bx in our code (StrongARM lacks it).
foreach(obj ${OBJECTS})
  execute_process(COMMAND arm-none-eabi-readelf -rW ${obj} OUTPUT_VARIABLE relocs)
  if(relocs MATCHES "R_ARM_GOT")
    message(FATAL_ERROR "${obj} reaches data through the GOT")
  endif()
  if(ARCH STREQUAL "armv4")
    execute_process(COMMAND arm-none-eabi-objdump -d ${obj} OUTPUT_VARIABLE code)
    if(code MATCHES "\t(bx|blx)[a-z]*\t")
      message(FATAL_ERROR "${obj} uses bx/blx, which ARMv4 lacks")
    endif()
  endif()
endforeach()
execute_process(COMMAND arm-none-eabi-readelf -rW ${BOOT_O} OUTPUT_VARIABLE relocs)
string(REPLACE "\n" ";" lines "${relocs}")
set(section "")
foreach(line ${lines})
  if(line MATCHES "^Relocation section '([^']*)'")
    set(section ${CMAKE_MATCH_1})
  elseif(line MATCHES "R_ARM_ABS32" AND NOT section MATCHES
         "^\\.rel\\.(header|start\\.[0-9]+|extension_table|data\\.address_table|text\\.library_got)$")
    message(FATAL_ERROR "absolute address in ${section} of the boot program: ${line}")
  endif()
endforeach()
execute_process(COMMAND arm-none-eabi-readelf -SW ${BOOT_O} OUTPUT_VARIABLE sections)
if(sections MATCHES "\\.(init_array|ctors|preinit_array)")
  message(FATAL_ERROR "${BOOT_O} has global constructors")
endif()
